#pragma once
// OrvexClient: the node's only way to the cloud (HTTPS, JSON, node token in every request).
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/support/json.hpp"

namespace qox {

// Any answer status of 300 or more except 401/403/426 ("{status} {detail}"), or a transport
// failure ("无法连接云端（{kind}）").
class ServerError : public std::runtime_error {
 public:
  explicit ServerError(const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), status_(status) {}
  // The answer's status; nothing for a transport failure.
  std::optional<int> status() const { return status_; }
  // The cloud answered and refused this very request for good: a 4xx other than 401, 403, 408,
  // 426 and 429. Sending the same record again cannot help.
  bool permanent() const;

 private:
  std::optional<int> status_;
};

// A task answer whose text is not valid UTF-8. When its run id could still be read (it is text in
// the answer with the bad bytes elsewhere), the task can be reported as failed under it.
class TaskNotUtf8 : public ServerError {
 public:
  TaskNotUtf8(const std::string& message, int status, std::optional<std::string> run_id)
      : ServerError(message, status), run_id_(std::move(run_id)) {}
  const std::optional<std::string>& run_id() const { return run_id_; }

 private:
  std::optional<std::string> run_id_;
};

// The failure text a task whose content is not valid UTF-8 is reported with.
inline constexpr const char* TASK_NOT_UTF8_ERROR = "任务内容不是有效的 UTF-8";

// 401, 403 or 426: the token is invalid or revoked, or the node is too old. Retrying cannot help.
class AgentRejected : public std::runtime_error {
 public:
  explicit AgentRejected(const std::string& message, int status = 401)
      : std::runtime_error(message), status_(status) {}
  // 426 means the node's version is too old; 401 and 403 that the token is not accepted.
  int status() const { return status_; }

 private:
  int status_;
};

// A request given up because the node is stopping. Not a cloud error: nothing is reported.
class RequestCancelled : public std::runtime_error {
 public:
  RequestCancelled() : std::runtime_error("节点正在停止，请求已中止") {}
};

inline constexpr double REQUEST_TIMEOUT = 30.0;
// A whole request, however steadily it trickles, ends after this many stall limits.
inline constexpr double REQUEST_TOTAL_FACTOR = 4.0;
// Largest answer body the node reads; a larger one is a transport failure ("AnswerTooLarge").
inline constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// The longest token the node accepts, in bytes. The service's tokens are its prefix and a few
// dozen characters; anything far longer was pasted by mistake (a whole page, a file).
inline constexpr std::size_t MAX_TOKEN_BYTES = 512;

// Why `token` cannot be a node token, in the user's words, or nothing when it can: it holds a
// control character (a line break, a tab, a NUL, ...), which would break or cut it on its way to
// the cloud or the credential store, or it is longer than MAX_TOKEN_BYTES.
std::optional<std::string> token_problem(std::string_view token);

// The longest wait a Retry-After answer (429 or 503) can impose on one endpoint, in seconds.
inline constexpr double MAX_RETRY_AFTER_SECONDS = 300.0;

// The wait a Retry-After value asks for: whole seconds, or an HTTP date (compared with `now`),
// clamped to 0..MAX_RETRY_AFTER_SECONDS; nothing when the value is neither.
std::optional<double> retry_after_seconds(std::string_view value, std::time_t now);

// One client per loop run, used by one thread. Connections are reused between requests.
class OrvexClient {
 public:
  // `server_url` without a scheme ("host:port/api") means https: the token never goes out in
  // the clear unless "http://" is written. `timeout_seconds` limits connecting and every stall
  // while sending or receiving (a whole request gets REQUEST_TOTAL_FACTOR times as long); only
  // tests change it. A token with control characters (CR, LF, ...) is never sent: every request
  // then throws AgentRejected, since no such token can be valid.
  OrvexClient(std::string server_url, std::string token, bool verify_tls = true,
              double timeout_seconds = REQUEST_TIMEOUT);
  ~OrvexClient();
  OrvexClient(const OrvexClient&) = delete;
  OrvexClient& operator=(const OrvexClient&) = delete;

  const std::string& base_url() const { return base_url_; }

  // POST /agent/heartbeat; the answer's JSON value, nothing for 204 or an empty body.
  std::optional<Json> heartbeat(const Json& payload);
  // GET /agent/tasks/next; nothing when there is no task (204, empty body, or an empty JSON value).
  // A task that is not valid UTF-8 throws TaskNotUtf8.
  std::optional<Json> next_task();
  void push_result(const std::string& run_id, const Json& payload);
  void push_failure(const std::string& run_id, const Json& payload);
  void push_product_image(const std::string& run_id, std::string_view jpeg);
  void close();
  // The seconds clock that Retry-After waits are measured on (monotonic; the loop's clock in the
  // Runner, so tests need not wait). After a 429 or 503 with Retry-After, a request to the same
  // endpoint before the wait is over is not sent: it throws ServerError with that status.
  void set_clock(std::function<double()> now);
  // Asked about once a second while a request waits on the network; when it answers true the
  // request is given up with RequestCancelled. Set before the first request.
  void set_cancel_check(std::function<bool()> cancelled);

 private:
  struct Impl;
  std::string base_url_;
  std::unique_ptr<Impl> impl_;
};

// The base URL a server address means: one without a scheme is read as https, and every
// trailing "/" is removed.
std::string normalize_server_url(std::string server_url);

// Frees what the TLS library keeps for the calling thread. The loop thread calls it as it ends,
// so nothing of it is left when the process exits right after the loop.
void release_thread_network_state();

// The detail text of an error answer: the JSON object's `detail` member (the whole body when it
// has none), otherwise the body text; cut to its first 300 characters.
std::string detail_text(std::string_view body);

}  // namespace qox
