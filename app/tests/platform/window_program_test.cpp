// The dashboard window of the real program: its page survives a crash of
// its web process, a page stopped by crashes comes back when the dashboard
// is shown again, and closing the window ends every web process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "program_run.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

using namespace corvenal::test;
using namespace std::chrono_literals;

namespace {

std::vector<pid_t> webkit_children(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& [pid, exe] : children_of(program))
    if (exe.rfind("WebKit", 0) == 0) out.push_back(pid);
  return out;
}

std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& [pid, exe] : children_of(program))
    if (exe == "WebKitWebProcess") out.push_back(pid);
  return out;
}

// The test display as a window manager sees it.
class Display {
 public:
  // The suite's other tests connect to the same server meanwhile: a refused
  // connection is tried again for a while.
  Display() {
    for (int i = 0; i < 100 && !dpy_; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      dpy_ = XOpenDisplay(nullptr);
    }
  }
  ~Display() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The shown top-level window of a process titled `title`, or 0.
  ::Window find(pid_t pid, const std::string& title) {
    ::Window root_ret, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &kids, &n)) return 0;
    ::Window hit = 0;
    const Atom pid_atom = XInternAtom(dpy_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < n && !hit; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(dpy_, kids[i], &attrs) || attrs.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      long owner = -1;
      if (XGetWindowProperty(dpy_, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data && items == 1) {
        owner = *reinterpret_cast<long*>(data);
      }
      if (data) XFree(data);
      char* name = nullptr;
      if (owner == pid && XFetchName(dpy_, kids[i], &name) && name && title == name) hit = kids[i];
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return hit;
  }

  // What a window manager sends when the user closes a window.
  void close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

 private:
  ::Display* dpy_ = nullptr;
};

constexpr const char* kPageAnswered = "bridge: invoke snapshot -> ok";

TEST(WindowProgram, PageComesBackAfterItsWebProcessIsKilled) {
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_TRUE(wait_for([&] { return run.log_has(kPageAnswered); })) << run.log();
  const size_t answered = run.log_count(kPageAnswered);
  std::vector<pid_t> web;
  ASSERT_TRUE(wait_for([&] { return !(web = web_processes(run.pid)).empty(); }, 30s));
  for (pid_t p : web) ::kill(p, SIGKILL);

  // The page starts again, asks for the snapshot and hears the next poll.
  EXPECT_TRUE(wait_for([&] { return run.log_count(kPageAnswered) > answered; })) << run.log();
  EXPECT_TRUE(run.log_has(
      "warning corvenal: the dashboard page's web process ended (crashed); reloading the page"))
      << run.log();
  const size_t events = run.log_count("bridge: event snapshot -> 1 listener(s)");
  EXPECT_TRUE(
      wait_for([&] { return run.log_count("bridge: event snapshot -> 1 listener(s)") > events; }));
}

TEST(WindowProgram, AStoppedPageComesBackOnASecondLaunch) {
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_TRUE(wait_for([&] { return run.log_has(kPageAnswered); })) << run.log();
  for (int crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    const size_t answered = run.log_count(kPageAnswered);
    std::vector<pid_t> web;
    ASSERT_TRUE(wait_for([&] { return !(web = web_processes(run.pid)).empty(); }, 30s));
    for (pid_t p : web) ::kill(p, SIGKILL);
    if (crash <= 3) {
      ASSERT_TRUE(wait_for([&] { return run.log_count(kPageAnswered) > answered; })) << run.log();
    }
  }
  ASSERT_TRUE(wait_for([&] {
    return run.log_has(
        "warning corvenal: the dashboard page's web process ended (crashed) 4 times within a "
        "minute; no more reloads until the dashboard is shown again");
  })) << run.log();
  EXPECT_FALSE(run.log_has("3 times")) << run.log();

  // A second launch shows the dashboard: its page starts again and answers.
  const size_t answered = run.log_count(kPageAnswered);
  pid_t again = spawn({program_path()}, run.env);
  EXPECT_EQ(wait_exit(again, 30s), 0);
  EXPECT_TRUE(wait_for([&] { return run.log_count(kPageAnswered) > answered; })) << run.log();
  EXPECT_TRUE(run.log_has("info corvenal: reloading the stopped dashboard page")) << run.log();
}

TEST(WindowProgram, ClosingTheWindowEndsEveryWebProcess) {
  Display display;
  ASSERT_TRUE(display.ok());
  ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("window " + std::to_string(round));
    ASSERT_TRUE(wait_for([&] { return run.log_count(kPageAnswered) == size_t(round); }))
        << run.log();
    EXPECT_FALSE(webkit_children(run.pid).empty());
    ::Window w = 0;
    ASSERT_TRUE(wait_for([&] { return (w = display.find(run.pid, "Corvenal")) != 0; }, 30s));
    display.close(w);
    EXPECT_TRUE(wait_for([&] { return webkit_children(run.pid).empty(); }, 30s))
        << webkit_children(run.pid).size() << " WebKit process(es) left";
    if (round == 1) {
      // Launching again opens a new window, which works as the first did.
      pid_t again = spawn({program_path()}, run.env);
      EXPECT_EQ(wait_exit(again, 30s), 0);
    }
  }
  // The program itself lives on in the tray.
  EXPECT_EQ(::kill(run.pid, 0), 0);
}

}  // namespace
