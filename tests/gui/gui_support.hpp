#pragma once
// Helpers of the desktop-client tests: the private keyring session they run in, the real
// secret-tool to look at the keyring from outside, and a stand-in store for failure paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/gui/credential_store.hpp"
#include "agent/support/process.hpp"

namespace qox::testing {

// True inside tests/gui/keyring_session.sh (CTest runs these tests through it).
inline bool in_keyring_session() { return std::getenv("QOX_TEST_KEYRING_SESSION") != nullptr; }

#define QOX_REQUIRE_KEYRING()                \
  if (!::qox::testing::in_keyring_session()) \
  GTEST_SKIP() << "needs the private keyring session: run through tests/gui/keyring_session.sh"

// A test that runs against the real keyring: skipped outside the session, and starting and
// ending with no token entry.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QOX_REQUIRE_KEYRING();
    gui::system_credential_store()->remove();
  }
  void TearDown() override {
    if (in_keyring_session()) gui::system_credential_store()->remove();
  }
};

// `secret-tool lookup service quillmere-orvex-agent username node-token`: the secret, or nothing.
inline std::optional<std::string> secret_tool_lookup() {
  auto result = support::run_process(
      {"secret-tool", "lookup", "service", gui::CREDENTIAL_SERVICE, "username", gui::CREDENTIAL_ACCOUNT},
      {.timeout_seconds = 30});
  if (result.exit_code != 0) return std::nullopt;
  return result.out;
}

// Stores `secret` for the pair with secret-tool, as another keyring tool would.
inline void secret_tool_store(const std::string& secret) {
  auto result = support::run_process({"sh", "-c",
                                      "printf %s \"$1\" | secret-tool store --label=other-tool service "
                                      "quillmere-orvex-agent username node-token",
                                      "sh", secret},
                                     {.timeout_seconds = 30});
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A credential store in memory that can be told to fail.
class StandInStore final : public gui::CredentialStore {
 public:
  enum class Mode { works, unreachable, refuses_writes };
  Mode mode = Mode::works;
  std::optional<std::string> secret;
  int gets = 0;

  std::optional<std::string> get() override {
    ++gets;
    if (mode == Mode::unreachable) throw gui::StorageError("无法读取系统钥匙串：没有正在运行的钥匙串服务");
    return secret;
  }
  void set(const std::string& value) override {
    if (mode == Mode::unreachable)
      throw gui::StorageError("无法把令牌存进系统钥匙串：没有正在运行的钥匙串服务");
    if (mode == Mode::refuses_writes)
      throw gui::StorageError("无法把令牌存进系统钥匙串：钥匙串拒绝了这次操作");
    secret = value;
  }
  void remove() override {
    if (mode != Mode::works) throw gui::StorageError("无法从系统钥匙串删除令牌：钥匙串拒绝了这次操作");
    secret.reset();
  }
};

}  // namespace qox::testing
