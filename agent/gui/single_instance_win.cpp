// Bringing the running client forward on Windows: this client makes no system call for it, so the
// show-request file is the one channel.
#include "agent/gui/single_instance.hpp"

namespace qox::gui {

void activate_existing() {}

}  // namespace qox::gui
