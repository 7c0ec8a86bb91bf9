#pragma once
// Force-included into the test programs when clang compiles them (tests/CMakeLists.txt). A test
// may compare an nlohmann::ordered_json with an nlohmann::json (the evidence the node writes keeps
// its keys in order; the expectation is written as plain json). C++20 also tries such an == with
// its operands swapped; GCC takes the written order (the left operand's operator==, the right one
// converted), while clang 14 finds the two equally good and stops with "ambiguous". These exact
// matches do what GCC does, so both compilers build the same tests with the same meaning.
#include <concepts>

#include <nlohmann/json.hpp>

namespace nlohmann {
namespace clang_compare {
// Exactly one json and one ordered_json, in either order: nothing else may convert to these.
template <typename L, typename R>
concept json_pair = (std::same_as<L, ordered_json> && std::same_as<R, json>) ||
                    (std::same_as<L, json> && std::same_as<R, ordered_json>);
}  // namespace clang_compare

template <typename L, typename R>
  requires clang_compare::json_pair<L, R>
bool operator==(const L& lhs, const R& rhs) {
  return lhs == L(rhs);
}
template <typename L, typename R>
  requires clang_compare::json_pair<L, R>
bool operator!=(const L& lhs, const R& rhs) {
  return !(lhs == L(rhs));
}
}  // namespace nlohmann
