#include "agent/adb/adb.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "agent/adb/adb_output.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox::adb {
namespace {

class ProcessAdb final : public Adb {
 public:
  explicit ProcessAdb(std::string program) : program_(std::move(program)) {}

  CommandResult run(const std::string& serial, const Command& command) override {
    support::ProcessOptions options;
    options.timeout_seconds = command.timeout_seconds;
    options.cancel = command.cancel;
    const support::ProcessResult proc = support::run_process(command_line(serial, command.args), options);
    if (proc.cancelled) throw Cancelled();
    CommandResult result;
    if (command.raw_stdout) {
      result.raw_stdout = proc.out;
    } else {
      result.stdout_text = decode_text(proc.out);
    }
    result.stderr_text = decode_text(proc.err);
    if (proc.timed_out) {
      result.timed_out = true;
      result.exit_code = -1;
      result.stderr_text = support::trim(result.stderr_text + "\n" + timeout_note(command.timeout_seconds));
    } else {
      result.exit_code = proc.exit_code;
    }
    return result;
  }

  std::vector<std::string> command_line(const std::string& serial,
                                        const std::vector<std::string>& args) const override {
    std::vector<std::string> words;
    words.reserve(args.size() + 3);
    if (!program_.empty()) {
      words.push_back(program_);
    } else {
      const char* adb_path = std::getenv("ADB_PATH");
      words.emplace_back(adb_path && *adb_path ? adb_path : "adb");
    }
    if (!serial.empty()) {
      words.emplace_back("-s");
      words.push_back(serial);
    }
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }

 private:
  std::string program_;
};

// Another adb's commands under a cancel check of its own.
class CancellableAdb final : public Adb {
 public:
  CancellableAdb(std::shared_ptr<Adb> base, CancelCheck cancel)
      : base_(std::move(base)), cancel_(std::move(cancel)) {}
  CommandResult run(const std::string& serial, const Command& command) override {
    if (cancel_()) throw Cancelled();
    Command cut = command;
    cut.cancel = [own = cancel_, theirs = command.cancel] { return own() || (theirs && theirs()); };
    return base_->run(serial, cut);
  }
  std::vector<std::string> command_line(const std::string& serial,
                                        const std::vector<std::string>& args) const override {
    return base_->command_line(serial, args);
  }

 private:
  std::shared_ptr<Adb> base_;
  CancelCheck cancel_;
};

}  // namespace

std::shared_ptr<Adb> process_adb(std::string program) {
  return std::make_shared<ProcessAdb>(std::move(program));
}

std::shared_ptr<Adb> with_cancel(std::shared_ptr<Adb> adb, CancelCheck cancel) {
  if (!cancel) return adb;
  return std::make_shared<CancellableAdb>(std::move(adb), std::move(cancel));
}

std::string join_words(const std::vector<std::string>& words) { return support::join_command(words); }

std::string timeout_note(double seconds) {
  // "8" for 8.0, "0.5" for 0.5: the shortest text that reads back as the same number.
  std::string number;
  if (std::isfinite(seconds) && std::nearbyint(seconds) == seconds && std::fabs(seconds) < 1e15) {
    number = std::to_string(static_cast<long long>(seconds));
  } else {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    number = ec == std::errc() ? std::string(buf, end) : std::to_string(seconds);
  }
  return "Timed out after " + number + "s";
}

}  // namespace qox::adb
