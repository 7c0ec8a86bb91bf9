#pragma once
// The tray or menu-bar icon: a resident icon whose menu shows the window, pauses or continues
// collecting, and quits. The menu, its actions, the icon's file and the placeholder image are the
// same on every platform and live here; drawing the icon and delivering the clicks is the
// platform's (tray_win.cpp: the Windows notification area; tray_mac.mm: the macOS menu bar;
// tray_sni.cpp: Linux and the other freedesktop.org systems, a StatusNotifierItem where the
// desktop shows one).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/gui/web_window.hpp"
#include "agent/support/json.hpp"

namespace qox::gui {

class Api;

// The module's texts, byte for byte.
inline constexpr const char* TRAY_TOOLTIP = "Quillmere Orvex 采集节点";
inline constexpr const char* TRAY_ICON_NAME = "qox-agent";
inline constexpr const char* TRAY_ICON_FILE = "assets/icons/tray_32.png";
inline constexpr const char* TRAY_TEXT_MARK = "◉";  // the menu bar's title when there is no image
inline constexpr const char* TRAY_NOT_ON_PLATFORM = "当前平台不装托盘图标：";  // + the platform
inline constexpr const char* TRAY_INSTALL_FAILED = "托盘图标装载失败，客户端继续运行";
inline constexpr const char* TRAY_MAC_ATTACH_FAILED = "菜单栏图标挂载失败";
inline constexpr const char* TRAY_MAC_NO_APPLICATION = "NSApplication 还没建起来";
inline constexpr const char* TRAY_MAC_ATTACHED = "菜单栏图标已挂载";
inline constexpr const char* TRAY_MAC_NO_ICON = "找不到托盘图标，退回文字标记";
inline constexpr const char* TRAY_WIN_NO_ICON = "找不到托盘图标，用占位图";
inline constexpr const char* TRAY_WIN_INSTALLED = "任务栏图标已挂载";

// What a status icon's menu shows of the client (Linux): one line of state, and whether pausing
// or continuing is what the toggle entry does now.
struct TrayStatus {
  std::string text;         // "在线 · 正在采集", "已暂停", "出错 · 连不上服务器", …
  bool running = false;     // a collection loop runs: the toggle pauses
  bool can_resume = false;  // a token is saved: the toggle can continue
};

// The state line of a state record (Api::get_state): what staff see first in the status icon's
// menu and its tooltip.
std::string tray_status_text(const Json& state);

// What the tray asks of the client: the Api's four methods. Results are not looked at.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  virtual bool is_running() = 0;
  virtual void disconnect() = 0;
  virtual void resume() = 0;
  virtual void shutdown() = 0;
  // The state for a status icon's menu (Linux). Default: nothing known.
  virtual TrayStatus status() { return {}; }
  // Whether the status icon is on screen now (Linux: a status-icon host took it). While it is,
  // closing the window keeps the client collecting in the background. Default: ignored.
  virtual void icon_shown(bool /*shown*/) {}
};

// The Api as the tray's actions; the Api must outlive the tray (it does: both last until the
// desktop entry returns).
std::shared_ptr<TrayActions> tray_actions_for(Api& api);

enum class TrayCommand { show_window, toggle_run, separator, quit };

struct TrayMenuEntry {
  TrayCommand command;
  std::string title;        // empty for the separator
  std::string key;          // macOS key equivalent ("q" for quit), else empty
  bool is_default = false;  // what a click on the Windows icon does
};

// The menu, in order, on both platforms: show, pause / continue, separator, quit.
const std::vector<TrayMenuEntry>& tray_menu();

// One entry of the Linux status icon's menu, which shows the state and names what the toggle does.
struct StatusMenuItem {
  int id = 0;  // 1, 2, …; 0 is the menu itself
  TrayCommand command = TrayCommand::separator;
  std::string label;  // empty for a separator
  bool enabled = true;
  bool is_state = false;  // the state line: shown, not clicked
};
// The Linux menu for `status`, in order: the state line, separator, "打开窗口", "暂停采集" or
// "继续采集" (disabled while nothing can be continued), separator, "退出". Ids are stable.
std::vector<StatusMenuItem> status_menu(const TrayStatus& status);

// The menu's actions over the window and the client. Any thread may call them; each runs to its
// end on the calling thread (pause and quit can take up to the Api's 5-second stop).
class TrayMenu {
 public:
  TrayMenu(WebWindow& window, std::shared_ptr<TrayActions> actions);

  // Shows the window (the platform brings its application forward itself where it must).
  void show_window();
  // Pauses (disconnect) while the Runner runs, otherwise continues (resume).
  void toggle_run();
  // Runs `before` (Windows: takes the icon away), stops collecting, then destroys the window,
  // which ends the client.
  void quit(const std::function<void()>& before = {});
  // The entry's action; nothing for the separator.
  void perform(TrayCommand command);
  // The client the menu drives.
  TrayActions& actions() { return *actions_; }

 private:
  WebWindow& window_;
  std::shared_ptr<TrayActions> actions_;
};

// The platform's icon. install() may throw; install_tray logs that and goes on without an icon.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void install(WebWindow& window, std::shared_ptr<TrayMenu> menu) = 0;
};
// This system's icon, or null on a system that gets none.
std::unique_ptr<TrayBackend> native_tray_backend();

// Installs the icon for the current platform; never fails. Matches the desktop entry's
// install_tray hook.
void install_tray(WebWindow& window, Api& api);
// install_tray over any actions and backend (null: no icon on `platform`, the platform
// identifier named in the info line). Never fails either.
void install_tray_with(WebWindow& window, std::shared_ptr<TrayActions> actions, TrayBackend* backend,
                       const std::string& platform);

// Keeps a platform object alive for the rest of the process: the icon and its menu targets are
// never released while shown. Nothing is ever removed.
void keep_alive(std::shared_ptr<void> object);

// Runs a platform icon's loop (`run`) on a detached thread named "qox-tray", which never keeps the
// process alive; the icon is kept alive for the rest of the process. A loop that fails is logged
// (TRAY_INSTALL_FAILED) and the client goes on without its icon.
void run_icon_detached(std::shared_ptr<void> icon, std::function<void()> run);

// The icon file, when it exists: assets/icons/tray_32.png under the packaged program's resources,
// else under the project's source folder.
std::optional<std::filesystem::path> tray_icon_path();
// tray_icon_path() for a program at `program` built from `source_root`. The packaged places, in
// order: <prefix>/share/quillmere-orvex-agent/ beside a bin/ folder, a macOS bundle's
// Contents/Resources/ beside Contents/MacOS/, and the program's own folder (Windows).
std::optional<std::filesystem::path> tray_icon_path_for(const std::filesystem::path& program,
                                                        const std::filesystem::path& source_root);

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel: R, G, B, A
};
// A PNG file as RGBA; throws std::runtime_error naming the file when it cannot be read.
RgbaImage read_png_image(const std::filesystem::path& path);
// The largest icon file read: a tray icon is a few kilobytes.
inline constexpr std::size_t MAX_ICON_BYTES = 1024 * 1024;
// The image the Windows icon uses without its file: 64 by 64, every pixel (23, 23, 23, 255).
RgbaImage placeholder_tray_image();

}  // namespace qox::gui

namespace qox::testing {
// How many objects gui::keep_alive holds.
std::size_t keep_alive_count();
}  // namespace qox::testing
