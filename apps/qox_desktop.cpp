// qox-desktop: the desktop client (window, script API, tray) over the same Runner as qox-agent.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/gui/app.hpp"
#include "agent/gui/tray.hpp"
#include "agent/gui/web_window.hpp"

int main(int argc, char** argv) {
  qox::gui::DesktopOptions options;
  options.create_window = qox::gui::create_web_window;
  // The tray or menu-bar icon, installed once right after the window; it never fails.
  options.install_tray = qox::gui::install_tray;
  const int status =
      qox::gui::desktop_main(std::vector<std::string>(argv + 1, argv + argc), std::move(options));
  // A Runner that is still finishing a task keeps running on its own thread; end the process
  // without running static destructors under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
