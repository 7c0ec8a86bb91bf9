// What went wrong, in the feed's words for staff: Chinese sentences that name the phone and say
// what to do, whatever the cloud, the network or adb said in their own words.
#include "agent/staff_words.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qox {
namespace {

bool has_latin_word(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (std::isalpha(static_cast<unsigned char>(text[i])) &&
        std::isalpha(static_cast<unsigned char>(text[i + 1])))
      return true;
  return false;
}

TEST(CloudFailureWords, TheNetworksAndTheCloudsOwnWordsBecomeAFewChineseOnes) {
  const struct {
    std::string message;
    std::optional<int> status;
    const char* words;
  } cases[] = {
      {"无法连接云端（ConnectionRefused）", std::nullopt, "连不上服务器"},
      {"无法连接云端（ConnectionReset）", std::nullopt, "连不上服务器"},
      {"无法连接云端（HostUnreachable）", std::nullopt, "连不上服务器"},
      {"无法连接云端（HostNotFound）", std::nullopt, "找不到这个服务器（地址里的主机名查不到）"},
      {"无法连接云端（Timeout）", std::nullopt, "服务器没有回应"},
      {"无法连接云端（CertificateError）", std::nullopt, "服务器的安全证书有问题"},
      {"无法连接云端（InvalidUrl）", std::nullopt, "服务器地址的格式不对"},
      {"无法连接云端（SomethingNew）", std::nullopt, "网络出错，连不上服务器"},
      {"something else entirely", std::nullopt, "网络出错，连不上服务器"},
      {"404 Not Found", 404, "服务器上找不到采集服务"},
      {"500 Internal Server Error", 500, "服务器出错了"},
      {"502 Bad Gateway", 502, "服务器出错了"},
      {"503 maintenance", 503, "服务器暂时不能用"},
      {"429 Too Many Requests", 429, "服务器太忙，要求稍后再试"},
      // The cloud's own explanation, when it wrote one for people.
      {"429 云端要求 30 秒后再试", 429, "云端要求 30 秒后再试"},
      {"404 没有这个运行", 404, "没有这个运行"},
      {"503 维护中", 503, "维护中"},
      {"422 Unprocessable Entity", 422, "服务器没有接受这次请求"},
      {"302 Found", 302, "服务器把请求转到了别处"},
  };
  for (const auto& c : cases) {
    const std::string words = cloud_failure_words(c.message, c.status);
    EXPECT_EQ(words, c.words) << c.message;
    EXPECT_FALSE(has_latin_word(words)) << c.message;
  }
}

TEST(TaskFailureSentence, NamesThePhoneAndWhatToDoNeverACommandLine) {
  const std::string command =
      "命令执行失败: /opt/qox/bin/qox-phone-sim -s R58M40 shell monkey -p com.shizhuang.duapp 1\n";
  const struct {
    std::string error;
    const char* sentence;
  } cases[] = {
      {"采集失败（重试 3 次）：" + command + "adb: device 'R58M40' not found",
       "手机 Mi 13 断开了：把 USB 线插好，节点会自动接着采集"},
      {command + "error: device offline", "手机 Mi 13 断开了：把 USB 线插好，节点会自动接着采集"},
      {command + "adb: no devices/emulators found", "手机 Mi 13 断开了：把 USB 线插好，节点会自动接着采集"},
      {command + "error: closed", "手机 Mi 13 断开了：把 USB 线插好，节点会自动接着采集"},
      {command + "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set",
       "手机 Mi 13 没有允许这台电脑调试：在手机上点「允许 USB 调试」，节点会自动接着采集"},
      {command + "Timed out after 30s", "手机 Mi 13 没有及时回应：重新插一下 USB 线，节点会接着做下一个任务"},
      {command + "Error: java.lang.SecurityException",
       "手机 Mi 13 没能照指令操作，节点会接着做下一个任务；一直这样就重新插一下手机"},
      {"采集失败（重试 3 次）：页面要求登录，需要在手机上登录目标 App 后重试",
       "手机 Mi 13：页面要求登录，需要在手机上登录目标 App 后重试"},
      {"没有读到价格：详情页没有主价\n第二行", "手机 Mi 13：没有读到价格：详情页没有主价"},
      {"basic_string::_M_create", "手机 Mi 13 上的采集没有成功，节点会接着做下一个任务"},
      {"", "手机 Mi 13 上的采集没有成功（原因不明）"},
  };
  for (const auto& c : cases) {
    const std::string sentence = task_failure_sentence(c.error, "Mi 13");
    EXPECT_EQ(sentence, c.sentence) << c.error;
    EXPECT_EQ(sentence.find("qox-phone-sim"), std::string::npos) << c.error;
  }
}

}  // namespace
}  // namespace qox
