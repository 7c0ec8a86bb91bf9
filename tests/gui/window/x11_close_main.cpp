// qox-x11-close TITLE: closes the window titled TITLE on $DISPLAY as a window manager does for a
// user who clicks its close button. Exit status 0 when such a window was found, 1 otherwise.
// qox-x11-close --shown TITLE: exit status 0 when that window is on screen, 1 when it is not (none,
// or taken off the screen without being closed).
#include <cstdio>
#include <cstring>

#include "gui/window/x11_close.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--shown") == 0) return qox::testing::window_shown(argv[2]) ? 0 : 1;
  if (argc != 2) {
    std::fprintf(stderr, "usage: qox-x11-close [--shown] TITLE\n");
    return 2;
  }
  return qox::testing::close_window_titled(argv[1]) ? 0 : 1;
}
