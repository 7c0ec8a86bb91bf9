#include "agent/adb/fake_adb.hpp"

namespace qox::adb {

void FakeAdb::on(std::string text, Handler handler) {
  const std::lock_guard lock(mutex_);
  handlers_.emplace_back(std::move(text), std::move(handler));
}

void FakeAdb::answer(std::string text, std::string stdout_text, int exit_code) {
  on(std::move(text),
     [stdout_text = std::move(stdout_text), exit_code](const std::string&, const Command& command) {
       CommandResult result;
       result.exit_code = exit_code;
       if (command.raw_stdout)
         result.raw_stdout = stdout_text;
       else
         result.stdout_text = stdout_text;
       return result;
     });
}

CommandResult FakeAdb::run(const std::string& serial, const Command& command) {
  const std::string line = join_words(command_line(serial, command.args));
  Handler chosen;
  {
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
    const std::string words = join_words(command.args);
    for (const auto& [text, handler] : handlers_) {
      if (words.find(text) != std::string::npos) {
        chosen = handler;
        break;
      }
    }
  }
  if (command.cancel && command.cancel()) throw Cancelled();
  return chosen ? chosen(serial, command) : CommandResult{};
}

std::vector<std::string> FakeAdb::command_line(const std::string& serial,
                                               const std::vector<std::string>& args) const {
  std::vector<std::string> words{"adb"};
  if (!serial.empty()) {
    words.emplace_back("-s");
    words.push_back(serial);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::vector<std::string> FakeAdb::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace qox::adb
