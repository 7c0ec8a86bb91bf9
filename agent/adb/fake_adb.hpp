#pragma once
// An adb in the test's own process: every command is recorded, and answered by the first handler
// whose text occurs in it (or with an empty success). For unit tests of whatever speaks adb
// without a simulated phone behind it; end-to-end tests use the phone simulator instead.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/adb/adb.hpp"

namespace qox::adb {

class FakeAdb final : public Adb {
 public:
  using Handler = std::function<CommandResult(const std::string& serial, const Command& command)>;

  // Commands whose words, joined with blanks, contain `text` go to `handler` (earlier handlers
  // first).
  void on(std::string text, Handler handler);
  // The same, answering with this text on standard output (and as raw bytes for raw commands).
  void answer(std::string text, std::string stdout_text, int exit_code = 0);

  CommandResult run(const std::string& serial, const Command& command) override;
  std::vector<std::string> command_line(const std::string& serial,
                                        const std::vector<std::string>& args) const override;

  // Every command so far as "adb [-s serial] args...", in order.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<std::string> lines_;
};

}  // namespace qox::adb
