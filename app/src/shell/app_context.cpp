/*
 * Draws the window icon in code and assembles the AppContext the shell starts from. The threaded
 * entry point moves the assets into a job on its own stack, and a joined thread fills in either
 * the context or a failure text. Problems inside the job therefore end the process with a message
 * and do not reach the caller.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "page/bridge_script.hpp"
#include "page/render_mode.hpp"

#ifndef CORVENAL_IDENTIFIER
#define CORVENAL_IDENTIFIER "dev.corvenal.corvenal"
#endif

namespace corvenal {

std::vector<uint8_t> draw_icon(int size) {
  struct Rgba {
    double r, g, b, a;
  };
  // Source-over blending with straight, not premultiplied, alpha, hence the division by the
  // resulting alpha; the early return keeps a fully transparent result from dividing by zero.
  // Green at 0.35 over an opaque colour gives a = 0.35 + 1 * 0.65 = 1, so the backdrop stays
  // opaque.
  auto over = [](Rgba dst, Rgba src) {
    double a = src.a + dst.a * (1 - src.a);
    if (a <= 0) return Rgba{0, 0, 0, 0};
    return Rgba{(src.r * src.a + dst.r * dst.a * (1 - src.a)) / a,
                (src.g * src.a + dst.g * dst.a * (1 - src.a)) / a,
                (src.b * src.a + dst.b * dst.a * (1 - src.a)) / a, a};
  };
  auto hex = [](unsigned v, double a) {
    return Rgba{((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0, a};
  };
  const double s = size, c = s / 2, radius = s / 5;
  // Each pixel averages 4 x 4 sample points at offsets 0.125, 0.375, 0.625 and 0.875, which
  // smooths the curved edges.
  const int sub = 4;
  std::vector<uint8_t> out(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < sub; ++sy) {
        for (int sx = 0; sx < sub; ++sx) {
          double px = x + (sx + 0.5) / sub, py = y + (sy + 0.5) / sub;
          // Rounded square: distance outside the inner rectangle.
          double qx = std::max(std::abs(px - c) - (c - radius), 0.0);
          double qy = std::max(std::abs(py - c) - (c - radius), 0.0);
          Rgba p{0, 0, 0, 0};
          if (std::hypot(qx, qy) <= radius) {
            p = hex(0x0f1720, 1);
            // Distance from the centre as a fraction of the icon's width, so the rings scale with
            // size. The tests run in painting order: the wedge tints what lies below it, and the
            // centre dot replaces everything.
            double d = std::hypot(px - c, py - c) / s;
            if (d >= 0.31 && d <= 0.36) p = hex(0x1a3c6b, 1);
            if (d >= 0.19 && d <= 0.25) p = hex(0x2257a1, 1);
            // Clockwise from twelve o'clock: angle of (dx, -dy) from the y axis.
            double angle = std::atan2(px - c, c - py) * 180 / M_PI;
            if (angle >= 0 && angle <= 60 && d <= 0.36) p = over(p, hex(0x3fb950, 0.35));
            if (d <= 0.09) p = hex(0x3fb950, 1);
          }
          // Colours are weighted by alpha so that transparent samples do not darken the rim. With
          // 8 of 16 samples covered, alpha becomes 0.5 (stored as 128), while the colour is still
          // divided by 8.
          acc[0] += p.r * p.a;
          acc[1] += p.g * p.a;
          acc[2] += p.b * p.a;
          acc[3] += p.a;
        }
      }
      uint8_t* o = &out[(static_cast<size_t>(y) * size + x) * 4];
      double a = acc[3] / (sub * sub);
      for (int k = 0; k < 3; ++k)
        o[k] = static_cast<uint8_t>(acc[3] > 0 ? std::lround(acc[k] / acc[3] * 255) : 0);
      o[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return out;
}

AppContext build_app_context(WebAssets assets) {
  AppContext ctx;
  ctx.settings.identifier = CORVENAL_IDENTIFIER;
  ctx.settings.updater = built_in_updater_settings();
  ctx.assets = std::move(assets);
  ctx.window_icon = draw_icon(32);
  // The package version is parsed from the settings' text, so the two cannot differ; text that
  // does not parse throws.
  auto version = parse_semver(ctx.settings.version);
  if (!version) throw std::runtime_error("bad version " + ctx.settings.version);
  ctx.package.version = std::move(*version);
  ctx.injected_scripts = {bridge_script()};
  ctx.gpu_drawing = has_render_node();
  return ctx;
}

namespace {
struct ContextJob {
  WebAssets assets;
  std::optional<AppContext> result;
  std::string failure;
};

// An exception leaving a thread's start function would end the process without the message, so
// each one is turned into failure text here.
void* run_context_job(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->result = build_app_context(std::move(job->assets));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}
}  // namespace

AppContext build_app_context_on_thread(WebAssets assets) {
  ContextJob job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  int rc = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_setname_np(thread, "context-create");
  // The job lives on this stack frame, so the thread must finish before the function returns; the
  // join also makes its writes visible to the check below.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace corvenal
