#pragma once
// Closes a top-level window the way a window manager does when the user clicks its close button:
// a WM_DELETE_WINDOW message to the window found by its title. Tests run under Xvfb, which has no
// window manager to do it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace qox::testing {

namespace x11 {

inline std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

inline Window find(Display* display, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (title_of(display, children[i]) == title) found = children[i];
    if (!found) found = find(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace x11

// Sends WM_DELETE_WINDOW to the window titled `title` on $DISPLAY; false when there is none.
inline bool close_window_titled(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window window = x11::find(display, DefaultRootWindow(display), title);
  if (window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

// True when the window titled `title` on $DISPLAY is on screen (mapped and viewable); a window
// the client took off the screen but did not close is there and not viewable.
inline bool window_shown(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window window = x11::find(display, DefaultRootWindow(display), title);
  bool shown = false;
  if (window) {
    XWindowAttributes attributes;
    shown = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
  }
  XCloseDisplay(display);
  return shown;
}

}  // namespace qox::testing
