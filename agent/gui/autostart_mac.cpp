// No start at login from the window on this system yet: the switch says so.
#include "agent/gui/autostart.hpp"

namespace qox::gui {

std::shared_ptr<Autostart> system_autostart(const std::filesystem::path&,
                                            std::function<std::optional<std::string>(const std::string&)>) {
  return unsupported_autostart();
}

}  // namespace qox::gui
