#pragma once
// Whole-process helpers for the end-to-end tests: a child process with its own environment and
// output files, stopped by signal and reaped; the stand-in cloud started on a free port; bounded
// polling for what the cloud records.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/support/files.hpp"
#include "test_support.hpp"

extern char** environ;

namespace qox::testing {

// Polls `done` every 50 ms for at most `seconds`; true when it came true.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A running program whose standard output and error go to files. The destructor kills and reaps
// it when the test did not.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        std::filesystem::path out, std::filesystem::path err)
      : out_(std::move(out)), err_(std::move(err)) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) merged[k] = *v;
      else merged.erase(k);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // Sends the signal and waits up to `seconds` for the exit; the exit status, or nothing when it
  // is still running (it is then killed).
  std::optional<int> stop(int signal_number = SIGTERM, double seconds = 30) {
    ::kill(pid_, signal_number);
    return wait(seconds);
  }
  std::optional<int> wait(double seconds) {
    wait_until([&] { return poll(); }, seconds);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = -1000;
      return std::nullopt;
    }
    return status_;
  }
  // True once the process has ended (its status is then kept).
  bool poll() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(const std::filesystem::path& p) {
    try {
      return support::read_file(p);
    } catch (const std::exception&) {
      return "";
    }
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// qox-cloud-sim handing out `tasks` and recording into <folder>/record.
class CloudSim {
 public:
  // `extra` goes on the simulator's command line (e.g. --cert and --key for HTTPS).
  CloudSim(const std::filesystem::path& folder, const nlohmann::json& tasks, const std::vector<std::string>& extra = {})
      : record_(folder / "record") {
    std::filesystem::create_directories(folder);
    support::write_file(folder / "tasks.json", tasks.dump());
    std::vector<std::string> argv{bin("qox-cloud-sim").string(), "--record", record_.string(), "--tasks",
                                  (folder / "tasks.json").string(), "--poll-interval", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.emplace(argv,
                   std::map<std::string, std::optional<std::string>>{}, folder / "cloud.out", folder / "cloud.err");
    const std::string prefix = "listening on ";
    if (!wait_until([&] { return child_->out().find('\n') != std::string::npos; }, 20)) {
      throw std::runtime_error("cloud sim did not start: " + child_->err());
    }
    const std::string first = child_->out().substr(0, child_->out().find('\n'));
    url_ = first.substr(first.find(prefix) + prefix.size());
  }
  ~CloudSim() {
    if (child_) child_->stop(SIGTERM, 10);
  }

  // The API base for --server.
  std::string api() const { return url_ + "/api"; }
  const std::filesystem::path& record() const { return record_; }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::string text;
    try {
      text = support::read_file(record_ / "requests.jsonl");
    } catch (const std::exception&) {
      return out;
    }
    // A line without its line break is still being written by the simulator: it is not there yet.
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      const std::string line = text.substr(start, end - start);
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
      start = end + 1;
    }
    return out;
  }
  nlohmann::json recorded(const std::string& kind, int n) const {
    return nlohmann::json::parse(support::read_file(record_ / kind / (std::to_string(n) + ".json")));
  }
  bool has(const std::string& relative) const { return std::filesystem::exists(record_ / relative); }

 private:
  std::filesystem::path record_;
  std::optional<Child> child_;
  std::string url_;
};

}  // namespace qox::testing
