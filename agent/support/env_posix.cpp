// The environment on POSIX systems: setenv, unsetenv and getenv over byte strings.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/support/env.hpp"

namespace qox::support {

// The name is copied because a string_view need not end in a NUL. The value is copied because a
// later change of the environment may invalidate getenv's pointer.
std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  detail::check_env_entry(name, value);
  const std::string key(name);
  // The last argument, 1, lets setenv replace an existing value.
  if (::setenv(key.c_str(), std::string(value).c_str(), 1) != 0)
    throw std::runtime_error("cannot set environment variable " + key + ": " + std::strerror(errno));
}

void unset_env(std::string_view name) {
  detail::check_env_entry(name);
  const std::string key(name);
  // Removing a name that is not set counts as success here.
  if (::unsetenv(key.c_str()) != 0)
    throw std::runtime_error("cannot remove environment variable " + key + ": " + std::strerror(errno));
}

}  // namespace qox::support
