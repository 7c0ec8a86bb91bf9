#include "agent/device_setup.hpp"

#include <spdlog/fmt/fmt.h>

#include "agent/support/log.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

constexpr const char* LOGGER = "qox.agent.setup";
constexpr const char* ENABLE_FAILED = "启用输入法失败：";
constexpr const char* SET_FAILED = "切换输入法失败：";
// Enough of adb's output to say what went wrong without flooding the window.
constexpr std::size_t MESSAGE_CHARS = 200;

}  // namespace

Json EnableImeResult::to_json() const {
  Json record = Json::object();
  record["ok"] = ok;
  record["error"] = error;
  return record;
}

std::pair<bool, std::string> _run(const std::string& adb_path, const std::string& serial,
                                  const std::vector<std::string>& words, int timeout) {
  std::vector<std::string> argv = {adb_path, "-s", serial};
  argv.insert(argv.end(), words.begin(), words.end());
  support::ProcessOptions options;
  options.timeout_seconds = timeout;
  try {
    support::ProcessResult result = support::run_process(argv, options);
    if (result.timed_out) return {false, fmt::format("timed out after {} seconds", timeout)};
    // adb's output is shown to the user inside a message, so it must be valid text; a stray
    // byte becomes U+FFFD rather than failing the whole call.
    std::string output =
        support::trim(support::replace_invalid_utf8(result.out) + support::replace_invalid_utf8(result.err));
    return {result.exit_code == 0, std::move(output)};
  } catch (const support::ProcessStartError& e) {
    return {false, support::replace_invalid_utf8(e.what())};
  }
}

EnableImeResult enable_ime(const std::string& adb_path, const std::string& serial, const std::string& ime) {
  auto [enabled, enable_output] = _run(adb_path, serial, {"shell", "ime", "enable", ime});
  if (!enabled) return {false, ENABLE_FAILED + support::char_prefix(enable_output, MESSAGE_CHARS)};
  auto [selected, set_output] = _run(adb_path, serial, {"shell", "ime", "set", ime});
  if (!selected) return {false, SET_FAILED + support::char_prefix(set_output, MESSAGE_CHARS)};
  support::get_logger(LOGGER)->info("设备 {} 的 ADBKeyboard 已启用并设为当前输入法", serial);
  return {true, ""};
}

std::string install_hint() {
  return fmt::format(
      "这台手机没装 ADBKeyboard。\n"
      "\n"
      "采集时要往搜索框输入中文，而中文只能通过它来发送——系统自带输入法收不到我们发的指令，没有它搜索框会一直"
      "是空的。\n"
      "\n"
      "装法（在这台电脑上执行）：\n"
      "  1. 下载 {}\n"
      "  2. adb install ADBKeyboard.apk\n"
      "  3. 回到这里点「启用输入法」\n"
      "\n"
      "它是个开源小工具（GPL-2.0），只有 17KB，只做一件事：接收电脑发来的文字并填进输入框。",
      ADB_KEYBOARD_APK);
}

}  // namespace qox
