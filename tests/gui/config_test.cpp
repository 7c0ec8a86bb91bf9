// The client configuration against the real Secret Service of the private keyring session
// (tests/gui/keyring_session.sh), and against a stand-in store for the failure paths.
#include "agent/gui/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/support/files.hpp"
#include "e2e/e2e_support.hpp"
#include "gui/gui_support.hpp"
#include "test_support.hpp"

namespace qox::gui {
namespace {

using testing::StandInStore;

// Masks st_mode down to the nine permission bits, so the result compares directly with octal
// values such as 0600; a regular file's 0100000 type bit is dropped.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class ConfigTest : public testing::KeyringTest {
 protected:
  // Puts raw bytes at the config path without going through ClientConfig, so a test can plant
  // content that save would not produce.
  void write_config(const std::string& bytes) { support::write_file(config_.config_path(), bytes); }
  std::string config_bytes() const { return support::read_file(config_.config_path()); }

  testing::TempDir dir_;
  std::shared_ptr<CredentialStore> store_ = system_credential_store();
  // Built from dir_ and store_, so it must stay declared after both. The data folder is not
  // created here; tests that plant a file create it first.
  ClientConfig config_{dir_.path() / "data", store_};
};

TEST_F(ConfigTest, NothingSavedLoadsAnEmptyRecord) {
  const ConfigRecord record = config_.load();
  EXPECT_FALSE(record.token);
  EXPECT_FALSE(record.server);
  EXPECT_EQ(config_.config_path(), dir_.path() / "data" / "client.json");
}

TEST_F(ConfigTest, UnusableFilesGiveNoOverrideAndNoFailure) {
  // Each row breaks at a different layer: valid JSON that is not an object, a missing closing
  // brace, a bad byte inside a string, values of the wrong type, and no content at all.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"array", R"(["https://a.example"])"},
      {"string", R"("https://a.example")"},
      {"number", "42"},
      {"not JSON", R"({"server": "https://a.example")"},
      {"invalid UTF-8", "{\"server\": \"https://a\xff.example\"}"},
      {"server not text", R"({"server": 5, "token": ["qoxn_x"]})"},
      {"empty file", ""},
  };
  std::filesystem::create_directories(config_.config_path().parent_path());
  for (const auto& c : cases) {
    write_config(c.bytes);
    const ConfigRecord record = config_.load();
    EXPECT_FALSE(record.server) << c.name;
    EXPECT_FALSE(record.token) << c.name;
  }
  // Unknown keys are ignored.
  write_config(R"({"server": "https://a.example", "theme": "dark"})");
  // The same config_ object loaded every broken file above, so finding this server also shows that
  // load rereads the file each time; only the store's answer is remembered.
  EXPECT_EQ(config_.load().server, "https://a.example");
}

// The window reads the file on every state poll: a FIFO, a device or a huge file in its place is
// no file, and never blocks the poll nor fills the memory.
TEST_F(ConfigTest, AFileThatIsNoFileOrTooLargeIsNotRead) {
  const std::filesystem::path path = config_.config_path();
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  testing::ends_within(10, "loading with a FIFO as client.json",
                       [&] { EXPECT_FALSE(config_.load().server); });
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  testing::ends_within(10, "loading with /dev/zero as client.json",
                       [&] { EXPECT_FALSE(config_.load().server); });
  std::filesystem::remove(path);
  write_config(R"({"server": "https://a.example"})");
  std::filesystem::resize_file(path, MAX_CONFIG_BYTES + 1);
  EXPECT_FALSE(config_.load().server);
}

TEST_F(ConfigTest, EarlierReleaseFileIsReadThenConvertedBySave) {
  std::filesystem::create_directories(config_.config_path().parent_path());
  write_config(R"({"token": "qoxn_old", "server": "https://a.example"})");
  ConfigRecord record = config_.load();
  EXPECT_EQ(record.token, "qoxn_old");
  EXPECT_EQ(record.server, "https://a.example");

  // Saving the loaded values back moves the token into the keyring and rewrites the file with the
  // server alone. The exact bytes below pin a two-space indent and no trailing newline.
  config_.save(*record.token, record.server);
  EXPECT_EQ(config_bytes(), "{\n  \"server\": \"https://a.example\"\n}");
  EXPECT_EQ(testing::secret_tool_lookup(), "qoxn_old");
  // load_fresh asks the keyring again, so this token cannot come from what save remembered, and
  // the file no longer holds one.
  record = config_.load_fresh();
  EXPECT_EQ(record.token, "qoxn_old");
  EXPECT_EQ(record.server, "https://a.example");
}

TEST_F(ConfigTest, SaveWritesTheExactFileOwnerOnly) {
  const struct {
    std::optional<std::string> server;
    std::string file;
  } cases[] = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"https://价格.example/api", "{\n  \"server\": \"https://价格.example/api\"\n}"},
  };
  for (const auto& c : cases) {
    // A file that someone made readable to others is narrowed again.
    std::filesystem::create_directories(config_.config_path().parent_path());
    write_config("{}");
    ::chmod(config_.config_path().c_str(), 0644);
    config_.save("qoxn_token", c.server);
    EXPECT_EQ(config_bytes(), c.file) << c.file;
    EXPECT_EQ(mode_of(config_.config_path()), 0600u) << c.file;
    // An empty server has to read back as no override, so for the "" row the expected value is
    // nullopt rather than an empty string.
    EXPECT_EQ(config_.load().server, c.server && !c.server->empty() ? c.server : std::nullopt);
  }
  // With the file gone, save has to create it, so the owner-only mode is checked for a new file as
  // well as for a replaced one.
  std::filesystem::remove(config_.config_path());
  config_.save("qoxn_token");
  EXPECT_EQ(mode_of(config_.config_path()), 0600u);
  EXPECT_EQ(testing::secret_tool_lookup(), "qoxn_token");
}

TEST_F(ConfigTest, ClearRemovesTokenAndServerAndToleratesNothingSaved) {
  config_.clear();  // nothing saved: fine
  config_.save("qoxn_token", "https://a.example");
  std::filesystem::create_directories(config_.config_path().parent_path());
  // Puts the earlier format back on top of the saved state, so clear meets a token in the keyring
  // and another in the file. Leaving either behind would let the next load find it.
  write_config(R"({"token": "qoxn_old", "server": "https://a.example"})");
  config_.clear();
  EXPECT_FALSE(std::filesystem::exists(config_.config_path()));
  EXPECT_FALSE(testing::secret_tool_lookup());
  const ConfigRecord record = config_.load_fresh();
  EXPECT_FALSE(record.token);
  EXPECT_FALSE(record.server);
}

TEST_F(ConfigTest, EntryStoredByAnotherToolIsFound) {
  testing::secret_tool_store("qoxn_from_tool");
  // This is the first load of this object, so nothing is remembered yet and the store is really
  // asked.
  EXPECT_EQ(config_.load().token, "qoxn_from_tool");
}

TEST_F(ConfigTest, LoadRemembersTheStoreAnswerUntilSavedClearedOrAskedAfresh) {
  config_.save("qoxn_first");
  testing::secret_tool_store("qoxn_changed_outside");
  // save left its own token remembered, so the outside change stays unseen here. load_fresh then
  // fetches it and replaces the remembered value, which the last plain load returns.
  EXPECT_EQ(config_.load().token, "qoxn_first");
  EXPECT_EQ(config_.load_fresh().token, "qoxn_changed_outside");
  EXPECT_EQ(config_.load().token, "qoxn_changed_outside");
}

TEST(ConfigStandIn, StateReadsAskTheStoreOnce) {
  testing::TempDir dir;
  auto store = std::make_shared<StandInStore>();
  ClientConfig config(dir.path(), store);
  // The first load asks the store and the other four reuse its answer, so gets stays at 1;
  // load_fresh below raises it to 2.
  for (int i = 0; i < 5; ++i) config.load();
  EXPECT_EQ(store->gets, 1);
  config.load_fresh();
  EXPECT_EQ(store->gets, 2);
}

TEST(ConfigStandIn, StoreFailuresKeepTheFileAndReachTheCaller) {
  for (auto mode : {StandInStore::Mode::unreachable, StandInStore::Mode::refuses_writes}) {
    testing::TempDir dir;
    auto store = std::make_shared<StandInStore>();
    store->mode = mode;
    ClientConfig config(dir.path(), store);
    const std::string old = R"({"token": "qoxn_old", "server": "https://a.example"})";
    support::write_file(config.config_path(), old);
    // An unreadable store counts as no entry: the earlier release's token is used.
    EXPECT_EQ(config.load().token, "qoxn_old");
    // The store has to accept the new token before the file is touched. If the file were rewritten
    // first, a refused write would lose the old token, whose only copy is in that file.
    EXPECT_THROW(config.save("qoxn_new", "https://b.example"), StorageError);
    EXPECT_EQ(support::read_file(config.config_path()), old);
    EXPECT_THROW(config.clear(), StorageError);
  }
}

TEST(ConfigStandIn, UnwritableFileIsAStorageError) {
  testing::TempDir dir;
  auto store = std::make_shared<StandInStore>();
  ClientConfig config(dir.path(), store);
  // A folder blocks the write even when the tests run as root, whom permission bits would not
  // stop.
  std::filesystem::create_directories(config.config_path());  // a folder where the file belongs
  try {
    config.save("qoxn_token");
    FAIL() << "save succeeded";
  } catch (const StorageError& e) {
    // The message must contain the path, so that the user can tell which file could not be
    // written.
    EXPECT_NE(std::string(e.what()).find(config.config_path().string()), std::string::npos) << e.what();
  }
}

// Run in a child process whose session bus does not exist (the bus connection is made once per
// process, so this cannot share a process with the keyring tests).
TEST(SecretServiceUnreachableHelper, Run) {
  // An ordinary run of the whole program skips this test; SecretServiceUnreachable below sets the
  // variable when it starts the child.
  if (!std::getenv("QOX_TEST_NO_BUS")) GTEST_SKIP() << "helper of SecretServiceUnreachable";
  testing::TempDir dir;
  ClientConfig config(dir.path(), system_credential_store());
  EXPECT_FALSE(config.load().token);
  try {
    config.save("qoxn_token");
    FAIL() << "save succeeded without a keyring";
  } catch (const StorageError& e) {
    // Goes to standard output, where the parent test searches for it.
    std::printf("message: %s\n", e.what());
  }
  EXPECT_FALSE(std::filesystem::exists(config.config_path()));
}

TEST(SecretServiceUnreachable, SaveNamesTheCauseAndLoadFindsNothing) {
  testing::TempDir dir;
  std::error_code ec;
  // On Linux this link names the running executable, so the child is this same test program,
  // filtered down to the helper.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  testing::Child child({self.string(), "--gtest_filter=SecretServiceUnreachableHelper.Run"},
                       {{"QOX_TEST_NO_BUS", "1"},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                        {"DISPLAY", std::nullopt}},
                       dir.path() / "out", dir.path() / "err");
  ASSERT_EQ(child.wait(60), 0) << child.out() << child.err();
  // A skipped helper also exits with 0, so the message is what proves that it really ran and that
  // save failed for the expected reason.
  EXPECT_NE(child.out().find("message: 无法把令牌存进系统钥匙串：没有正在运行的钥匙串服务"),
            std::string::npos)
      << child.out();
}

}  // namespace
}  // namespace qox::gui
