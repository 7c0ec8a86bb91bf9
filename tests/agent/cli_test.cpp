// The `qox-agent` program as a process: its messages and exit statuses, and a stop by signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/scraper/app_tables.hpp"
#include "agent/support/files.hpp"
#include "agent/support/json.hpp"
#include "agent/support/process.hpp"
#include "fake_cloud.hpp"
#include "qox/build_config.hpp"
#include "test_support.hpp"

// Declared at global scope because inside namespace qox it would name a different variable than
// the C library's. Passing it to posix_spawn is what hands the ScopedEnv settings to the child.
extern char** environ;

namespace qox {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Runs the program to its end and captures both streams. The arguments are taken by value because
// the program's path is put in front of them, and callers reuse their own lists in later messages.
support::ProcessResult agent(std::vector<std::string> args, int timeout_seconds = 60) {
  args.insert(args.begin(), testing::bin("qox-agent").string());
  support::ProcessOptions options;
  options.timeout_seconds = timeout_seconds;
  return support::run_process(args, options);
}

// A clean environment for the command line: nothing configured, no adb to be found.
class CommandLine : public ::testing::Test {
 protected:
  // Must stay the first member: HOME and PATH below are set from its path, and members are
  // initialised in the order of their declaration.
  TempDir home;
  // Null stands for a variable that is not set, which the tests keep apart from one set to an
  // empty string.
  ScopedEnv token{"QOX_AGENT_TOKEN", nullptr};
  ScopedEnv server{"QOX_SERVER", nullptr};
  ScopedEnv default_server{"QOX_DEFAULT_SERVER", nullptr};
  ScopedEnv adb{"ADB_PATH", nullptr};
  ScopedEnv ime{"ADB_KEYBOARD_IME", nullptr};
  ScopedEnv level{"LOG_LEVEL", nullptr};
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv xdg{"XDG_DATA_HOME", nullptr};
  ScopedEnv path{"PATH", home.path().c_str()};
};

TEST_F(CommandLine, VersionPrintsOnlyTheVersion) {
  auto r = agent({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(build::AGENT_VERSION) + "\n");
  EXPECT_EQ(r.err, "");
  // The build's version comes from project() in CMakeLists.txt; one left out there would be empty.
  EXPECT_TRUE(std::regex_match(build::AGENT_VERSION, std::regex(R"(\d+\.\d+\.\d+)"))) << build::AGENT_VERSION;
}

TEST_F(CommandLine, HelpShowsDescriptionAndOptions) {
  auto r = agent({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"Quillmere Orvex 采集节点", "--server", "云端地址，默认连官方服务器；私有部署才需要填", "--token",
        "节点令牌", "--adb", "adb 可执行文件路径", "--data-dir", "本地数据目录", "--ime",
        "ADBKeyboard 输入法 id，中文搜索词依赖它", "--insecure", "跳过 TLS 校验（仅自签证书时用）",
        "--version"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  // The token's default must never be shown.
  ScopedEnv secret("QOX_AGENT_TOKEN", "s3cret-token");
  EXPECT_EQ(agent({"-h"}).out.find("s3cret-token"), std::string::npos);
}

TEST_F(CommandLine, MalformedCommandLinesExitWithTwoAndAUsageLine) {
  // An unknown option, an option without its value, a stray word, and a complete option followed
  // by one lacking its value.
  const std::vector<std::vector<std::string>> cases{
      {"--bogus"}, {"--token"}, {"stray"}, {"--server", "x", "--data-dir"}};
  for (const auto& args : cases) {
    auto r = agent(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    // rfind with position 0 can match only at the very start, so this is a "starts with" check. It
    // matters because a token refused by the cloud also exits with 2; the usage line is what tells
    // the two apart.
    EXPECT_EQ(r.err.rfind("usage: qox-agent ", 0), 0u) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST_F(CommandLine, MissingTokenNamesTheEffectiveServer) {
  // The cases pin the order --server, QOX_SERVER, QOX_DEFAULT_SERVER, built-in address. An empty
  // value counts as absent at each step where one is given: with QOX_SERVER empty and the default
  // set to private.example, the private address is named. An empty --token likewise counts as no
  // token.
  struct Case {
    const char* server_env;
    const char* default_env;
    std::vector<std::string> args;
    std::string server;
  } cases[] = {
      {nullptr, nullptr, {}, "https://orvex.example/api"},
      {"", "", {}, "https://orvex.example/api"},  // empty values fall back
      {"", "https://private.example/api", {}, "https://private.example/api"},
      {"https://env.example/api", "https://private.example/api", {}, "https://env.example/api"},
      {"https://env.example/api",
       nullptr,
       {"--server", "https://flag.example/api", "--token", ""},
       "https://flag.example/api"},
  };
  for (const auto& c : cases) {
    // Set inside the loop, so that one case's addresses are gone before the next case sets its
    // own.
    ScopedEnv s("QOX_SERVER", c.server_env);
    ScopedEnv d("QOX_DEFAULT_SERVER", c.default_env);
    auto r = agent(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.server;
    EXPECT_EQ(
        r.err,
        "需要 --token（或环境变量 QOX_AGENT_TOKEN）。\n令牌在管理后台的「采集节点」页签发。\n服务器默认是 " +
            c.server + "，私有部署用 --server 覆盖。\n")
        << c.server;
  }
}

TEST_F(CommandLine, UnusableTokensAreRefusedAtStart) {
  // 600 characters exceed the limit of 512 that the message names. The other token holds a CR LF,
  // which in an HTTP header would end the line and begin a new header.
  const struct {
    std::string token;
    std::string error;
  } cases[] = {
      {"tok\r\nX-Injected: 1", "令牌里有换行、制表符等控制字符，请重新复制令牌\n"},
      {std::string(600, 't'), "令牌太长（超过 512 个字符），请只粘贴令牌本身\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv t("QOX_AGENT_TOKEN", c.token.c_str());
    // The adb path does not exist, yet standard error has to be exactly the token's message: the
    // token is judged first, and nothing about adb may come with it.
    auto r = agent({"--adb", "/nonexistent/adb"});
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(CommandLine, MissingAdbExitsWithOne) {
  // The fixture's PATH cannot hide an adb installed in one of these places, where the expected
  // message would not appear.
  for (const char* fallback : {"/usr/bin/adb", "/usr/local/bin/adb"})
    if (std::filesystem::exists(fallback)) GTEST_SKIP() << fallback << " exists on this machine";
  // Without a token the start would already end at the token message, also with status 1.
  ScopedEnv t("QOX_AGENT_TOKEN", "tok");
  auto r = agent({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "未找到 adb。请安装 Android Platform Tools，或用 --adb 指定路径。\n"
            "  macOS:   brew install --cask android-platform-tools\n"
            "  Windows: 下载 platform-tools 解压后用 --adb 指向 adb.exe\n"
            "  Linux（Debian/Ubuntu）：sudo apt install adb\n");
}

TEST_F(CommandLine, UnknownLogLevelExitsWithOne) {
  // Lower-case debug is refused, and so is an empty value, unlike the server variables, where
  // empty means not set. The fixture leaves LOG_LEVEL unset, which is accepted.
  for (const char* value : {"nonsense", "debug", ""}) {
    ScopedEnv l("LOG_LEVEL", value);
    auto r = agent({"--token", "tok"});
    EXPECT_EQ(r.exit_code, 1) << value;
    EXPECT_NE(r.err.find("LOG_LEVEL 无效"), std::string::npos) << value << r.err;
  }
}

// Starts the agent in the background with standard error going to a file.
pid_t spawn_agent(const std::vector<std::string>& args, const std::filesystem::path& err_file) {
  std::vector<std::string> argv{testing::bin("qox-agent").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers refer to the buffers of the strings in argv, so argv must not change once they
  // are taken. posix_spawn finds the end of the list by the null pointer added after them.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error goes to a file rather than a pipe, so a test can read it while the node is
  // still running and the node never blocks on a full pipe.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and leaves pid unspecified on failure. Callers must check
  // for a positive pid before they signal it: kill with -1 would reach every process this user may
  // signal.
  return rc == 0 ? pid : -1;
}

// A file that does not exist yet reads as an empty string, which lets a caller poll for text
// before the child has written anything.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(CommandLine, SigtermStopsTheNodeWithZero) {
  testing::FakeCloud cloud;
  auto adb = testing::write_fake_adb(home.path(), "List of devices attached\n\n");
  auto err = home.path() / "stderr.txt";
  pid_t pid = spawn_agent({"--server", cloud.url(), "--token", "tok", "--adb", adb.string(), "--data-dir",
                           (home.path() / "data").string()},
                          err);
  ASSERT_GT(pid, 0);
  // By the first heartbeat the signal handlers are in place.
  ASSERT_TRUE(cloud.wait_for("heartbeat", 1, 30));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM's default action would end the process by the signal and make this false; a normal
  // exit shows that the node handled it.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto text = read_text(err);
  // The start-up line is checked in two pieces because the platform details between them depend on
  // the machine.
  EXPECT_NE(text.find("INFO  [qox.agent] 节点启动 v" + std::string(build::AGENT_VERSION) + " | 平台 Linux "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" | adb " + adb.string() + " | 数据目录 " + (home.path() / "data").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO  [qox.agent] 节点已退出"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok\n"), std::string::npos);
}

TEST_F(CommandLine, RejectedTokenEndsWithTwo) {
  testing::FakeCloud cloud;
  // Each heartbeat is answered 401, and the node has to give up by itself: nothing signals it, and
  // agent() waits at most 60 seconds.
  cloud.set_default("heartbeat", testing::json_reply({{"detail", "令牌无效"}}, 401));
  auto adb = testing::write_fake_adb(home.path(), "");
  auto r = agent({"--server", cloud.url(), "--token", "tok", "--adb", adb.string(), "--data-dir",
                  (home.path() / "data").string()});
  EXPECT_EQ(r.exit_code, 2);
  // An unattended node says why it gave up.
  EXPECT_NE(r.err.find("ERROR [qox.runner] 节点被拒绝：令牌无效"), std::string::npos) << r.err;
  // The refusal is logged twice, by the runner when it happens and by the program with the exit
  // status it leads to; both carry the detail text of the cloud's answer.
  EXPECT_NE(r.err.find("ERROR [qox.agent] 退出码 2：令牌被拒绝（令牌无效）"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("节点已退出"), std::string::npos) << r.err;
}

// The unattended unit's way to pass the token: a file only its owner can read. The token in it
// (trimmed, after an editor's byte-order mark) is the one sent, over QOX_AGENT_TOKEN; a file others
// may read, none, or one that holds more than a token of the service's form stops the start with
// what is wrong, before the cloud ever sees the bytes.
TEST_F(CommandLine, TokenFileIsUsedOnlyWhenPrivateAndATokenAlone) {
  testing::FakeCloud cloud;
  // The cloud refuses every token so that accepted files end the program too: status 2 means the
  // token was read and sent, status 1 that the file was refused before anything was sent.
  cloud.set_default("heartbeat", testing::json_reply({{"detail", "令牌无效"}}, 401));
  auto adb = testing::write_fake_adb(home.path(), "");
  const auto file = home.path() / "token";
  const std::string token = std::string(build::NODE_TOKEN_PREFIX) + "file-token";
  // A competing token, so that a file's token arriving at the cloud proves that the file wins.
  ScopedEnv env_token("QOX_AGENT_TOKEN", "from-env");
  // Mode 0600. Adding group_read makes the 0640 named in the expected message, and owner_read with
  // others_write makes 0402: write access for others is refused just as read access is.
  const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file at all
    std::filesystem::perms mode;
    int exit_code;
    std::string err;  // a part of standard error
  } cases[] = {
      {"private", "  " + token + "\n", owner_only, 2, "节点被拒绝"},
      {"owner read only", token, std::filesystem::perms::owner_read, 2, "节点被拒绝"},
      {"an editor's byte-order mark", "\xEF\xBB\xBF" + token + "\r\n", owner_only, 2, "节点被拒绝"},
      {"group readable", token, owner_only | std::filesystem::perms::group_read, 1,
       "令牌文件不能用：" + file.string() + " 的权限是 0640，同组或其他用户也能访问；请执行 chmod 600 "},
      {"others writable", token, std::filesystem::perms::owner_read | std::filesystem::perms::others_write, 1,
       " 的权限是 0402"},
      {"empty", "\n", std::filesystem::perms::owner_read, 1, "令牌文件不能用：" + file.string() + " 是空的"},
      {"only a byte-order mark", "\xEF\xBB\xBF\n", owner_only, 1, " 是空的"},
      {"an environment file's line", "QOX_AGENT_TOKEN=" + token + "\n", owner_only, 1,
       "令牌文件不能用：" + file.string() + " 里应该只有令牌本身（以 " + build::NODE_TOKEN_PREFIX +
           " 开头），令牌前面多了“QOX_AGENT_TOKEN=”，请删掉"},
      {"not a token of the service", "abc123\n", owner_only, 1,
       file.string() + " 里的令牌格式不对，应该以 " + build::NODE_TOKEN_PREFIX + " 开头"},
      {"saved as UTF-16", std::string("\xFF\xFE", 2) + "q\0o\0", owner_only, 1,
       file.string() + " 不是 UTF-8 文本（可能存成了 UTF-16），请存成 UTF-8"},
      {"two lines", token + "\n# the node's token\n", owner_only, 1, "令牌里有换行、制表符等控制字符"},
      {"missing", std::nullopt, std::filesystem::perms::none, 1,
       "令牌文件不能用：" + file.string() + "：找不到这个文件"},
  };
  for (const auto& c : cases) {
    // The previous round may have left the file read-only, and the "missing" case needs it gone.
    std::filesystem::remove(file);
    if (c.text) {
      support::write_file(file, *c.text);
      // Set after writing, because the mode a new file gets depends on the umask, while this call
      // sets exactly the bits given.
      std::filesystem::permissions(file, c.mode);
    }
    // One cloud serves all the rounds, so a heartbeat of this round shows only as growth over this
    // count.
    const std::size_t sent = cloud.requests("heartbeat").size();
    auto r = agent({"--server", cloud.url(), "--token-file", file.string(), "--adb", adb.string(),
                    "--data-dir", (home.path() / "data").string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
    const auto heartbeats = cloud.requests("heartbeat");
    if (c.exit_code == 2) {
      ASSERT_GT(heartbeats.size(), sent) << c.what;
      // The bare token is expected although the file had blanks, a byte-order mark or CR LF around
      // it.
      EXPECT_EQ(heartbeats.back().token, token) << c.what;
    } else {
      EXPECT_EQ(heartbeats.size(), sent) << c.what << ": nothing may start with an unusable token file";
    }
    // Only the part after the prefix is searched for, since some of the messages rightly name the
    // prefix itself.
    EXPECT_EQ(r.err.find("file-token"), std::string::npos) << c.what << ": the token is never shown";
  }
  // A directory, a FIFO or a device is no token file either; none of them holds the start.
  std::filesystem::remove(file);
  // Opening a FIFO for reading normally waits for a writer, and there is none here; /dev/zero
  // would never come to an end. The limit of 10 seconds below turns a wait on either into a
  // failure.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const struct {
    std::filesystem::path path;
    const char* err;
  } not_files[] = {{home.path(), "：这是个文件夹，不是文件"},
                   {file, "：这不是普通文件（是个管道），没有读它"},
                   {"/dev/zero", "：这不是普通文件（是个设备），没有读它"}};
  for (const auto& n : not_files) {
    auto r = agent({"--token-file", n.path.string(), "--adb", adb.string()}, 10);
    EXPECT_EQ(r.exit_code, 1) << n.path << "\n" << r.err;
    EXPECT_NE(r.err.find("令牌文件不能用：" + n.path.string() + n.err), std::string::npos) << r.err;
  }
  // Both ways at once is a malformed command line.
  auto both = agent({"--token", "t", "--token-file", file.string()});
  // The path still names the FIFO, whose refusal would give 1; status 2 shows that the conflict of
  // options is what gets reported.
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err.rfind("usage: qox-agent ", 0), 0u) << both.err;
}

TEST_F(CommandLine, TheFeedGoesToStandardError) {
  testing::FakeCloud cloud;
  // Nothing signals this node. It ends because it takes the task, fails it, and gets 401 for its
  // report of the failure, hence the exit status 2 below.
  cloud.set_default(
      "next", testing::json_reply({{"run_id", "r/1"}, {"entry_type", "deeplink"}, {"title", "某商品"}}));
  cloud.set_default("failed", testing::json_reply({{"detail", "令牌无效"}}, 401));  // ends the run
  // The single device listed as ready is the one phone counted in the expected feed line.
  auto adb = testing::write_fake_adb(home.path(), "List of devices attached\nP1 device\n\n");
  auto r = agent({"--server", cloud.url(), "--token", "tok", "--adb", adb.string(), "--data-dir",
                  (home.path() / "data").string()});
  EXPECT_EQ(r.exit_code, 2);
  for (const char* line :
       {"INFO  [qox.runner] 已连接 · 1 台手机就绪", "INFO  [qox.runner] 领到任务 · 某商品"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

TEST_F(CommandLine, ASignalRightAfterStartIsNeverLost) {
  testing::FakeCloud cloud;
  auto adb = testing::write_fake_adb(home.path(), "List of devices attached\n\n");
  // Where the signal lands in the start-up varies from run to run, so several rounds give it more
  // chances to hit an early moment.
  for (int round = 0; round < 5; ++round) {
    // Each round has its own file, so the start-up line waited for cannot be one left by an
    // earlier round.
    auto err = home.path() / ("stderr" + std::to_string(round) + ".txt");
    pid_t pid = spawn_agent({"--server", cloud.url(), "--token", "tok", "--adb", adb.string(), "--data-dir",
                             (home.path() / "data").string()},
                            err);
    ASSERT_GT(pid, 0);
    // Wait for the start-up line, then signal at once: the handlers and the loop may or may not
    // be in place yet, but the node must end either way.
    for (int i = 0; i < 600 && read_text(err).find("节点启动") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      // WNOHANG makes waitpid return 0 while the node still runs. With 600 tries 50 ms apart, a
      // lost signal becomes a failed check after about 30 seconds instead of an endless wait.
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A node that missed the signal is killed and reaped here, so that it neither runs on beside
    // the next rounds nor stays a zombie. The result is checked only afterwards.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "round " << round << ": the stop was lost\n" << read_text(err);
  }
}

TEST_F(CommandLine, ParallelSwitchIsCheckedAtStart) {
  ScopedEnv p("QOX_PARALLEL", "maybe");
  // /bin/true serves as an adb that exists, so a missing adb cannot be what stops the start.
  auto r = agent({"--token", "tok", "--adb", "/bin/true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("QOX_PARALLEL 无效：maybe"), std::string::npos) << r.err;
}

// The target app's tables: printing, checking, and an override the node refuses to start with.
TEST_F(CommandLine, AppTablesArePrintedCheckedAndARefusedOverrideStopsTheStart) {
  // The fixture does not clear this variable, and a value from outside would replace the built-in
  // tables expected next.
  ScopedEnv tables_env("QOX_APP_TABLES", nullptr);
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  const auto printed = agent({"--print-app-tables", "--data-dir", data.string()});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  // Parsing the whole output also shows that nothing but the JSON document goes to standard
  // output.
  Json tables = Json::parse(printed.out);
  EXPECT_EQ(tables["version"], "builtin-3");

  const auto good = home.path() / "good.json";
  tables["version"] = "fixed-1";
  // The printed tables with only the version changed have to pass the check, so the printout can
  // serve as the starting point for an override. The bad file differs from this one by a single
  // missing key.
  support::write_file(good, tables.dump(2));
  const auto bad = home.path() / "bad.json";
  tables.erase("DEWU_SKU_ITEM_IDS");
  support::write_file(bad, tables.dump(2));

  // Checking needs neither a token nor adb; the fixture provides none.
  auto r = agent({"--check-app-tables", good.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "目标应用表可以用：" + good.string() + "（版本 fixed-1）\n");
  r = agent({"--check-app-tables", bad.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "目标应用表不能用：" + bad.string() + "\n  DEWU_SKU_ITEM_IDS：缺少这一项\n");

  // The command line wins over the environment; the override is what gets printed.
  ScopedEnv env_bad("QOX_APP_TABLES", bad.string().c_str());
  // The environment names the bad file here, so if it won over the option, this would fail instead
  // of printing fixed-1.
  r = agent({"--print-app-tables", "--app-tables", good.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["version"], "fixed-1");

  // A refused override stops the start with the key named: from the environment, and from the
  // data folder.
  r = agent({"--token", "tok", "--adb", "/bin/true", "--data-dir", data.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("DEWU_SKU_ITEM_IDS：缺少这一项"), std::string::npos) << r.err;
  // The start-up line must be absent: the tables are judged before the node announces itself.
  EXPECT_EQ(r.err.find("节点启动"), std::string::npos) << r.err;
  // Clears the variable so that the copy in the data folder is the file tried. Both files lack the
  // same key, so only the path in the message shows which one was refused.
  ScopedEnv env_none("QOX_APP_TABLES", nullptr);
  std::filesystem::copy_file(bad, data / "target-app.json");
  r = agent({"--token", "tok", "--adb", "/bin/true", "--data-dir", data.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("目标应用表不能用：" + (data / "target-app.json").string()), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("DEWU_SKU_ITEM_IDS：缺少这一项"), std::string::npos) << r.err;
}

// A tables file that cannot serve at all: checking it and starting with it end at once with the
// file's fault in the user's words (a FIFO must not block either, nor 1e400 end the node with the
// JSON library's exception).
TEST_F(CommandLine, ATablesFileThatCannotServeIsReportedNotWaitedOnNorThrown) {
  ScopedEnv tables_env("QOX_APP_TABLES", nullptr);
  const auto fifo = home.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = agent({"--check-app-tables", fifo.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "目标应用表不能用：" + fifo.string() + "\n  这不是普通文件（是个管道），没有读它\n");

  const auto big = home.path() / "big.json";
  std::string text(scraper::builtin_app_tables_document());
  // The number is changed in the text because a parsed document could not hold it: 1e400 lies
  // beyond the largest double, about 1.8e308. The built-in document has to contain "0.35", or
  // replace would throw out_of_range.
  text.replace(text.find("0.35"), 4, "1e400");
  support::write_file(big, text);
  r = agent({"--check-app-tables", big.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "目标应用表不能用：" + big.string() +
                       "\n  DEWU_HOME_SEARCH_TAP_RATIO：数太大，超出了能表示的范围\n");

  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mkfifo((data / "target-app.json").c_str(), 0600), 0);
  r = agent({"--token", "tok", "--adb", "/bin/true", "--data-dir", data.string()});
  EXPECT_EQ(r.exit_code, 1);
  // The full text is compared, so not even a log line may come before the refusal.
  EXPECT_EQ(r.err, "目标应用表不能用：" + (data / "target-app.json").string() +
                       "\n  这不是普通文件（是个管道），没有读它\n");
}

}  // namespace
}  // namespace qox
