// qox-x11-first-paint TITLE BACKGROUND [MIN_PIXELS] [TIMEOUT_SECONDS]: watches $DISPLAY for the
// window titled TITLE and prints the wall-clock time (seconds since the epoch) at which its picture
// first holds at least MIN_PIXELS (default 2000) pixels that are neither the BACKGROUND colour
// (#rrggbb) nor the black of a window not drawn yet, that is when the page's logo and texts are on
// screen. Started beside the program it watches; it reads the window every 10 ms, far finer and
// lighter than a screenshot taken and converted in each round. Exit status 0 once seen, 1 after the
// timeout (default 30 s).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui/window/x11_close.hpp"

namespace {

// A window that is not yet viewable makes XGetImage fail with BadMatch; that only means "not yet".
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool parse_colour(const std::string& text, unsigned long& red, unsigned long& green, unsigned long& blue) {
  if (text.size() != 7 || text[0] != '#') return false;
  char* end = nullptr;
  const unsigned long rgb = std::strtoul(text.c_str() + 1, &end, 16);
  if (*end != '\0') return false;
  red = (rgb >> 16) & 0xff;
  green = (rgb >> 8) & 0xff;
  blue = rgb & 0xff;
  return true;
}

// One 8-bit channel of a TrueColor pixel (Xvfb's 24-bit screen).
unsigned long channel(unsigned long pixel, unsigned long mask) {
  return mask ? (pixel & mask) >> __builtin_ctzl(mask) : 0;
}

// Whether at least `wanted` pixels of the window's picture differ from the background by more than
// a rounding step. Pure black is a window the X server shows before its program has drawn into it.
bool painted(Display* display, Window window, unsigned long red, unsigned long green, unsigned long blue,
             long wanted) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  constexpr long kTolerance = 8;  // about 3 % of a channel
  const auto differs = [](unsigned long a, unsigned long b) {
    return std::labs(static_cast<long>(a) - static_cast<long>(b)) > kTolerance;
  };
  const bool direct = image->bits_per_pixel == 32;  // read the row in place, not pixel by pixel
  long count = 0;
  for (int y = 0; y < image->height && count < wanted; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = direct ? row[x] : XGetPixel(image, x, y);
      const unsigned long r = channel(pixel, image->red_mask), g = channel(pixel, image->green_mask),
                          b = channel(pixel, image->blue_mask);
      if ((r | g | b) != 0 && (differs(r, red) || differs(g, green) || differs(b, blue))) ++count;
    }
  }
  XDestroyImage(image);
  return count >= wanted;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long red = 0, green = 0, blue = 0;
  if (argc < 3 || argc > 5 || !parse_colour(argv[2], red, green, blue)) {
    std::fprintf(stderr, "usage: qox-x11-first-paint TITLE #rrggbb [MIN_PIXELS] [TIMEOUT_SECONDS]\n");
    return 2;
  }
  const long min_pixels = argc > 3 ? std::atol(argv[3]) : 2000;
  const double timeout = argc > 4 ? std::atof(argv[4]) : 30.0;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "qox-x11-first-paint: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  Window window = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (!window) window = qox::testing::x11::find(display, DefaultRootWindow(display), argv[1]);
    if (window && painted(display, window, red, green, blue, min_pixels)) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("%.3f\n", std::chrono::duration<double>(now).count());
      XCloseDisplay(display);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(display);
  return 1;
}
