#pragma once
// The desktop window: the system web view showing the page, with a script bridge through which
// the page calls named methods of one host object. Platform backends (WebKitGTK on Linux, WebView2
// on Windows, WebKit/AppKit on macOS) live in files of their own behind this interface.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/support/json.hpp"

namespace qox::gui {

// What the client answers when the user closes the window.
enum class CloseAnswer {
  close,  // the window closes and the client ends
  stay,   // the window stays open: the page has a question for the user first
  hide,   // the window leaves the screen and the client goes on in the background (status icon)
};

struct WindowSpec {
  std::string title;
  std::filesystem::path page;  // absolute path of index.html
  int width = 420;
  int height = 640;
  int min_width = 380;
  int min_height = 520;
  std::string background = "#0d1014";  // shown until the page paints
  // The application id: the window class (WM_CLASS) and the name launchers and docks match it by.
  std::string app_id;
  // The window's icon, by its name in the icon theme; `icon_dir` (may be empty) is one more folder
  // of themes (hicolor/<size>/apps/<icon_name>.png) for a client the system theme does not know.
  std::string icon_name;
  std::filesystem::path icon_dir;
  // Asked on the main thread when the user closes the window. Empty: it closes.
  std::function<CloseAnswer()> on_close;
};

// One call from the page: the method's name and its arguments (a JSON array). Runs on a worker
// thread, never the main thread; calls may overlap. Returns the JSON result; an exception rejects
// the page's promise with its text.
using ScriptHandler = std::function<Json(const std::string& method, const Json& args)>;

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Brings the window to the front. Safe from any thread.
  virtual void show() = 0;
  // Closes the window, which makes run() return. Safe from any thread.
  virtual void destroy() = 0;
  // Takes the window off the screen without closing it; show() brings it back. Safe from any
  // thread. Platforms whose client never goes on in the background keep the window as it is.
  virtual void hide() {}
  // Called (on some thread) each time the window has been shown.
  virtual void on_shown(std::function<void()> callback) = 0;
  // The event loop, on the main thread; returns once the window is closed or destroyed.
  virtual void run() = 0;
};

// The platform's window. Throws std::runtime_error when the web view cannot be created.
using WindowFactory = std::function<std::unique_ptr<WebWindow>(const WindowSpec&, ScriptHandler)>;
std::unique_ptr<WebWindow> create_web_window(const WindowSpec& spec, ScriptHandler handler);

}  // namespace qox::gui
