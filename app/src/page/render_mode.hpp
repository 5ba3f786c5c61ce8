// How the dashboard's web view draws on this machine.
#pragma once

#include <filesystem>

namespace corvenal {

// A GPU the web view can draw with shows as a DRM render node (renderD128,
// ...). Without one, compositing falls back to software GL, which costs far
// more per frame than drawing without compositing.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// The class the dashboard page's root element gets when it is drawn without
// a GPU: its endless animations then move in steps of about 100 ms, each one
// a repaint by the processor, instead of every frame.
inline constexpr const char* kSteppedMotionClass = "stepped-motion";

// The user script that gives the page's root element that class as soon as
// the element exists.
const char* stepped_motion_script();

}  // namespace corvenal
