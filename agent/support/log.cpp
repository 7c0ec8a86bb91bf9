#include "agent/support/log.hpp"

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace qox::support {
namespace {

// The level names people know from the node's logs, padded to five characters.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO "; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* [%n] %v");
  return formatter;
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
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

void init_logging(std::string_view level_name) {
  static const std::map<std::string_view, spdlog::level::level_enum> levels{
      {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},       {"WARNING", spdlog::level::warn},
      {"ERROR", spdlog::level::err},   {"CRITICAL", spdlog::level::critical},
  };
  auto it = levels.find(level_name);
  if (it == levels.end()) throw std::invalid_argument("Unknown level: '" + std::string(level_name) + "'");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = it->second;
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& logger = r.loggers[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, r.sink);
    logger->set_level(r.level);
    logger->flush_on(spdlog::level::trace);
  }
  return logger;
}

struct LogCapture::Impl {
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(impl_->stream, true);
  impl_->sink->set_formatter(make_formatter());
  auto& r = registry();
  r.sink->set_sinks({impl_->sink});
}

LogCapture::~LogCapture() {
  auto& r = registry();
  r.sink->set_sinks({r.stderr_sink});
}

std::string LogCapture::text() const {
  impl_->sink->flush();
  return impl_->stream.str();
}

}  // namespace qox::support
