// The fixed start-up context of the shell: settings, page files, window
// icon, package details, the page's permission set and the injected script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvenal/ground/result.hpp"
#include "page/assets.hpp"
#include "page/page_permissions.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"

namespace corvenal {

struct AppSettings {
  std::string product_name = "Corvenal";
  std::string executable_name = "corvenal";
  std::string version = "0.4.4";
  std::string identifier;  // keys the single-instance hand-over
  std::string csp = kContentSecurityPolicy;
  bool global_bridge = true;
  std::string page_folder = "../ui";
  std::vector<std::string> icon_files = {"icons/32x32.png", "icons/128x128.png",
                                         "icons/128x128@2x.png", "icons/icon.ico"};
  UpdaterSettings updater;  // the updater's built-in feed, key and mode
};

struct PackageDetails {
  std::string name = "Corvenal";
  SemVer version;
  std::string authors;
  std::string description =
      "Drumal at a glance: a tray icon and dashboard over Beszel and Semaphore";
  std::string lower_name = "corvenal";
};

struct AppContext {
  AppSettings settings;
  WebAssets assets;
  std::vector<uint8_t> window_icon;  // 32 x 32 RGBA, rows top to bottom
  PackageDetails package;
  PagePermissions permissions;
  std::vector<std::string> injected_scripts;  // the bridge object
  // Whether the web view may composite on a GPU; without one it draws
  // without compositing and the page's animations move in steps.
  bool gpu_drawing = true;
};

AppContext build_app_context(WebAssets assets);

// The radar icon as 8-bit RGBA pixels, size x size.
std::vector<uint8_t> draw_icon(int size);

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
// A thread that cannot start ends the process with a message; one that
// fails writes to standard error and ends the process with exit code 101.
AppContext build_app_context_on_thread(WebAssets assets);

}  // namespace corvenal
