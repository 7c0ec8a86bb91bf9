#pragma once
// Logging on standard error in the node's line format:
//   2026-12-15 09:30:01,042 INFO  [qox.agent] message
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qox::support {

// Every log line is one line: control characters in a message are written as escapes ("\n",
// "\r", "\t", "\xHH", "\u0085", "\u2028"); see escape_log_text.
std::string escape_log_text(std::string_view text);

// The longest message a log line keeps (in characters); a longer one is cut, "…（共 N 字）" after,
// so that outside text in a message (a task's title, an answer) cannot swell the log.
inline constexpr std::size_t MAX_LOG_MESSAGE_CHARS = 2000;

// Sets the level of every logger from a name: DEBUG, INFO, WARNING, ERROR or CRITICAL
// (upper case). Throws std::invalid_argument for any other text.
void init_logging(std::string_view level_name = "INFO");

// The logger with this dotted name (qox.agent, qox.runner, ...), made on first use.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// While alive, every logger writes to an in-memory buffer instead of standard error (tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qox::support
