// Bringing the running client forward on the systems other than Windows and macOS: no system call
// brings another process's window forward there, so the show-request file is the one channel.
#include "agent/gui/single_instance.hpp"

namespace qox::gui {

void activate_existing() {}

}  // namespace qox::gui
