// The script bridge that every web view uses: message reading, calls on worker threads, overlap,
// failures as messages, and calls after the window closed.
#include "agent/gui/script_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qox::gui {
namespace {

using namespace std::chrono_literals;

// Answers as they arrive, with the thread each came on.
class Answers {
 public:
  // The callback holds a bare pointer to this object. The tests declare their Answers after the
  // bridge, so it is destroyed first; each test therefore waits for every answer it asked for
  // before it ends. Answer and thread id are added under one lock, so equal positions in the two
  // lists belong together.
  ScriptBridge::Done done() {
    return [this](BridgeAnswer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // Waits (bounded, so a broken bridge fails the test instead of hanging it) for `n` answers.
  std::vector<BridgeAnswer> wait(std::size_t n) {
    // `n` is the total since the start, not the number of new answers: after wait(1), the next
    // call needs wait(2). The result is a copy of all answers so far, in order of arrival. A
    // timeout fails the test but still returns the shorter list.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return answers_.size() >= n; })) << "only " << answers_.size();
    return answers_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<BridgeAnswer> answers_;
  std::vector<std::thread::id> threads_;
};

// A one-shot gate that a call can wait on (bounded) until another call opens it.
class Gate {
 public:
  // The gate never closes again, so a wait that begins after open() returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // False means that 30 seconds passed without open(); handlers put this result into their answer,
  // so a timeout shows up in the compared text.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// `message` is the raw text handed to the bridge and `error` the exact answer expected. `name`
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct BadMessage {
  const char* name;
  std::string message;
  std::string error;
};

class BridgeBadMessage : public ::testing::TestWithParam<BadMessage> {};

TEST_P(BridgeBadMessage, IsAnsweredWithItsErrorAndNeverReachesTheHandler) {
  bool called = false;
  ScriptBridge bridge([&](const std::string&, const Json&) {
    called = true;
    return Json();
  });
  Answers answers;
  bridge.call(GetParam().message, answers.done());
  auto got = answers.wait(1);
  // A timeout in wait() does not stop the test, so the size is asserted before got[0] is read.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].error, GetParam().error);
  EXPECT_FALSE(called);
}

// The first three fail as a whole: empty text, a bare word that is not JSON, and valid JSON that
// is an array. The others are objects with a bad field; a method of the wrong type, the number 7,
// gets the same error as an absent one.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeBadMessage,
    ::testing::Values(BadMessage{"empty", "", "调用格式不对：不是 JSON 对象"},
                      BadMessage{"not_json", "get_state", "调用格式不对：不是 JSON 对象"},
                      BadMessage{"array", R"(["get_state"])", "调用格式不对：不是 JSON 对象"},
                      BadMessage{"no_method", R"({"args": []})", "调用格式不对：缺少方法名"},
                      BadMessage{"method_not_text", R"({"method": 7})", "调用格式不对：缺少方法名"},
                      BadMessage{"args_object", R"({"method": "connect", "args": {"token": "x"}})",
                                 "调用格式不对：参数不是数组"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first answer is awaited before the second call is made, since calls may overlap and their
// answers could otherwise arrive in either order. Once both answers are in, both handler runs have
// returned, so `seen` and `handler_threads` are read without the mutex.
TEST(ScriptBridge, RunsTheHandlerOffTheCallersThreadAndAnswersJsonText) {
  std::vector<std::pair<std::string, Json>> seen;
  std::vector<std::thread::id> handler_threads;
  std::mutex mutex;
  ScriptBridge bridge([&](const std::string& method, const Json& args) {
    std::lock_guard lock(mutex);
    seen.emplace_back(method, args);
    handler_threads.push_back(std::this_thread::get_id());
    if (method == "get_state") return Json{{"connection", "idle"}, {"devices", Json::array()}};
    return Json();
  });
  Answers answers;
  bridge.call(R"({"method": "get_state"})", answers.done());
  auto got = answers.wait(1);
  bridge.call(R"({"method": "connect", "args": ["qoxn_abc", ""]})", answers.done());
  got = answers.wait(2);

  ASSERT_TRUE(got[0].ok) << got[0].error;
  EXPECT_EQ(got[0].json, R"({"connection":"idle","devices":[]})");
  ASSERT_TRUE(got[1].ok);
  EXPECT_EQ(got[1].json, "null") << "a method without a result answers null";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, Json::array()) << "absent arguments are an empty list";
  EXPECT_EQ(seen[1].second, (Json::array({"qoxn_abc", ""})));
  for (auto id : handler_threads) EXPECT_NE(id, std::this_thread::get_id());
  for (auto id : answers.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

// Waiting after each call ties got[0], got[1] and got[2] to connect, odd and text. The thrown 42
// is not a std::exception and carries no message, so a fixed text stands in. In the last case each
// of the two invalid bytes becomes one U+FFFD, three bytes in UTF-8, and the rest of the text is
// kept.
TEST(ScriptBridge, FailuresAnswerWithTheirMessage) {
  ScriptBridge bridge([](const std::string& method, const Json&) -> Json {
    if (method == "connect") throw std::runtime_error("无法保存令牌：钥匙串没有运行");
    if (method == "odd") throw 42;
    return "\xff\xfe bad bytes";
  });
  Answers answers;
  bridge.call(R"({"method": "connect"})", answers.done());
  answers.wait(1);
  bridge.call(R"({"method": "odd"})", answers.done());
  answers.wait(2);
  bridge.call(R"({"method": "text"})", answers.done());
  auto got = answers.wait(3);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].error, "无法保存令牌：钥匙串没有运行");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].error, "调用失败：未知错误");
  ASSERT_TRUE(got[2].ok) << "text that is not UTF-8 is answered with replacement characters";
  EXPECT_EQ(Json::parse(got[2].json).get<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD bad bytes");
}

// enable_ime blocks on the gate, so the first three answers can only be the polls. A bridge that
// ran one call at a time would be stuck behind the gate, and wait(3) would time out.
TEST(ScriptBridge, CallsOverlapSoASlowCallNeverHoldsUpThePolls) {
  Gate gate;
  ScriptBridge bridge([&](const std::string& method, const Json&) -> Json {
    if (method == "enable_ime") return gate.wait() ? "done" : "gate never opened";
    return "state";
  });
  Answers answers;
  bridge.call(R"({"method": "enable_ime", "args": ["SERIAL"]})", answers.done());
  for (int i = 0; i < 3; ++i) bridge.call(R"({"method": "get_state"})", answers.done());
  auto got = answers.wait(3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got[i].json, R"("state")") << "poll " << i << " answered while the slow call runs";
  // Opened only after the polls are checked; from here the slow call can finish, and it arrives as
  // the fourth answer.
  gate.open();
  got = answers.wait(4);
  EXPECT_EQ(got[3].json, R"("done")");
}

TEST(ScriptBridge, AfterCloseCallsAreRefusedAndRunningOnesStillAnswer) {
  // Declared before the bridge so that it outlives it: the handler may still be waiting on the
  // gate while the bridge exists.
  Gate gate;
  ScriptBridge bridge([&](const std::string&, const Json&) -> Json { return gate.wait(); });
  Answers answers;
  bridge.call(R"({"method": "slow"})", answers.done());
  bridge.close(0);  // does not wait for the slow call
  bridge.call(R"({"method": "late"})", answers.done());
  // The slow call is still held at the gate, so the first answer to arrive must be the refusal of
  // the late one.
  auto got = answers.wait(1);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].error, "窗口已经关闭");
  gate.open();
  got = answers.wait(2);
  EXPECT_TRUE(got[1].ok);
  // The handler's result is what gate.wait() returned, so "true" also shows that the call ended
  // through the gate and not by its timeout.
  EXPECT_EQ(got[1].json, "true");
}

}  // namespace
}  // namespace qox::gui
