#pragma once
// The one way into adb. Every adb command of the node (a phone listing, the readiness probe, the
// input-method setup, a scrape's taps and dumps) goes through an `Adb`: one place for the program,
// the serial, time limits, cancellation and the decoding of what adb prints. `process_adb` runs
// adb as a child process per command; tests use the in-process FakeAdb (fake_adb.hpp).
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qox::adb {

// ADBKeyBoard's input method, through which adb types text on a phone (the system's own keyboards
// take no text from adb). The node's default; ADB_KEYBOARD_IME or --ime name another.
inline constexpr const char* DEFAULT_IME = "com.android.adbkeyboard/.AdbIME";

// Outcome of one adb command. (`stdout`/`stderr` are macros in C++, hence the suffixes.)
struct CommandResult {
  int exit_code = 0;        // exit status; -1 when cut by its time limit
  std::string stdout_text;  // decoded (decode_text) and trimmed; empty for a raw command
  std::string stderr_text;  // decoded and trimmed; after a time-out ends with "Timed out after {n}s"
  std::string raw_stdout;   // standard output's bytes, for a command that asked for them
  bool timed_out = false;
};

// A checked command that failed: "命令执行失败: {cmd}\n{stderr}".
class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node is stopping and the command was cut short.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("节点正在停止，adb 命令已中止") {}
};

// Asked while a command runs; true cuts it short (the node is stopping).
using CancelCheck = std::function<bool()>;

// One command: the words after `adb [-s serial]`, its time limit, whether standard output is
// wanted as bytes (a screenshot, a streamed UI dump) rather than as text, and what may cut it short.
struct Command {
  Command() = default;
  Command(std::vector<std::string> words, double timeout)
      : args(std::move(words)), timeout_seconds(timeout) {}

  std::vector<std::string> args;
  double timeout_seconds = 30.0;
  bool raw_stdout = false;
  CancelCheck cancel = nullptr;
};

class Adb {
 public:
  virtual ~Adb() = default;
  // Runs `adb [-s serial] args...` (no "-s" for an empty serial) and waits for it, at most its
  // time limit: a command cut by the limit is killed with everything it started and answers
  // exit_code -1 with the time-out note. A non-zero exit is the result's, never an exception.
  // Throws support::ProcessStartError when adb cannot be started, Cancelled when a stop cut it.
  virtual CommandResult run(const std::string& serial, const Command& command) = 0;
  // The words of the command line as it is run: the program, "-s serial", the args.
  virtual std::vector<std::string> command_line(const std::string& serial,
                                                const std::vector<std::string>& args) const = 0;
};

// adb as a child process per command (support/process). `program`: the adb to run; empty: the
// value of ADB_PATH when set and not empty (read for every command), else "adb" on the search
// path. A command whose cancel check answers true is killed with its group and throws Cancelled.
std::shared_ptr<Adb> process_adb(std::string program = {});

// The same adb with every command also cut short by `cancel` (before it starts and while it runs):
// the Runner's heartbeat gives up at once on a stop, while a scrape finishes its task.
std::shared_ptr<Adb> with_cancel(std::shared_ptr<Adb> adb, CancelCheck cancel);

// The text of a command line for narration and messages: the words joined with single blanks.
std::string join_words(const std::vector<std::string>& words);

// The time-out note appended to standard error: "Timed out after 8s" ("0.5s" for a fraction).
std::string timeout_note(double seconds);

}  // namespace qox::adb
