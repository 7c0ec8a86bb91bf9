#pragma once
// The process environment, read and written as UTF-8 on every platform.
//
// Changing the environment is not thread-safe on any system: call set_env and unset_env only
// while no other thread reads or writes it (during start-up, or in a test's own set-up).
#include <optional>
#include <string>
#include <string_view>

namespace qox::support {

// The variable's value, or nothing when it is not set. An empty value is a value.
std::optional<std::string> get_env(std::string_view name);
// Sets the variable for this process (std::getenv sees it) and the children it starts afterwards,
// replacing any value it had. On Windows an empty value removes the variable from the C
// runtime's copy and keeps it empty in the system's. Throws std::invalid_argument for a name that
// is empty or contains '=' or a NUL, or a value that contains a NUL; std::runtime_error when the
// system refuses.
void set_env(std::string_view name, std::string_view value);
// Removes the variable; nothing happens when it is not set. Throws as set_env.
void unset_env(std::string_view name);

namespace detail {
// Throws std::invalid_argument unless `name` can name a variable and `value` can be its value.
void check_env_entry(std::string_view name, std::string_view value = {});
}  // namespace detail

}  // namespace qox::support
