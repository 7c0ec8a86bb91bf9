#pragma once
// ADBController drives one phone for one scrape, through the adb layer (agent/adb). It narrates
// every command ("[ADB] ...", "[STDOUT] ...", "[STDERR] ..."), keeps the looks at the screen (UI
// dumps) in the attempt folder under the names its callers choose, and knows which look is still
// the screen: a look is taken afresh only when something the node did (a tap, a key, a launch, a
// pause) may have changed the screen, otherwise the last one is kept under the new name too.
//
// Phone time is what a customer pays for, so each operation is one adb call where the phone allows:
// a UI dump is streamed back by one command (dump, print, remove), a screenshot likewise, waking
// the phone and typing are one shell line each. A phone on which streaming does not work gets the
// older way (dump to a file, look for it, pull it, remove it) for the rest of the scrape.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/adb/adb.hpp"
#include "agent/support/sleep.hpp"

namespace qox::scraper {

using adb::CommandResult;
// A checked adb command that failed: "命令执行失败: {cmd}\n{stderr}".
using AdbCommandError = adb::CommandFailed;

inline constexpr const char* REMOTE_UI_DUMP = "/sdcard/__qox_ui.xml";
inline constexpr const char* REMOTE_SCREENSHOT = "/sdcard/__qox_screen.png";

// Device-shell quoting: safe words pass unchanged, anything else goes in single quotes.
std::string shell_quote(const std::string& arg);

// Time limits of the controller's adb commands, in seconds. Every command has one: a command cut
// by its limit is killed (with everything it started) and ends like any failed command
// (exit_code -1, the time-out note in stderr; a checked command then throws AdbCommandError).
struct AdbTimeouts {
  double command = 30.0;  // every command without a limit of its own (tap, swipe, start, ...)
  double ui_dump = 8.0;   // a UI dump (streamed, or uiautomator dump to a file)
  double pull = 60.0;     // a screenshot, and the pull of a dump or a screenshot
};

// In fast pace (benchmarks, tests) the flow's pauses last this share of their time, at least
// the floor; the controller's own pauses between its commands are never shortened.
inline constexpr double FAST_PACE_SCALE = 0.35;
inline constexpr double MIN_FAST_PAUSE_SECONDS = 0.15;

// After tapping a text field that had no focus: the keyboard attaches to it before typing can
// reach it, and nothing on screen tells when that happened.
inline constexpr double FIELD_FOCUS_PAUSE_SECONDS = 0.5;

// How the screen is read back. Streaming is tried first; `file` is the fallback.
enum class TransferMode { streamed, file };

// Every operation reaches the phone through three calls, run, dump_ui and screencap: a replay of a
// kept attempt (replay.hpp) answers those from the attempt folder instead of a phone.
class ADBController {
 public:
  // `adb`: the adb layer every command goes through (null: adb as a child process, `adb_program`
  // when given, else ADB_PATH, else "adb"). `timeouts`: the limits of its commands. `sleeper`:
  // every pause of the scrape on this phone, its own and the flow's, and the clock its waits'
  // deadlines are measured on (null: the real sleeper).
  explicit ADBController(std::string adb_keyboard_ime, std::optional<std::string> device_id = std::nullopt,
                         bool verbose = true, std::optional<std::string> adb_program = std::nullopt,
                         AdbTimeouts timeouts = {}, std::shared_ptr<support::Sleeper> sleeper = nullptr,
                         std::shared_ptr<adb::Adb> adb = nullptr);
  virtual ~ADBController() = default;
  ADBController(const ADBController&) = delete;
  ADBController& operator=(const ADBController&) = delete;

  const std::string& adb_keyboard_ime() const { return adb_keyboard_ime_; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  bool verbose() const { return verbose_; }
  const AdbTimeouts& timeouts() const { return timeouts_; }

  // A pause of the flow on this phone. Shortened in fast pace. The screen may change meanwhile,
  // so the next look is a fresh one.
  void pause(double seconds);
  // Seconds on the clock of this phone's pauses (see support::Sleeper::now): what a wait's
  // deadline is measured on.
  double now();
  // Fast pace on or off (off by default; the node never turns it on).
  void set_fast_pace(bool fast);

  // adb [-s serial] args...; narrates "[ADB] ...", "[STDOUT] ...", "[STDERR] ...".
  // timeout: seconds; without one, timeouts().command. check: a non-zero status (a time-out
  // included) throws AdbCommandError. A program that cannot be started throws
  // support::ProcessStartError. Counts as touching the screen.
  virtual CommandResult run(const std::vector<std::string>& args, bool check = true,
                            std::optional<double> timeout = std::nullopt);

  void remove_remote_file(const std::string& remote);  // shell rm -f
  bool remote_file_exists(const std::string& remote);  // shell ls
  std::pair<int, int> get_display_size();              // shell wm size, asked once
  // The size the screen is drawn at: the "Override size" of `wm size` when the phone has one
  // (UI dumps and taps use it), else the physical size; from the same single `wm size`.
  std::pair<int, int> get_screen_size();
  // The screen size once get_screen_size has asked for it; nothing before (it never asks).
  std::optional<std::pair<int, int>> known_screen_size() const { return screen_size_; }
  void tap(int x, int y);  // checked
  void swipe(int x1, int y1, int x2, int y2, int duration_ms = 300);
  void keyevent(const std::vector<std::string>& keys);
  void keycombination(const std::vector<std::string>& keys);
  void back();
  // WAKEUP, the menu key and a swipe up over the middle of the screen, as one shell line.
  void wake_and_unlock();
  void force_stop(const std::string& package_name);
  // A cold start: force-stop and launch in one shell line (checked: the launch's status).
  void restart_package(const std::string& package_name);
  // `am start -W` with the link as a view intent: returns when the phone has started the activity
  // the link leads to. False when the phone says it could not start one (no app takes the link).
  bool open_deeplink(const std::string& url);
  // Fills the first field id the screen shows: the field is tapped when it has no focus, its text
  // selected and deleted, the query typed through ADBKeyBoard (one shell line), and the field read
  // back; true when it reads back equal to `query`. Looks are "{prefix}_attempt_NN.xml" (the
  // current look reused for the first when the screen is unchanged) and "{prefix}_verify_NN.xml".
  bool fill_text_field(const std::string& query, const std::filesystem::path& output_dir,
                       const std::vector<std::string>& field_resource_ids,
                       const std::string& filename_prefix = "search_input", int retries = 3);
  // A PNG of the screen at `filename` (checked).
  virtual void screencap(const std::filesystem::path& filename);
  // True when a well-formed dump of the screen now lies at `filename`. Up to `retries` tries,
  // pausing `delay` x try between them; after the last a ".error.txt" note beside it.
  virtual bool dump_ui(const std::filesystem::path& filename, int retries = 3, double delay = 1.0);

  // A look at the screen as `filename`: a fresh dump, unless `fresh` is false and nothing has
  // touched the screen since the last look, which then serves again (kept under the new name too).
  // The path that holds the look, or nothing when the dump failed.
  std::optional<std::filesystem::path> look(const std::filesystem::path& filename, bool fresh = true);
  // The latest look that succeeded, whatever happened on the screen since: what a failure says
  // the screen showed.
  const std::optional<std::filesystem::path>& last_look() const { return last_look_; }

  TransferMode transfer_mode() const { return mode_; }

 protected:
  // Takes the screen's size as known, so that no `wm size` is asked.
  void set_screen_size(std::pair<int, int> size) { display_size_ = screen_size_ = size; }
  // Serves the last look again under `to`: copies the file (a replay finds the copy kept).
  // Returns the path that holds the look.
  virtual std::filesystem::path reuse_look(const std::filesystem::path& from,
                                           const std::filesystem::path& to);
  // Something happened that may have changed the screen.
  void screen_touched() { current_look_.reset(); }
  // A dump that read the screen: it is the current look.
  void screen_seen(const std::filesystem::path& look) { current_look_ = look; }

 private:
  // run() without touching the screen: reads and the device's own temporary files.
  CommandResult query(const std::vector<std::string>& args, bool check = false,
                      std::optional<double> timeout = std::nullopt);
  CommandResult execute(const std::vector<std::string>& args, bool check, double timeout, bool raw);
  std::string serial() const;
  void narrate(const std::string& line) const;
  void ask_display_size();
  // One try of each way to read the screen; the failure text for the warning line when it failed.
  struct DumpTry {
    bool ok = false;
    bool invalid_xml = false;  // something came back, but no well-formed dump
    int exit_code = 0;
    std::string stderr_text;
  };
  DumpTry dump_streamed(const std::filesystem::path& filename);
  DumpTry dump_via_file(const std::filesystem::path& filename);
  void screencap_via_file(const std::filesystem::path& filename);

  std::shared_ptr<adb::Adb> adb_;
  std::string adb_keyboard_ime_;
  std::optional<std::string> device_id_;
  bool verbose_;
  AdbTimeouts timeouts_;
  std::shared_ptr<support::Sleeper> sleeper_;
  std::shared_ptr<support::Sleeper> pace_;
  std::optional<std::pair<int, int>> display_size_;
  std::optional<std::pair<int, int>> screen_size_;
  std::optional<std::filesystem::path> current_look_;
  std::optional<std::filesystem::path> last_look_;
  TransferMode mode_ = TransferMode::streamed;
  TransferMode screenshot_mode_ = TransferMode::streamed;
};

}  // namespace qox::scraper
