#pragma once
// The desktop client: the `Api` object whose methods the page calls through the window's script
// bridge, and the desktop entry that takes the single-instance lock, connects with a saved token,
// opens the window and shuts everything down when it closes.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/gui/autostart.hpp"
#include "agent/gui/config.hpp"
#include "agent/gui/fields.hpp"
#include "agent/gui/web_window.hpp"
#include "agent/support/json.hpp"
#include "agent/support/sleep.hpp"

namespace qox {
class ActivityStore;
class Runner;
struct RunnerOptions;
}  // namespace qox

namespace qox::gui {

inline constexpr const char* WINDOW_TITLE = "Quillmere Orvex 采集节点";
// The page's assets, relative to the web folder, in the order the self-test reports them.
inline constexpr const char* WEB_ASSETS[] = {"index.html",
                                             "style.css",
                                             "main.js",
                                             "fonts/Geist-Variable.woff2",
                                             "fonts/GeistMono-Variable.woff2",
                                             "app-icons/target-app-64.png",
                                             "app-icons/adbkeyboard-64.png"};
// The file in the data directory that remembers staff were told a closed window keeps collecting.
inline constexpr const char* BACKGROUND_NOTICE_FILE = "background-notice.seen";
// Seconds the Api waits for a Runner to stop before it lets it go.
inline constexpr double RUNNER_STOP_SECONDS = 5.0;

// The text a connect answers when no adb was found (three lines, no final line feed).
extern const char* const ADB_MISSING_TEXT;

// What the Api uses from the host; tests replace single members.
struct ApiOptions {
  std::string agent_version;                             // default: AGENT_VERSION
  std::shared_ptr<ClientConfig> config;                  // default: ClientConfig::system()
  std::function<std::filesystem::path()> data_dir;       // default: data_dir() of the host
  std::function<std::optional<std::string>()> find_adb;  // default: adb_executable()
  std::vector<std::string> opener;                       // default: open / explorer / xdg-open
  double stop_seconds = RUNNER_STOP_SECONDS;             // how long a stop waits
  // Makes the Runner a connect starts; default: Runner::create.
  std::function<std::shared_ptr<Runner>(RunnerOptions)> make_runner;
  // Every pause of the scrapes; default: support::sleeper_from_environment().
  std::shared_ptr<support::Sleeper> sleeper;
  // The day's count and the feed, shared by every Runner; default: activity.json in the data
  // directory (none when the data directory cannot be found).
  std::shared_ptr<ActivityStore> activity;
  // Start at login; default: system_autostart(this program).
  std::shared_ptr<Autostart> autostart;
  // Where the browser saves downloads; default: detail::download_dir().
  std::function<std::filesystem::path()> download_dir;
};

// What an ADBKeyBoard install from the window has done so far, per phone.
struct InstallProgress {
  bool running = false;
  int step = 0;  // 1..INSTALL_STEPS while running; the last step reached afterwards
  std::string text;
  bool ok = false;
  std::string error;
  // The phone's fix code ("ime_missing", …) when the install ended, nothing when it was not
  // listed; the outcome is shown only while the phone is still in that state.
  std::optional<std::string> state_then;
};

// The script API. Every method may be called from any thread, several at once. One lock guards
// the current Runner and the setup error; it is held while a Runner is stopped (at most
// stop_seconds) and a new one created and started, never while the configuration is read or a
// Runner's snapshot taken, and never while another Api method runs.
class Api {
 public:
  explicit Api(ApiOptions options = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The state record: version, configured, default_server, server_override, setup_error, then
  // connection, headline, server, devices, events, completed_today, last_error from the
  // Runner's snapshot or the idle defaults.
  Json get_state();
  // Validates the token and the server, finds adb, saves the configuration and replaces the
  // Runner with a new one. {"ok", "error"}. Throws StorageError when saving fails; nothing
  // changes then. Either field may hold the admin console's whole command line (see fields.hpp):
  // the token field gives its token, the server field its server, and a value one field lacks
  // comes from a command in the other. A server that is not an address is refused.
  Json connect(const std::string& token, const std::string& server = "");
  // connect() with the saved token and server; "还没有保存的令牌" without a token.
  Json resume();
  // Stops and drops the Runner; the saved token stays. {"ok": true}.
  Json disconnect();
  // disconnect(), then clears the configuration and the setup error. {"ok": true}. Throws
  // StorageError when the configuration cannot be removed.
  Json forget();
  // Switches ADBKeyBoard on for the phone (blocks up to 40 s). {"ok", "error"}.
  Json enable_ime(const std::string& serial);
  // {"text": the install hint, "url": the ADBKeyBoard home page, "apk": its download address}.
  Json install_hint();
  // Opens one of the two ADBKeyBoard addresses in the browser; any other is refused.
  Json open_url(const std::string& url);
  // {"server", "token"} found in a pasted command line.
  Json parse_command(const std::string& text);
  // Opens the data directory in the system's file manager. A failure names the folder, so the
  // user can open it by hand.
  Json open_data_dir();
  // connect() with the saved token and a new server address (a pasted command line gives its
  // server); "还没有保存的令牌" without a token, and a text that is no address is refused.
  Json change_server(const std::string& text);
  // connect() with a new token (a pasted command line gives its token) and the saved server.
  Json change_token(const std::string& text);
  // Installs ADBKeyBoard on the phone from `apk`, or, when `apk` is "", from the newest
  // ADBKeyboard*.apk in the download folder, then switches it on. Blocks for the install (up to
  // a few minutes); its steps show in get_state's "installs". {"ok", "error"}.
  Json install_ime(const std::string& serial, const std::string& apk);
  // The same with a file the user picked in the page: its name and its bytes in Base64.
  Json install_ime_file(const std::string& serial, const std::string& name, const std::string& base64);
  // Switches the start at login on or off. {"ok", "error"}.
  Json set_autostart(bool on);
  // The user answered the close question: while a phone was collecting, the window closes (and
  // the client ends); after being told that collecting goes on in the background, the window
  // leaves the screen (and that was said, for good).
  Json close_window();
  // The user kept the window open after all.
  Json cancel_close();
  // Stops collecting and ends the client, from the page.
  Json quit();
  // True while a Runner exists and its loop thread is alive.
  bool is_running();
  // The user closes the window. With the status icon on screen: hide (the client goes on in the
  // background), the first time stay while the page says so (get_state's "close_kind" turns
  // "background"). Without it: close, or stay while a phone is collecting and the user has not
  // been asked yet ("close_kind" "collecting"). A second close while a question is open answers
  // it (background: hide; collecting: close).
  CloseAnswer request_close();
  // How close_window() closes and hides the window (the desktop entry sets the window's destroy
  // and hide).
  void set_quit(std::function<void()> quit);
  void set_hide(std::function<void()> hide);
  // Whether the status icon is on screen now (the tray says so as it comes and goes).
  void set_background(bool on);
  // Stops and drops the Runner. Waits for Runners let go earlier within the same stop_seconds.
  void shutdown();

  // The page's call by method name with its arguments (a JSON array); the result as JSON.
  // Throws std::invalid_argument for an unknown method or an argument that is not text.
  Json call(const std::string& method, const Json& args);
  // call() as the window's script handler.
  ScriptHandler handler();

  // Runners (current or let go after a stop that timed out) whose loop thread still runs.
  std::size_t live_runners();

 private:
  // Staff have been told that a closed window keeps collecting (remembered in the data folder).
  bool background_notice_seen();
  void mark_background_notice_seen();
  // connect() with the values already taken from the fields.
  Json connect_checked(const std::string& token, std::string server);
  // A Runner of ours is in the middle of a task (the current one, or one let go that finishes
  // its task in hand).
  bool collecting();
  void set_install(const std::string& serial, const InstallProgress& progress);
  // install_ime, with every failure's text passed through `in_words` before it is shown or
  // answered (install_ime_file names the user's file instead of our copy).
  Json install(const std::string& serial, const std::string& apk,
               const std::function<std::string(std::string)>& in_words);
  // The installs to show beside `devices` (the state's device list); drops outcomes whose phone
  // has changed state since.
  Json installs_for(const Json& devices);
  // The phone's fix code in the current Runner's listing; nothing when it is not listed.
  std::optional<std::string> phone_fix(const std::string& serial);
  // Stops `runner` (at most stop_seconds); one that does not end is kept in retired_ so it can
  // finish its task. Called with mutex_ held.
  void retire(std::shared_ptr<Runner> runner);

  ApiOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Runner> runner_;                // guarded by mutex_
  std::string setup_error_;                       // guarded by mutex_
  std::vector<std::shared_ptr<Runner>> retired_;  // guarded by mutex_
  std::string close_pending_;                     // "", "collecting" or "background"; guarded by mutex_
  std::function<void()> quit_;                    // guarded by mutex_
  std::function<void()> hide_;                    // guarded by mutex_
  bool notice_seen_ = false;                      // guarded by mutex_
  std::atomic<bool> background_{false};
  std::mutex install_mutex_;
  std::map<std::string, InstallProgress> installs_;  // guarded by install_mutex_
};

// The web folder: "web" beside the program, or, for an installed program, the share folder
// <prefix>/share/quillmere-orvex-agent/web beside its bin folder. `program` is the program's
// own path.
std::filesystem::path find_web_dir(const std::filesystem::path& program);
// The folder of icon themes holding the window's icon for a client the system theme does not know: "icons"
// beside the program, or <prefix>/share/quillmere-orvex-agent/icons for an installed one.
std::filesystem::path find_icon_dir(const std::filesystem::path& program);
// Problems with the page's assets in `web_dir`, empty when all are there and not empty.
std::vector<std::string> check_assets(const std::filesystem::path& web_dir);

// What the desktop entry uses; tests and the program fill in what differs.
struct DesktopOptions {
  WindowFactory create_window;  // the platform's window
  // Called once right after the window is created (the tray's install_tray); may be empty.
  std::function<void(WebWindow&, Api&)> install_tray;
  std::filesystem::path web_dir;    // default: find_web_dir(this program)
  std::filesystem::path state_dir;  // lock and show-request folder; default: the data directory
  ApiOptions api;                   // the Api's host parts
  // The self-test's two loading checks; each throws with the reason when it fails.
  std::function<void()> load_web_view;         // default: the window library can be loaded
  std::function<void()> load_collection_loop;  // default: a Runner and its cloud client can be made
  double watch_interval_seconds = 1.0;
};

// The self-test: 0 when the assets are there and both checks pass (one success line on standard
// output), else 1 with each problem on standard error.
int selftest(const DesktopOptions& options);

// The desktop entry. `args` are the arguments without the program name; returns the exit status.
int desktop_main(const std::vector<std::string>& args, DesktopOptions options);

namespace detail {
// The web-view library of this build can be loaded; throws with the reason otherwise.
void load_web_view_library();
// This program's own path.
std::filesystem::path program_path();
// The user's download folder: `xdg-user-dir DOWNLOAD` where that tool exists, else ~/Downloads
// (Windows: the profile's Downloads).
std::filesystem::path download_dir();
}  // namespace detail

}  // namespace qox::gui
