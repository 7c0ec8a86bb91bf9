#include "agent/support/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "agent/support/text.hpp"

namespace qox::support {
namespace {

// The level names people know from the node's logs, padded to five characters.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "CRITICAL";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones the custom flags whenever it clones the formatter that owns them; there is no
  // state to carry over.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

// The message with its control characters written as escapes, so that outside text in it (a run
// id, a serial, an answer from the cloud, a file name) can neither split a log line nor forge one
// nor send terminal commands: C0 controls and DEL, the C1 controls (U+0080..U+009F) and the Unicode
// line and paragraph separators. A backslash stays as it is.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string cut;
    if (text.size() > MAX_LOG_MESSAGE_CHARS) {
      // Cut at a character, like the narration; the escaping below still sees every byte kept.
      if (const std::size_t chars = char_count(text); chars > MAX_LOG_MESSAGE_CHARS) {
        cut = char_prefix(text, MAX_LOG_MESSAGE_CHARS) + "…（共 " + std::to_string(chars) + " 字）";
        text = cut;
      }
    }
    const std::string escaped = escape_log_text(text);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessage>();
  }
};

// The two flags are registered before set_pattern, because that call compiles the pattern and
// looks them up. Each sink owns its formatter, so every call makes a new one.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').add_flag<EscapedMessage>('&').set_pattern(
      "%Y-%m-%d %H:%M:%S,%e %* [%n] %&");
  return formatter;
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  // Also kept outside the distributing sink, so that a LogCapture can take it out and put it back.
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  // Remembered for loggers made after init_logging ran.
  spdlog::level::level_enum level = spdlog::level::info;

  Registry() {
    stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_formatter(make_formatter());
    sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sink->add_sink(stderr_sink);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

// Works on bytes and copies whatever needs no escape, other UTF-8 sequences included. An escape
// byte 0x1b becomes "\x1b": the high half gives 1, the low half 11, which is "b".
std::string escape_log_text(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out += HEX[c >> 4];
          out += HEX[c & 0xf];
      }
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    const auto next = [&](std::size_t k) {
      // Past the end this gives 0, which matches none of the tests below, so a sequence cut short
      // is copied as it stands.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      out += "\\u00";
      out += HEX[next(1) >> 4];
      out += HEX[next(1) & 0xf];
      i += 1;
      continue;
    }
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop itself steps over the first.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void init_logging(std::string_view level_name) {
  static const std::map<std::string_view, spdlog::level::level_enum> levels{
      {"DEBUG", spdlog::level::debug},       {"INFO", spdlog::level::info},
      {"WARNING", spdlog::level::warn},      {"ERROR", spdlog::level::err},
      {"CRITICAL", spdlog::level::critical},
  };
  auto it = levels.find(level_name);
  // Thrown before the registry is touched, so an unknown name leaves the level as it was.
  if (it == levels.end()) throw std::invalid_argument("Unknown level: '" + std::string(level_name) + "'");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = it->second;
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A new name gets an empty pointer here, filled under the same lock, so threads asking at once
  // share one logger.
  auto& logger = r.loggers[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, r.sink);
    logger->set_level(r.level);
    // Trace is the lowest level, so each line written is flushed at once.
    logger->flush_on(spdlog::level::trace);
  }
  return logger;
}

// The sink refers to stream, so stream is declared first and destroyed last.
struct LogCapture::Impl {
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(impl_->stream, true);
  impl_->sink->set_formatter(make_formatter());
  auto& r = registry();
  // Loggers hold the distributing sink, not its targets, so those already handed out switch over
  // too.
  r.sink->set_sinks({impl_->sink});
}

// Runs before impl_ is destroyed, so the registry drops the buffer's sink first. Captures do not
// nest: standard error comes back whatever was installed before.
LogCapture::~LogCapture() {
  auto& r = registry();
  r.sink->set_sinks({r.stderr_sink});
}

std::string LogCapture::text() const {
  impl_->sink->flush();
  return impl_->stream.str();
}

}  // namespace qox::support
