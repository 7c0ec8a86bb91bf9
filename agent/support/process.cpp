// What both platforms' child-process code shares.
#include "agent/support/process.hpp"

namespace qox::support {

std::string join_command(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace qox::support
