// What both platforms' environment code shares.
#include "agent/support/env.hpp"

#include <stdexcept>
#include <string>

namespace qox::support::detail {

void check_env_entry(std::string_view name, std::string_view value) {
  // The length 2 keeps the NUL in the searched set, since a plain literal would end before it. A
  // NUL inside either text would make C calls stop there and use a shortened one.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
    throw std::invalid_argument("invalid environment variable name: \"" + std::string(name) + "\"");
  if (value.find('\0') != std::string_view::npos)
    throw std::invalid_argument("environment variable " + std::string(name) + ": value contains a NUL byte");
}

}  // namespace qox::support::detail
