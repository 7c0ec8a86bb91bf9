#pragma once
// Reading one member of a JSON record that comes from outside: the member's value when it has
// the expected type, a plain default otherwise. Nothing here throws.
#include <optional>
#include <string>

#include "agent/support/json.hpp"

namespace qox::support {

// The member's text; "" when `record` is not an object or the member is absent or not text.
inline std::string text_member(const Json& record, const char* name) {
  if (!record.is_object()) return "";
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member's truth value; nothing when `record` is not an object or the member is absent or
// not a boolean.
inline std::optional<bool> bool_member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it != record.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

}  // namespace qox::support
