#pragma once
// ADBController drives one phone through the adb command line. Every operation runs adb once
// or a few times as a child process (support/process) and waits for it; the program is read
// from ADB_PATH for every command ("adb" on the search path when unset or empty).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/support/sleep.hpp"

namespace qox::scraper {

// A checked adb command that failed: "命令执行失败: {cmd}\n{stderr}".
class AdbCommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Outcome of one adb command. (`stdout`/`stderr` are macros in C++, hence the suffixes.)
struct CommandResult {
  int returncode = 0;       // exit status; -1 when stopped at its time limit
  std::string stdout_text;  // trimmed
  std::string stderr_text;  // trimmed; after a time-out ends with "Timed out after {n}s"
};

inline constexpr const char* REMOTE_UI_DUMP = "/sdcard/__qox_ui.xml";
inline constexpr const char* REMOTE_SCREENSHOT = "/sdcard/__qox_screen.png";

// Device-shell quoting: safe words pass unchanged, anything else goes in single quotes.
std::string shell_quote(const std::string& arg);

// Time limits of the controller's adb commands, in seconds. Every command has one: a command cut
// by its limit is killed (with everything it started) and ends like any failed command
// (returncode -1, the time-out note in stderr; a checked command then raises AdbCommandError).
struct AdbTimeouts {
  double command = 30.0;  // every command without a limit of its own (tap, swipe, start, ...)
  double ui_dump = 8.0;   // shell uiautomator dump
  double pull = 60.0;     // pull of a dump or a screenshot
};

// In fast pace (benchmarks, tests) the flow's pauses last this share of their time, at least
// the floor; the controller's own pauses between its commands are never shortened.
inline constexpr double FAST_PACE_SCALE = 0.35;
inline constexpr double MIN_FAST_PAUSE_SECONDS = 0.15;

// Every operation reaches the phone through three calls, run, dump_ui and screencap: a replay of a
// kept attempt (replay.hpp) answers those from the attempt folder instead of a phone.
class ADBController {
 public:
  // `adb_program`: the adb to run; when absent or empty, ADB_PATH (read for every command), else
  // "adb" on the search path. `timeouts`: the limits of its commands. `sleeper`: every pause of the
  // scrape on this phone, its own and the flow's (null: the real sleeper).
  explicit ADBController(std::string adb_keyboard_ime, std::optional<std::string> device_id = std::nullopt,
                         bool verbose = true, std::optional<std::string> adb_program = std::nullopt,
                         AdbTimeouts timeouts = {}, std::shared_ptr<support::Sleeper> sleeper = nullptr);
  virtual ~ADBController() = default;
  ADBController(const ADBController&) = delete;
  ADBController& operator=(const ADBController&) = delete;

  const std::string& adb_keyboard_ime() const { return adb_keyboard_ime_; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  bool verbose() const { return verbose_; }
  const AdbTimeouts& timeouts() const { return timeouts_; }

  // A pause of the flow on this phone: waiting for a page to draw after a tap, a launch, a link.
  // Shortened in fast pace.
  void pause(double seconds);
  // Fast pace on or off (off by default; the node never turns it on).
  void set_fast_pace(bool fast);

  // adb [-s serial] args...; narrates "[ADB] ...", "[STDOUT] ...", "[STDERR] ...".
  // timeout: seconds; without one, timeouts().command. check: a non-zero status (a time-out
  // included) throws AdbCommandError. A program that cannot be started throws
  // support::ProcessStartError.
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
  void wake_and_unlock();
  void force_stop(const std::string& package_name);
  void launch_package(const std::string& package_name);  // checked
  void open_deeplink(const std::string& url);
  void enable_input_method(const std::string& ime_id);
  void set_input_method(const std::string& ime_id);
  void send_text_with_adb_keyboard(const std::string& text);  // broadcast checked
  // Taps the first field id with a centre, clears it, types through ADBKeyBoard and reads the
  // text back; true when it reads back equal to `query`.
  bool fill_text_field(const std::string& query, const std::filesystem::path& output_dir,
                       const std::vector<std::string>& field_resource_ids,
                       const std::string& filename_prefix = "search_input", int retries = 3);
  virtual void screencap(const std::filesystem::path& filename);
  // True when a well-formed dump now lies at `filename`.
  virtual bool dump_ui(const std::filesystem::path& filename, int retries = 3, double delay = 1.0);

 protected:
  // Takes the screen's size as known, so that no `wm size` is asked.
  void set_screen_size(std::pair<int, int> size) { display_size_ = screen_size_ = size; }

 private:
  std::vector<std::string> command_line(const std::vector<std::string>& args) const;
  void ask_display_size();

  std::string adb_keyboard_ime_;
  std::optional<std::string> device_id_;
  bool verbose_;
  std::optional<std::string> adb_program_;
  AdbTimeouts timeouts_;
  std::shared_ptr<support::Sleeper> sleeper_;
  std::shared_ptr<support::Sleeper> pace_;
  std::optional<std::pair<int, int>> display_size_;
  std::optional<std::pair<int, int>> screen_size_;
};

}  // namespace qox::scraper
