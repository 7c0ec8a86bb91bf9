#pragma once
// A stand-in cloud in the test process: cpp-httplib on 127.0.0.1 with the node's endpoints,
// scripted answers per endpoint and a record of every request.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/support/json.hpp"
#include "test_support.hpp"

namespace qox::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

inline Reply json_reply(const Json& value, int status = 200) {
  return Reply{status, value.dump(), "application/json"};
}

struct Recorded {
  std::string endpoint;  // "heartbeat", "next", "result", "failed", "image" or "other"
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
  std::string token;
  double at = 0;  // the fake clock's monotonic reading when the request arrived
  Json json() const { return Json::parse(body); }
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeClock* clock = nullptr) : clock_(clock) {
    defaults_["heartbeat"] = json_reply(Json::object());
    defaults_["next"] = Reply{204, "", "application/json"};
    defaults_["result"] = json_reply(Json::object());
    defaults_["failed"] = json_reply(Json::object());
    defaults_["image"] = json_reply(Json::object());
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor could otherwise hang.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeCloud() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  // Answers for the next requests to `endpoint`, in order; then its default answer.
  void script(const std::string& endpoint, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) scripted_[endpoint].push_back(std::move(r));
  }
  void set_default(const std::string& endpoint, Reply reply) {
    std::lock_guard lock(mutex_);
    defaults_[endpoint] = std::move(reply);
  }
  std::vector<Recorded> requests(const std::string& endpoint = "") const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
      if (endpoint.empty() || r.endpoint == endpoint) out.push_back(r);
    return out;
  }
  std::size_t count(const std::string& endpoint) const { return requests(endpoint).size(); }
  // Called with the endpoint of every request as it arrives, before it is answered (on the
  // server's thread).
  void on_request(std::function<void(const std::string& endpoint)> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }
  // Blocks until `n` requests reached `endpoint` (true) or `seconds` passed (false).
  bool wait_for(const std::string& endpoint, std::size_t n, double seconds) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      std::size_t seen = 0;
      for (const auto& r : requests_) seen += r.endpoint == endpoint;
      return seen >= n;
    });
  }

 private:
  static std::string endpoint_of(const std::string& path) {
    auto ends = [&path](const std::string& tail) {
      return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends("/agent/heartbeat")) return "heartbeat";
    if (ends("/agent/tasks/next")) return "next";
    if (ends("/result")) return "result";
    if (ends("/failed")) return "failed";
    if (ends("/image")) return "image";
    return "other";
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_request_;
    }
    if (hook) hook(endpoint_of(req.path));
    Recorded rec;
    rec.endpoint = endpoint_of(req.path);
    rec.method = req.method;
    rec.target = req.target;
    rec.body = req.body;
    rec.content_type = req.get_header_value("Content-Type");
    rec.token = req.get_header_value("X-Agent-Token");
    rec.at = clock_ ? clock_->monotonic() : 0;
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
      auto& queue = scripted_[rec.endpoint];
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
      } else {
        reply = defaults_[rec.endpoint];
      }
    }
    arrived_.notify_all();
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
  }

  FakeClock* clock_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::map<std::string, Reply> defaults_;
  std::function<void(const std::string&)> on_request_;
  std::vector<Recorded> requests_;
};

// A fake `adb` made of a shell script: answers `devices -l` with `listing` and fails every
// other command; appends each command line to <dir>/adb.journal.
inline std::filesystem::path write_fake_adb(const std::filesystem::path& dir, const std::string& listing,
                                            const std::string& extra_cases = "") {
  auto script = dir / "adb";
  std::string text = "#!/bin/sh\necho \"$*\" >> '" + (dir / "adb.journal").string() +
                     "'\ncase \"$*\" in\n  'devices -l') printf '%s' '" + listing + "' ;;\n" + extra_cases +
                     "  *) exit 1 ;;\nesac\n";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

}  // namespace qox::testing
