#pragma once
// How the phone's shell cuts the one command line that `adb shell` hands it into commands and
// words. Quoting follows POSIX sh; expansions are detected but never performed, so whatever the
// node sends stays inspectable in the journal.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qox::phone_sim {

class ShellSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One redirection of a simple command's output: "2>/dev/null" is {2, "/dev/null"}, "2>&1" is
// {2, "&1"}.
struct Redirect {
  int fd = 1;
  std::string target;
};

struct ShellLine {
  // One word list per simple command, in order; separators in `operators` (size = commands - 1).
  std::vector<std::vector<std::string>> commands;
  // The output redirections of each command (same index as `commands`).
  std::vector<std::vector<Redirect>> redirects;
  std::vector<std::string> operators;
  // Shell metacharacters that the shell would have acted on (outside quotes, or `$`/backtick
  // inside double quotes), in order of appearance.
  std::string unquoted_meta;
};

// Throws ShellSyntaxError for an unterminated quote.
ShellLine split_shell_line(std::string_view line);

}  // namespace qox::phone_sim
