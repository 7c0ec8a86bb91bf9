#pragma once
// Child processes: the one way the node runs other programs (every adb call goes through here).
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qox::support {

// The program could not be started at all (missing, not executable, spawn failed).
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessOptions {
  // Kill the child and everything it started (its process group) after this many seconds.
  std::optional<double> timeout_seconds;
  // Bytes kept per stream; the rest is read and dropped so the child never blocks on a full pipe.
  std::size_t output_cap = 64 * 1024 * 1024;
  // Asked about ten times a second while the child runs; when it answers true the child and its
  // group are killed at once (a node that is stopping does not wait out a hung command).
  std::function<bool()> cancel = nullptr;
};

struct ProcessResult {
  // Exit status; the negated signal number when a signal ended the child; -1 after a time-out
  // or a cancel.
  int exit_code = -1;
  bool timed_out = false;
  bool cancelled = false;  // `cancel` said so; exit_code is then -1 too
  std::string out;         // raw bytes of standard output
  std::string err;         // raw bytes of standard error
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs argv[0] (looked up on PATH when it has no slash) with argv as its arguments, never
// through a shell. Standard input is /dev/null; both output streams are drained concurrently.
// Our pipes are close-on-exec, so a daemon the child leaves behind cannot hold them open, and
// reading stops once the child has exited. The child is always reaped. On Windows the child is
// created with CREATE_NO_WINDOW.
// Throws ProcessStartError when the program cannot be started; never for a non-zero exit.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The text of a command line for messages: the words joined with single blanks.
std::string join_command(const std::vector<std::string>& argv);

}  // namespace qox::support
