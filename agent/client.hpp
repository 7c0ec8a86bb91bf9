#pragma once
// OrvexClient: the node's only way to the cloud (HTTPS, JSON, node token in every request).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/support/json.hpp"

namespace qox {

// Any answer status of 400 or more except 401/403/426 ("{status} {detail}"), or a transport
// failure ("无法连接云端（{kind}）").
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 401, 403 or 426: the token is invalid or revoked, or the node is too old. Retrying cannot help.
class AgentRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double REQUEST_TIMEOUT = 30.0;

// One client per loop run, used by one thread. Connections are reused between requests.
class OrvexClient {
 public:
  // `timeout_seconds` limits connecting and every stall while sending or receiving; only tests
  // change it. A token with control characters (CR, LF, ...) is never sent: every request then
  // raises AgentRejected, since no such token can be valid.
  OrvexClient(std::string server_url, std::string token, bool verify_tls = true,
              double timeout_seconds = REQUEST_TIMEOUT);
  ~OrvexClient();
  OrvexClient(const OrvexClient&) = delete;
  OrvexClient& operator=(const OrvexClient&) = delete;

  const std::string& base_url() const { return base_url_; }

  // POST /agent/heartbeat; the answer's JSON value, nothing for 204 or an empty body.
  std::optional<Json> heartbeat(const Json& payload);
  // GET /agent/tasks/next; nothing when there is no task (204, empty body, or an empty JSON value).
  std::optional<Json> next_task();
  void push_result(const std::string& run_id, const Json& payload);
  void push_failure(const std::string& run_id, const Json& payload);
  void push_product_image(const std::string& run_id, std::string_view jpeg);
  // No request at all for an empty list.
  void push_logs(const std::string& run_id, const Json& entries);
  void close();

 private:
  struct Impl;
  std::string base_url_;
  std::unique_ptr<Impl> impl_;
};

// Frees what the TLS library keeps for the calling thread. The loop thread calls it as it ends,
// so nothing of it is left when the process exits right after the loop.
void release_thread_network_state();

// The detail text of an error answer: the JSON object's `detail` member (the whole body when it
// has none), otherwise the body text; cut to its first 300 characters.
std::string detail_text(std::string_view body);

}  // namespace qox
