// qox-cloud-sim: a stand-in for the cloud API, for tests and the demo. It serves the six agent
// endpoints, hands out tasks from a file, records every request to a folder and can be told
// (POST /_control) to answer the next requests with a given status, body or delay.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "agent/support/json.hpp"
#include "agent/support/text.hpp"

namespace fs = std::filesystem;
using qox::Json;

namespace {

// A forced answer (or a delay) for the next `count` requests of one endpoint.
struct Rule {
  std::string endpoint = "*";  // heartbeat, next_task, result, failed, image, logs or *
  long count = 1;              // negative: every request until reset
  std::optional<int> status;   // absent: only the delay, then the normal answer
  std::string body;
  std::string content_type = "application/json";
  long delay_ms = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers (Location, ...)
};

// Reads one rule and fills absent fields with the defaults of Rule. A value of the wrong type or
// an unknown endpoint throws, so a misspelt name is reported at once and does not become a rule
// that matches nothing.
Rule parse_rule(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("a rule must be a JSON object");
  Rule rule;
  rule.endpoint = j.value("endpoint", std::string("*"));
  rule.count = j.value("count", 1L);
  if (j.contains("status")) rule.status = j.at("status").get<int>();
  if (j.contains("json")) rule.body = j.at("json").dump();
  // Read after "json", so the plain body wins when a rule has both.
  if (j.contains("body")) rule.body = j.at("body").get<std::string>();
  rule.content_type = j.value("content_type", rule.content_type);
  rule.delay_ms = j.value("delay_ms", 0L);
  if (j.contains("headers")) {
    for (const auto& [name, value] : j.at("headers").items()) rule.headers.emplace_back(name, value.get<std::string>());
  }
  static const char* known[] = {"*", "heartbeat", "next_task", "result", "failed", "image", "logs"};
  if (std::find(std::begin(known), std::end(known), rule.endpoint) == std::end(known)) {
    throw std::runtime_error("unknown endpoint in rule: " + rule.endpoint);
  }
  return rule;
}

// Shows a rule as it stands now: count is what is left, and a body given as "json" comes back as
// text. Without "status" the rule only delays.
Json rule_to_json(const Rule& r) {
  Json j = {{"endpoint", r.endpoint}, {"count", r.count}};
  if (r.status) j["status"] = *r.status;
  j["body"] = r.body;
  j["content_type"] = r.content_type;
  j["delay_ms"] = r.delay_ms;
  j["headers"] = Json::object();
  for (const auto& [name, value] : r.headers) j["headers"][name] = value;
  return j;
}

// The run id made safe as a file name: every byte other than letters, digits, "-", "_" and "."
// percent-encoded, and a name made only of dots encoded whole.
std::string safe_file_name(const std::string& run_id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Names such as "." and ".." mean folders, so their dots are encoded: ".." becomes "%2E%2E",
  // while "run.1" stays as it is.
  const bool only_dots = run_id.find_first_not_of('.') == std::string::npos;
  std::string out;
  // The byte is unsigned because isalnum is undefined for negative values, and because the shift
  // below must give an index from 0 to 15.
  for (unsigned char c : run_id) {
    if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !only_dots)) {
      out.push_back(static_cast<char>(c));
    } else {
      // A percent sign is encoded too, so two different ids cannot share a name: "a/b" gives
      // "a%2Fb" and "a%2Fb" gives "a%252Fb".
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  // An empty id gets a lone percent sign, which no other id can produce since an encoded byte has
  // two digits after it.
  return out.empty() ? "%" : out;
}

// Local time with milliseconds and without a zone, such as 2026-01-02T03:04:05.006.
std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03lld", text, static_cast<long long>(ms));
  return full;
}

struct Route {
  std::string endpoint;  // as in Rule; "unknown" for anything else
  std::string method;    // the method the endpoint expects
  // Set just for the four endpoints under /agent/runs/.
  std::optional<std::string> run_id;
};

// Answers requests from several server threads. The rules, tasks and heartbeat answer are guarded
// by mutex_, the record folder and its counters by files_mutex_; no method holds both, so they
// cannot deadlock. The public fields are filled in before the server starts, and base_path,
// record_dir and token do not change after that.
class CloudSim {
 public:
  std::string base_path = "/api";
  std::optional<fs::path> record_dir;
  std::optional<std::string> token;
  Json heartbeat_answer = Json{{"ok", true}};
  std::deque<Json> tasks;

  // Takes one rule or an array of them. If a rule in the array is bad, this throws and the ones
  // before it stay added.
  void add_rules(const Json& rules) {
    std::lock_guard lock(mutex_);
    if (rules.is_array()) {
      for (const auto& r : rules) rules_.push_back(parse_rule(r));
    } else {
      rules_.push_back(parse_rule(rules));
    }
  }

  // Cuts short the delays in progress and makes later ones return at once. Calling it again
  // changes nothing.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Ends the process once no request is being recorded.
  [[noreturn]] void exit_when_idle(int status) {
    // The lock is never given back. A request that is being recorded finishes first, and another
    // can't start writing before the process is gone.
    std::lock_guard lock(files_mutex_);
    // _Exit runs no destructors or exit handlers, so buffered output has to be flushed by hand.
    std::cout.flush();
    std::_Exit(status);
  }

  // Control requests are handled apart: no rule or token applies to them and they are not
  // recorded. For the others a matching rule is used up first, then the answer is chosen, and last
  // the request is recorded along with the status it got.
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (path_of(req.target) == "/_control") {
      control(req, res);
      return;
    }
    const Route route = route_of(req);
    // Taken before the token is checked, so a forced status is sent even to a client with a wrong
    // token. A rule without a status adds its delay and lets the normal answer follow, token check
    // included.
    std::optional<Rule> rule = take_rule(route.endpoint);
    if (rule && rule->delay_ms > 0) delay(rule->delay_ms);

    bool forced = false;
    bool accepted = false;
    if (rule && rule->status) {
      forced = true;
      res.status = *rule->status;
      for (const auto& [name, value] : rule->headers) res.set_header(name, value);
      if (!rule->body.empty()) res.set_content(rule->body, rule->content_type.c_str());
    } else if (token && req.get_header_value("X-Agent-Token") != *token) {
      answer_json(res, 401, Json{{"detail", "令牌无效"}});
    } else {
      accepted = answer(req, route, res);
    }
    // The request line goes out before the saved files appear, so whoever waits for a file
    // finds the request that brought it already in requests.jsonl.
    std::lock_guard lock(files_mutex_);
    record(req, route, res, forced);
    if (accepted) save(route, req.body);
  }

 private:
  // Without a question mark find() gives npos, and substr then keeps the whole target.
  static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

  // Works on the raw target and not on a decoded path, so an encoded slash stays inside the run
  // id. With base path /api, "/api/agent/runs/a%2Fb/result" gives the endpoint "result" and the
  // run id "a/b".
  Route route_of(const httplib::Request& req) const {
    const std::string path = path_of(req.target);
    Route route{"unknown", "", std::nullopt};
    // An empty base path passes this test for any target, and the rest is then the whole path.
    if (path.rfind(base_path, 0) != 0) return route;
    const std::string rest = path.substr(base_path.size());
    if (rest == "/agent/heartbeat") return {"heartbeat", "POST", std::nullopt};
    if (rest == "/agent/tasks/next") return {"next_task", "GET", std::nullopt};
    const std::string runs = "/agent/runs/";
    if (rest.rfind(runs, 0) != 0) return route;
    const std::string tail = rest.substr(runs.size());
    const auto slash = tail.find('/');
    if (slash == std::string::npos) return route;
    const std::string action = tail.substr(slash + 1);
    // The action is everything after the first slash, so a further segment makes the request
    // unknown.
    if (action != "result" && action != "failed" && action != "image" && action != "logs") return route;
    // The false keeps a plus sign as it is; in a path it does not stand for a space.
    return {action, "POST", httplib::detail::decode_url(tail.substr(0, slash), false)};
  }

  // Finds the oldest rule for this endpoint and uses up one of its counts. A specific rule has no
  // precedence over "*": the order in which they were added decides.
  std::optional<Rule> take_rule(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (it->endpoint != "*" && it->endpoint != endpoint) continue;
      // Copied first, because the next line may erase the stored rule. A count that is not
      // positive is never counted down, so such a rule stays until a reset.
      Rule rule = *it;
      if (it->count > 0 && --it->count == 0) rules_.erase(it);
      return rule;
    }
    return std::nullopt;
  }

  void delay(long ms) {
    std::unique_lock lock(mutex_);
    // mutex_ is released during the wait, so other requests go on meanwhile.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
  }

  static void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // The normal answer; true when an upload (result, failure, image, logs) was accepted.
  bool answer(const httplib::Request& req, const Route& route, httplib::Response& res) {
    // Tested before the method, since an unknown route has no expected method and would otherwise
    // be answered with 405.
    if (route.endpoint == "unknown") {
      answer_json(res, 404, Json{{"detail", "Not Found"}});
      return false;
    }
    if (req.method != route.method) {
      answer_json(res, 405, Json{{"detail", "Method Not Allowed"}});
      return false;
    }
    if (route.endpoint == "heartbeat") {
      std::lock_guard lock(mutex_);
      answer_json(res, 200, heartbeat_answer);
      return false;
    }
    if (route.endpoint == "next_task") {
      std::lock_guard lock(mutex_);
      if (tasks.empty()) {
        // No task is waiting: 204 and no body.
        res.status = 204;
      } else {
        res.status = 200;
        res.set_content(tasks.front().dump(), "application/json");
        // Removed under the same lock that read it, so two clients asking at once can't get the
        // same task. It isn't put back if the answer fails to arrive.
        tasks.pop_front();
      }
      return false;
    }
    answer_json(res, 200, Json{{"ok", true}});
    return true;
  }

  // Keeps what the cloud accepted: images as <run_id>.jpg, results and failures numbered.
  // Files appear whole (written aside and renamed). Called with files_mutex_ held.
  void save(const Route& route, const std::string& body) {
    if (!record_dir || !route.run_id) return;
    if (route.endpoint == "image") {
      fs::create_directories(*record_dir / "images");
      // Named after the run, so a second image for the same run goes to the same file.
      qox::support::write_file_atomic(*record_dir / "images" / (safe_file_name(*route.run_id) + ".jpg"), body);
      return;
    }
    const char* folder = route.endpoint == "result" ? "results" : route.endpoint == "failed" ? "failures" : nullptr;
    // Logs are not saved on their own; their text is found in requests.jsonl.
    if (folder == nullptr) return;
    // Results and failures are numbered separately, each starting with 1.json.
    int& counter = route.endpoint == "result" ? results_ : failures_;
    // The last argument turns exceptions off: a body that isn't JSON gives a discarded value and
    // is saved as a string. Invalid bytes are replaced first, because dump() throws on text that
    // is not UTF-8.
    Json parsed = Json::parse(body, nullptr, false);
    Json saved = {{"run_id", *route.run_id}};
    saved["body"] = parsed.is_discarded() ? Json(qox::support::replace_invalid_utf8(body)) : parsed;
    fs::create_directories(*record_dir / folder);
    qox::support::write_file_atomic(*record_dir / folder / (std::to_string(++counter) + ".json"), saved.dump(2));
  }

  // Appends the request to requests.jsonl. Called with files_mutex_ held.
  void record(const httplib::Request& req, const Route& route, const httplib::Response& res, bool forced) {
    // Counted even when nothing is recorded, because the control answer reports the number.
    const long seq = ++requests_;
    if (!record_dir) return;
    Json line = {{"seq", seq}, {"time", now_text()}, {"method", req.method}, {"path", req.target}};
    line["endpoint"] = route.endpoint;
    line["run_id"] = route.run_id ? Json(*route.run_id) : Json(nullptr);
    line["remote_port"] = req.remote_port;
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
      // The HTTP library adds these entries about the connection itself; the client did not send
      // them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      const std::string text = qox::support::replace_invalid_utf8(value);
      if (headers.contains(name)) {
        // A header sent more than once becomes one value joined by commas, as a JSON object holds
        // one entry per name.
        headers[name] = headers[name].get<std::string>() + ", " + text;
      } else {
        headers[name] = text;
      }
    }
    line["headers"] = headers;
    // JSON text can't carry arbitrary bytes, so a body that is not UTF-8 goes in as base64. Images
    // do so in any case, which gives their readers one field to look at.
    if (route.endpoint == "image" || !qox::support::is_valid_utf8(req.body)) {
      line["body_base64"] = qox::support::base64_encode(req.body);
    } else {
      line["body"] = req.body;
    }
    line["status"] = res.status;
    line["forced"] = forced;
    fs::create_directories(*record_dir);
    // Opened and closed for each request, so the complete line has been written out by the time
    // files_mutex_ is released. exit_when_idle depends on this.
    std::ofstream out(*record_dir / "requests.jsonl", std::ios::app | std::ios::binary);
    out << line.dump() << '\n';
  }

  // GET reports the state; POST changes it and then reports it. Changes are made in turn, so if a
  // later part of the body is bad the answer is 400 but the earlier parts stay in force.
  void control(const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.method == "POST") {
        const Json body = Json::parse(req.body);
        if (!body.is_object()) throw std::runtime_error("control body must be a JSON object");
        // Held to the end of this block and taken again below for the report. A std::mutex can't
        // be locked twice by one thread, which is also why the rules are added here directly and
        // not through add_rules.
        std::lock_guard lock(mutex_);
        // Done before the new rules are read, so one request can replace the old set.
        if (body.value("reset", false)) rules_.clear();
        if (body.contains("rules")) {
          const Json& rules = body.at("rules");
          if (!rules.is_array()) throw std::runtime_error("rules must be an array");
          for (const auto& r : rules) rules_.push_back(parse_rule(r));
        }
        if (body.contains("tasks")) {
          if (!body.at("tasks").is_array()) throw std::runtime_error("tasks must be an array");
          for (const auto& t : body.at("tasks")) tasks.push_back(t);
        }
        if (body.contains("heartbeat_answer")) heartbeat_answer = body.at("heartbeat_answer");
      } else if (req.method != "GET") {
        return answer_json(res, 405, Json{{"detail", "Method Not Allowed"}});
      }
      std::lock_guard lock(mutex_);
      // Control requests are not part of this number.
      Json state = {{"requests", requests_.load()}, {"tasks_left", tasks.size()}};
      state["rules"] = Json::array();
      for (const auto& r : rules_) state["rules"].push_back(rule_to_json(r));
      state["heartbeat_answer"] = heartbeat_answer;
      answer_json(res, 200, state);
    } catch (const std::exception& e) {
      answer_json(res, 400, Json{{"detail", e.what()}});
    }
  }

  std::mutex mutex_;  // rules_, tasks, heartbeat_answer, stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Rule> rules_;
  std::mutex files_mutex_;  // the record folder and the counters below
  // Atomic because control() reads it without files_mutex_.
  std::atomic<long> requests_{0};
  int results_ = 0;
  int failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string base_path = "/api";
  std::string record_dir, tasks_file, faults_file, poll_interval, token, cert, key;

  CLI::App app{"Stand-in cloud API for the collection node (tests and demo)", "qox-cloud-sim"};
  app.add_option("--host", host, "Address to listen on")->capture_default_str();
  app.add_option("--port", port, "Port; 0 picks a free one")->capture_default_str();
  app.add_option("--base-path", base_path, "Path prefix of the API")->capture_default_str();
  app.add_option("--record", record_dir, "Folder that receives requests.jsonl, images/, results/, failures/");
  app.add_option("--tasks", tasks_file, "JSON array of task records, handed out one per GET");
  app.add_option("--poll-interval", poll_interval,
                 "Value of poll_interval_seconds in heartbeat answers (JSON text, or plain text)");
  app.add_option("--token", token, "Only this X-Agent-Token is accepted (401 otherwise)");
  app.add_option("--cert", cert, "PEM certificate: serve HTTPS");
  app.add_option("--key", key, "PEM private key for --cert");
  app.add_option("--faults", faults_file, "JSON array of control rules applied from the start");
  CLI11_PARSE(app, argc, argv);

  while (base_path.size() > 1 && base_path.back() == '/') base_path.pop_back();
  // Paths are compared by prefix and the routes begin with a slash, so "/" has to become empty;
  // "/api/" has already become "/api".
  if (base_path == "/") base_path.clear();
  // True when exactly one of the two was given.
  if (cert.empty() != key.empty()) {
    std::cerr << "qox-cloud-sim: --cert and --key go together\n";
    return 2;
  }

  CloudSim sim;
  sim.base_path = base_path;
  try {
    if (!record_dir.empty()) {
      sim.record_dir = fs::path(record_dir);
      fs::create_directories(*sim.record_dir);
    }
    if (!token.empty()) sim.token = token;
    if (!poll_interval.empty()) {
      Json value = Json::parse(poll_interval, nullptr, false);
      // "30" is sent as a number. Text that isn't JSON, such as "soon", is sent as a string, so a
      // client can be given a bad value on purpose.
      sim.heartbeat_answer["poll_interval_seconds"] = value.is_discarded() ? Json(poll_interval) : value;
    }
    if (!tasks_file.empty()) {
      const Json tasks = Json::parse(qox::support::read_file(tasks_file));
      if (!tasks.is_array()) throw std::runtime_error("--tasks must hold a JSON array");
      for (const auto& t : tasks) sim.tasks.push_back(t);
    }
    if (!faults_file.empty()) sim.add_rules(Json::parse(qox::support::read_file(faults_file)));
  } catch (const std::exception& e) {
    std::cerr << "qox-cloud-sim: " << e.what() << "\n";
    return 2;
  }

  // Signals are taken by one thread with sigwait, so the server threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread is started, because a new thread inherits the mask of the one that
  // creates it. A thread with the signals unblocked could end the process by their default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // With HTTPS this is where an unreadable certificate or key shows up, before a port is taken.
  if (!server->is_valid()) {
    std::cerr << "qox-cloud-sim: cannot use the certificate or key\n";
    return 2;
  }
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(30);
  // Holds sim by reference. sim is declared before the server and so outlives it.
  auto handler = [&sim](const httplib::Request& req, httplib::Response& res) { sim.handle(req, res); };
  // One handler takes every path for these methods, so a wrong path or method also reaches
  // sim.handle and is recorded with its 404 or 405.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  server->Patch(".*", handler);

  const int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::cerr << "qox-cloud-sim: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  // Prints the real port, which with --port 0 is how the caller learns it. endl flushes, so the
  // line arrives even when the output is a pipe.
  std::cout << "listening on " << (cert.empty() ? "http" : "https") << "://" << host << ":" << bound << std::endl;

  // The server's stop() waits for idle keep-alive connections to time out; a stopped simulator
  // should not hang on to a client's connection that long. After a short grace period the process
  // ends at once, between two recorded requests, with everything recorded already on disk.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread signal_thread([&] {
    // Wakes five times a second, so the thread also notices when the server has ended without a
    // signal.
    const timespec tick{0, 200 * 1000 * 1000};
    while (true) {
      {
        std::lock_guard lock(done_mutex);
        if (done) return;
      }
      // Gives the signal number, or -1 when the tick has passed without one.
      if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    }
    // Delayed requests are released first, so that they do not hold up the stop.
    sim.shutdown();
    server->stop();
    std::unique_lock lock(done_mutex);
    // Waits for main to report that listening has ended. If that takes more than half a second,
    // the next line ends the process with status 0.
    if (done_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return done; })) return;
    sim.exit_when_idle(0);
  });
  // Blocks until the signal thread calls stop() or the server fails.
  const bool ok = server->listen_after_bind();
  {
    std::lock_guard lock(done_mutex);
    // Set under the lock, so the signal thread can't check the flag, miss the notification and
    // wait out the whole grace period.
    done = true;
  }
  done_cv.notify_all();
  sim.shutdown();
  // Needed before main returns, since destroying a thread that was not joined terminates the
  // program.
  signal_thread.join();
  return ok ? 0 : 1;
}
