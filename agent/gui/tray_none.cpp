// Systems other than Windows and macOS get no tray icon; install_tray says so in the log.
#include "agent/gui/tray.hpp"

namespace qox::gui {

std::unique_ptr<TrayBackend> native_tray_backend() { return nullptr; }

}  // namespace qox::gui
