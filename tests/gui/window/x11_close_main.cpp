// qox-x11-close TITLE: closes the window titled TITLE on $DISPLAY as a window manager does for a
// user who clicks its close button. Exit status 0 when such a window was found, 1 otherwise.
#include <cstdio>

#include "gui/window/x11_close.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qox-x11-close TITLE\n");
    return 2;
  }
  return qox::testing::close_window_titled(argv[1]) ? 0 : 1;
}
