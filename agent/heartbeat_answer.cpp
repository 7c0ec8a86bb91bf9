#include "agent/heartbeat_answer.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "agent/support/log.hpp"
#include "agent/support/text.hpp"

namespace qox {
namespace {

// The largest poll interval taken from an answer; beyond it the value is not a usable number of
// seconds (and would overflow the waits), so it is treated as unreadable.
constexpr double MAX_POLL_SECONDS = 2147483647.0;

}  // namespace

std::optional<double> answered_poll_interval(const std::optional<Json>& answer) {
  auto logger = support::get_logger("qox.runner");
  if (!answer || !answer->is_object()) {
    logger->warn("心跳应答不是 JSON 对象，轮询间隔不变");
    return std::nullopt;
  }
  auto it = answer->find("poll_interval_seconds");
  if (it == answer->end()) return std::nullopt;
  std::optional<double> value;
  if (it->is_number_integer() || it->is_number_float()) {
    value = std::trunc(it->get<double>());
  } else if (it->is_string()) {
    // A text holding a whole number, in any script's digits, with an optional sign.
    const std::string text =
        support::ascii_digits(support::trim(support::replace_invalid_utf8(it->get<std::string>())));
    bool negative = false;
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      start = 1;
    }
    long long number = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, number);
    if (first != last && ec == std::errc() && ptr == last && std::isdigit(static_cast<unsigned char>(*first)))
      value = static_cast<double>(negative ? -number : number);
  }
  if (!value || !std::isfinite(*value) || std::fabs(*value) > MAX_POLL_SECONDS) {
    logger->warn("心跳应答的 poll_interval_seconds 无法读取（{}），轮询间隔不变",
                 it->dump(-1, ' ', false, Json::error_handler_t::replace));
    return std::nullopt;
  }
  return value;
}

}  // namespace qox
