// The benchmarks' yardstick: one build of 10,000 plain divs in a blank page,
// from an empty box. A function body returning the milliseconds as text; run
// by page_bench (built into it) and by render.mjs, so both engines run the
// same script.
let box = document.getElementById('box');
if (!box) {
  box = document.createElement('div');
  box.id = 'box';
  document.body.append(box);
}
box.replaceChildren();
void document.body.offsetHeight;
const t = performance.now();
box.replaceChildren(...Array.from({ length: 10000 }, (_, i) =>
  Object.assign(document.createElement('div'), { textContent: 'row ' + i })));
void document.body.offsetHeight;
return String(performance.now() - t);
