// Stands in for the web-view window in builds that have none yet: the program links, and
// starting the window reports what is missing.
#include <stdexcept>

#include "agent/gui/web_window.hpp"

namespace qox::gui {

std::unique_ptr<WebWindow> create_web_window(const WindowSpec&, ScriptHandler) {
  throw std::runtime_error("界面组件还没有编进这个版本");
}

}  // namespace qox::gui
