// The embedded page files served to the web view through our own URI
// scheme, registered as secure.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "page/assets.hpp"

namespace corvenal::platform {

inline constexpr const char* kAssetScheme = "corvenal";
// The page address of a relative page ("index.html?pair=alpha").
std::string asset_uri(const std::string& page);

void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const WebAssets> assets);

}  // namespace corvenal::platform
