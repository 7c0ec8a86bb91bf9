// The environment on Windows. _wputenv_s changes both the C runtime's copy (read by
// std::getenv) and the system's block (inherited by CreateProcessW); values are read from the
// system's block in UTF-16 so that text outside the ANSI code page survives.
#include <windows.h>

#include <cstdlib>
#include <stdexcept>

#include "agent/support/env.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox::support {

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring key = win::to_wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(key.c_str(), value.data(), size);
  value.resize(size);
  return win::to_utf8(value);
}

void set_env(std::string_view name, std::string_view value) {
  detail::check_env_entry(name, value);
  const std::wstring key = win::to_wide(name);
  if (_wputenv_s(key.c_str(), win::to_wide(value).c_str()) != 0)
    throw std::runtime_error("cannot set environment variable " + std::string(name));
  // The C runtime removes a variable set to "", so the system's block gets its empty value here.
  if (value.empty() && !SetEnvironmentVariableW(key.c_str(), L""))
    throw std::runtime_error("cannot set environment variable " + std::string(name) + ": " +
                             win::error_text(GetLastError()));
}

void unset_env(std::string_view name) {
  detail::check_env_entry(name);
  const std::wstring key = win::to_wide(name);
  if (_wputenv_s(key.c_str(), L"") != 0)
    throw std::runtime_error("cannot remove environment variable " + std::string(name));
  SetEnvironmentVariableW(key.c_str(), nullptr);
}

}  // namespace qox::support
