#include <cstdio>

#include "corvenal/config.hpp"
#include "data_dir.hpp"

int main() {
  auto dir = corvenal::data_dir();
  if (auto made = corvenal::ensure_data_dir(dir); !made) {
    std::fprintf(stderr, "data folder: %s\n", made.error().c_str());
  }
  auto cfg = corvenal::Config::load(dir / "config.json");
  if (!cfg) std::fprintf(stderr, "bad config, using defaults: %s\n", cfg.error().c_str());
  return 0;
}
