// A D-Bus session bus of the test program's own, started before anything
// connects to a session bus, so what a test does there (locking a keyring,
// owning the Secret Service's name) never reaches other test programs.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace corvenal::test {

struct PrivateBus {
  TempDir dir;
  std::string address;  // empty when the bus did not start
  pid_t bus_pid = -1;

  PrivateBus() {
    using namespace std::chrono_literals;
    const auto run = dir.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    const auto address_file = dir.path() / "bus-address";
    const int out = ::open(address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bus_pid =
        spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, out, -1);
    ::close(out);
    wait_until([&] { return dir.read("bus-address").find('\n') != std::string::npos; }, 20s);
    address = dir.read("bus-address");
    address = address.substr(0, address.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~PrivateBus() {
    using namespace std::chrono_literals;
    if (bus_pid <= 0) return;
    // GLib ends the process when its session bus goes away.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    ::kill(bus_pid, SIGTERM);  // a keyring daemon leaves with its bus
    wait_child(bus_pid, 10s);
  }
};

}  // namespace corvenal::test
