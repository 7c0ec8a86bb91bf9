// The stand-in cloud (qox-cloud-sim) as a process, driven through OrvexClient.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "test_support.hpp"

// Starts qox-cloud-sim as a child process and checks from the outside what it serves over HTTP and
// HTTPS and what it writes to disk. Sim spawns the program and takes the address from its standard
// output; the tests then call that address through OrvexClient or plain httplib and end the
// process with terminate(). The request log and the result files are read back only after that
// exit. The log is checked by line index, so in the first test every added, removed or moved
// client call shifts the indexes after it.
extern char** environ;

namespace qox {
namespace {
namespace fs = std::filesystem;

// qox-cloud-sim running in the background; its first line of output gives the address.
class Sim {
 public:
  // Takes the arguments without the program name. It returns only after the address line has
  // arrived, so url() can be used at once and requests need no retry loop.
  explicit Sim(std::vector<std::string> args) {
    args.insert(args.begin(), testing::bin("qox-cloud-sim").string());
    int fds[2];
    // O_CLOEXEC closes both original descriptors in the child at exec. The copy that dup2 makes as
    // descriptor 1 does not inherit the flag, so standard output is the child's only hold on the
    // pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned. The null pointer added after them ends the array.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The error comes back as the return value, not through errno. argv[0] is used as a path as it
    // stands, without a PATH search.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next. If it stayed open, read_line() would get no end of
    // file from a child that died early and would wait for its whole deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Stays open until the destructor, so the child can still write to standard output after its
    // first line without hitting a pipe that has no reader.
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start qox-cloud-sim");
    const std::string line = read_line();
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    url_ = line.substr(prefix.size());
  }

  ~Sim() {
    // Reached with a live process when a failed ASSERT leaves the test early. After terminate()
    // pid_ is -1 and must be skipped, because kill() with -1 addresses every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  const std::string& url() const { return url_; }

  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process has been reaped and its id may be reused, so the destructor must no longer
    // signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads byte by byte up to the newline, which is dropped. At end of file or after 20 seconds it
  // returns what it has so far, and the constructor rejects that text unless it starts with the
  // prefix.
  std::string read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // The 200 ms wait lets the loop look at the deadline again while the child is silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

// Gives one entry per line in file order. A file that cannot be opened gives an empty vector,
// which the size check in the test then reports.
std::vector<Json> recorded(const fs::path& dir) {
  std::vector<Json> lines;
  std::ifstream in(dir / "requests.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Turns each outcome into text, so a single EXPECT_EQ checks both the exception type and its
// message. E has to be named at the call because it cannot be deduced from the argument.
template <class E>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

TEST(CloudSim, ServesTasksRecordsRequestsAndObeysControl) {
  testing::TempDir dir;
  const fs::path record = dir.path() / "record";
  // The slash in the run id is deliberate: it must show up as r%2F1 in the request path and in the
  // image file name.
  const Json task = {{"run_id", "r/1"}, {"entry_type", "deeplink"}, {"entry_value", "123"}, {"title", "鞋"}};
  support::write_file(dir.path() / "tasks.json", Json::array({task, Json{{"run_id", "r2"}}}).dump());
  // Declared after dir and so destroyed before it: the process is gone before its folder is.
  Sim sim({"--record", record.string(), "--tasks", (dir.path() / "tasks.json").string(), "--token", "qox_t",
           "--poll-interval", "7"});
  ASSERT_EQ(sim.url().rfind("http://127.0.0.1:", 0), 0u) << sim.url();

  OrvexClient stranger(sim.url() + "/api", "wrong");
  EXPECT_EQ(message_of<AgentRejected>([&] { stranger.heartbeat(Json::object()); }), "令牌无效");

  // The base URL ends in a slash here but not for the stranger; the recorded path must still have
  // a single slash after /api.
  OrvexClient client(sim.url() + "/api/", "qox_t");
  EXPECT_EQ((*client.heartbeat(Json{{"devices", Json::array()}}))["poll_interval_seconds"], 7);
  EXPECT_EQ(client.next_task(), task);
  const Json result = {{"snapshot", {{"lowest_price", 30900}}}, {"device_serial", "S"}, {"duration_seconds", 3}};
  client.push_result("r/1", result);
  // The length is given because the data holds a zero byte: without it the string would end after
  // 6 of the 9 bytes.
  const std::string jpeg("\xff\xd8jpeg\x00\xff\xd9", 9);
  client.push_product_image("r/1", jpeg);
  EXPECT_EQ((*client.next_task())["run_id"], "r2");
  EXPECT_FALSE(client.next_task());

  httplib::Client control(sim.url());
  // The rule without a count hits one request: the first push_result below fails and the next one
  // passes. Count 2 refuses two heartbeats and lets the third through. The rule for "failed" sets
  // only a delay, so that answer keeps its status 200.
  const Json rules = {
      {"rules",
       {{{"endpoint", "result"}, {"status", 500}, {"body", "<html>boom</html>"}, {"content_type", "text/html"}},
        {{"endpoint", "heartbeat"}, {"count", 2}, {"status", 426}, {"json", {{"detail", "版本过低"}}}},
        {{"endpoint", "failed"}, {"delay_ms", 50}}}},
      {"tasks", Json::array({Json(nullptr)})}};
  const auto answer = control.Post("/_control", rules.dump(), "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;

  EXPECT_EQ(message_of<ServerError>([&] { client.push_result("r/1", result); }), "500 <html>boom</html>");
  EXPECT_EQ(message_of<AgentRejected>([&] { client.heartbeat(Json::object()); }), "版本过低");
  EXPECT_EQ(message_of<AgentRejected>([&] { client.heartbeat(Json::object()); }), "版本过低");
  EXPECT_TRUE(client.heartbeat(Json::object()));
  EXPECT_FALSE(client.next_task());  // the null task added through control
  client.push_result("r/1", result);
  client.push_failure("r2", Json{{"error", "未知错误"}});
  EXPECT_EQ(sim.terminate(), 0);

  const auto lines = recorded(record);
  // One line per client call, including the refused ones: 7 before the control request and 7 after
  // it. The /_control request itself is not among them.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0]["endpoint"], "heartbeat");
  EXPECT_EQ(lines[0]["status"], 401);
  EXPECT_EQ(lines[0]["headers"]["X-Agent-Token"], "wrong");
  const Json& posted = lines[3];
  EXPECT_EQ(posted["method"], "POST");
  EXPECT_EQ(posted["path"], "/api/agent/runs/r%2F1/result");
  EXPECT_EQ(posted["run_id"], "r/1");
  EXPECT_EQ(posted["headers"]["User-Agent"], "quillmere-orvex-agent");
  // The body is recorded as a string holding JSON text, so it needs a second parse.
  EXPECT_EQ(Json::parse(posted["body"].get<std::string>()), result);
  EXPECT_EQ(lines[4]["endpoint"], "image");
  EXPECT_EQ(lines[4]["headers"]["Content-Type"], "image/jpeg");
  EXPECT_TRUE(lines[4].contains("body_base64"));
  EXPECT_EQ(lines[6]["status"], 204);
  EXPECT_EQ(lines[7]["status"], 500);
  EXPECT_EQ(lines[7]["forced"], true);
  EXPECT_EQ(lines[13]["endpoint"], "failed");
  EXPECT_EQ(lines[13]["status"], 200);

  // Only what the cloud accepted is kept: the forced 500 left no result behind.
  EXPECT_EQ(Json::parse(support::read_file(record / "results" / "1.json")), (Json{{"run_id", "r/1"}, {"body", result}}));
  // Files are numbered by accepted results. Three were pushed and the second got the forced 500,
  // so the third becomes 2.json and there is no 3.json.
  EXPECT_TRUE(fs::exists(record / "results" / "2.json"));
  EXPECT_FALSE(fs::exists(record / "results" / "3.json"));
  EXPECT_EQ(Json::parse(support::read_file(record / "failures" / "1.json"))["body"]["error"], "未知错误");
  EXPECT_EQ(support::read_file(record / "images" / "r%2F1.jpg"), jpeg);
}

TEST(CloudSim, ServesHttpsWithTheGivenCertificate) {
  testing::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  // Makes a self-signed certificate for the address. -nodes leaves the key unencrypted, so nothing
  // asks for a passphrase.
  const auto made = support::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                          "-days", "2", "-subj", "/CN=127.0.0.1"},
                                         {.timeout_seconds = 60});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Sim sim({"--cert", cert, "--key", key});
  ASSERT_EQ(sim.url().rfind("https://127.0.0.1:", 0), 0u) << sim.url();
  // Verification is off because no trust store knows this certificate. Any token will do, as the
  // process was started without --token.
  OrvexClient client(sim.url() + "/api", "any", /*verify_tls=*/false);
  const auto answer = client.heartbeat(Json::object());
  ASSERT_TRUE(answer);
  // The member is left out when --poll-interval was not given; the first test passes 7 and gets 7
  // back.
  EXPECT_FALSE(answer->contains("poll_interval_seconds"));
  EXPECT_EQ(sim.terminate(), 0);
}

}  // namespace
}  // namespace qox
