#include "agent/staff_words.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "agent/support/text.hpp"

namespace qox {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A Chinese character (U+4E00..U+9FFF) anywhere in the text: the sentence was written for people.
bool has_chinese(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xE4 && lead <= 0xE9) return true;
  }
  return false;
}

// The transport failure's short name in "无法连接云端（ConnectionRefused）", or "".
std::string transport_kind(std::string_view message) {
  constexpr std::string_view OPEN = "无法连接云端（";
  constexpr std::string_view CLOSE = "）";
  const auto at = message.find(OPEN);
  if (at == std::string_view::npos) return "";
  const auto start = at + OPEN.size();
  const auto end = message.find(CLOSE, start);
  if (end == std::string_view::npos) return "";
  return std::string(message.substr(start, end - start));
}

// adb's own words for a phone that has gone away, as adb writes them (device_selection in adb's
// client, and the shell's "device offline" after a cable is pulled mid-command).
constexpr std::array<std::string_view, 5> GONE = {"not found", "device offline", "no devices/emulators found",
                                                  "device still connecting", "closed"};

}  // namespace

std::string cloud_failure_words(const std::string& message, const std::optional<int>& status) {
  if (!status) {
    const std::string kind = transport_kind(message);
    if (kind == "HostNotFound") return "找不到这个服务器（地址里的主机名查不到）";
    if (kind == "Timeout") return "服务器没有回应";
    if (kind == "CertificateError" || kind == "TlsError") return "服务器的安全证书有问题";
    if (kind == "ProxyError") return "连不上代理服务器";
    if (kind == "InvalidUrl" || kind == "UnsupportedScheme") return "服务器地址的格式不对";
    if (kind == "ProtocolError" || kind == "AnswerTooLarge") return "服务器的回答看不懂";
    if (kind == "ConnectionRefused" || kind == "ConnectFailed" || kind == "HostUnreachable" ||
        kind == "ConnectionReset" || kind == "ConnectionClosed")
      return "连不上服务器";
    return "网络出错，连不上服务器";
  }
  // The cloud's own explanation, when it wrote one for people ("{status} {detail}").
  const auto space = message.find(' ');
  const std::string detail = space == std::string::npos ? "" : support::trim(message.substr(space + 1));
  if (has_chinese(detail)) return detail;
  const int code = *status;
  if (code == 404 || code == 405 || code == 410) return "服务器上找不到采集服务";
  if (code == 408 || code == 504) return "服务器没有回应";
  if (code == 429) return "服务器太忙，要求稍后再试";
  if (code == 503) return "服务器暂时不能用";
  if (code >= 500) return "服务器出错了";
  if (code >= 300 && code < 400) return "服务器把请求转到了别处";
  return "服务器没有接受这次请求";
}

std::string task_failure_sentence(const std::string& error, const std::string& phone) {
  const std::string who = "手机 " + phone;
  const bool adb_command = contains(error, "命令执行失败");
  if (contains(error, "unauthorized"))
    return who + " 没有允许这台电脑调试：在手机上点「允许 USB 调试」，节点会自动接着采集";
  if (adb_command || contains(error, "adb:") || contains(error, "error: device")) {
    for (std::string_view gone : GONE)
      if (contains(error, gone)) return who + " 断开了：把 USB 线插好，节点会自动接着采集";
  }
  if (contains(error, "Timed out after"))
    return who + " 没有及时回应：重新插一下 USB 线，节点会接着做下一个任务";
  if (adb_command) return who + " 没能照指令操作，节点会接着做下一个任务；一直这样就重新插一下手机";
  // The scraper's sentences are written for people: the first line, without the retry count.
  std::string line = support::trim(std::string_view(error).substr(0, error.find('\n')));
  constexpr std::string_view RETRIED = "采集失败（重试 ";
  if (line.rfind(RETRIED, 0) == 0) {
    const auto colon = line.find("）：");
    if (colon != std::string::npos) line = line.substr(colon + std::string_view("）：").size());
  }
  if (line.empty()) return who + " 上的采集没有成功（原因不明）";
  if (!has_chinese(line)) return who + " 上的采集没有成功，节点会接着做下一个任务";
  return who + "：" + line;
}

}  // namespace qox
