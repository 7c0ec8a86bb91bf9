#include "agent/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "agent/support/log.hpp"
#include "agent/support/percent_encoding.hpp"
#include "agent/support/text.hpp"

namespace qox {
namespace {

constexpr const char* USER_AGENT = "quillmere-orvex-agent";
constexpr std::size_t DETAIL_CHARS = 300;

// A 2xx answer to a request whose answer we read (heartbeat, task) that is not JSON.
constexpr const char* UNREADABLE_ANSWER = "云端回复无法解析";
// Thrown locally, before anything is sent, for a token that would break the request headers.
constexpr const char* UNUSABLE_TOKEN = "令牌含有换行等控制字符，无法使用";

std::string transport_message(const std::string& kind) { return "无法连接云端（" + kind + "）"; }

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A token byte that could end or split a header line (CR, LF, NUL and the other C0 controls
// except tab, and DEL). Spaces and non-ASCII bytes are fine: they go out as the raw UTF-8 bytes.
bool token_is_sendable(const std::string& token) {
  for (unsigned char c : token) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<double> retry_after_seconds(std::string_view value, std::time_t now) {
  const std::string text = support::trim(value);
  if (text.empty()) return std::nullopt;
  double seconds = 0;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    seconds = text.size() > 9 ? MAX_RETRY_AFTER_SECONDS : std::stod(text);
  } else {
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    seconds = std::difftime(at, now);
  }
  return std::clamp(seconds, 0.0, MAX_RETRY_AFTER_SECONDS);
}

std::optional<std::string> token_problem(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return std::string("令牌里有换行、制表符等控制字符，请重新复制令牌");
  if (token.size() > MAX_TOKEN_BYTES)
    return "令牌太长（超过 " + std::to_string(MAX_TOKEN_BYTES) + " 个字符），请只粘贴令牌本身";
  return std::nullopt;
}

namespace {

// The run id is one path segment whatever it holds: "/", "?", "#", "%" and a run id of dots only
// cannot change the path.
std::string run_path(const std::string& run_id, const char* action) {
  return "/agent/runs/" + support::percent_encode(run_id, support::PercentSafe::path_segment) + "/" + action;
}

// The short CamelCase name of a transport failure, shown as "无法连接云端（{kind}）".
std::string failure_kind(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "ConnectionRefused";
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || os_errno == ENETDOWN)
        return "HostUnreachable";
      if (os_errno == ETIMEDOUT) return "Timeout";
      return "ConnectFailed";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "HostNotFound";
    case CURLE_OPERATION_TIMEDOUT:
      return "Timeout";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "ConnectionReset";
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "ConnectionClosed";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return "CertificateError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return "TlsError";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return "ProtocolError";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "ProxyError";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "UnsupportedScheme";
    case CURLE_URL_MALFORMAT:
      return "InvalidUrl";
    default:
      return "NetworkError";
  }
}

// Where an answer's body goes: kept up to MAX_ANSWER_BYTES; anything larger ends the transfer.
struct BodySink {
  std::string body;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (sink->body.size() + bytes > MAX_ANSWER_BYTES) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Keeps the Retry-After value of the last answer's headers (a new status line, as after a
// "100 Continue", starts afresh).
size_t collect_retry_after(char* data, size_t size, size_t count, void* user) {
  auto* value = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (value == nullptr) return bytes;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) value->clear();
  constexpr std::string_view NAME = "retry-after:";
  if (line.size() > NAME.size()) {
    std::string head(line.substr(0, NAME.size()));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head == NAME) *value = support::trim(support::replace_invalid_utf8(line.substr(NAME.size())));
  }
  return bytes;
}

// Owns one curl_slist.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw ServerError(transport_message("NetworkError"));
    list = next;
  }
};

struct Answer {
  long status = 0;
  std::string body;
};

}  // namespace

struct OrvexClient::Impl {
  CURL* handle = nullptr;
  std::string token;
  bool token_ok = true;
  bool verify_tls = true;
  double timeout_seconds = REQUEST_TIMEOUT;
  // Stall watch of the transfer under way.
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
  bool cancelled = false;
  std::function<bool()> cancel_check;
  std::function<double()> now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // Per endpoint: no request before this reading of `now`, and the status that asked for it.
  std::map<std::string, std::pair<double, int>> not_before;

  ~Impl() { close(); }

  static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->cancel_check && impl->cancel_check()) {
      impl->cancelled = true;
      return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (down != impl->last_down || up != impl->last_up) {
      impl->last_down = down;
      impl->last_up = up;
      impl->last_activity = now;
      return 0;
    }
    if (now - impl->last_activity > std::chrono::duration<double>(impl->timeout_seconds)) {
      impl->stalled = true;
      return 1;
    }
    return 0;
  }

  void close() {
    if (handle != nullptr) {
      curl_easy_cleanup(handle);
      handle = nullptr;
    }
  }

  void open() {
    global_init_once();
    handle = curl_easy_init();
    if (handle == nullptr) return;  // every request then fails with a transport error
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Our paths are built segment by segment; nothing should rewrite them on the way.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
    // The same limit for connecting and for every stall while sending or receiving: a transfer
    // that moves no byte for that long is given up (watched in on_progress, which is finer than
    // curl's own low-speed check). A whole request that trickles on, a byte now and then, ends
    // after a few stall limits, so a slow answer cannot hold the loop for ever.
    const long limit_ms = std::max(1L, std::lround(timeout_seconds * 1000.0));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     std::max(1L, std::lround(timeout_seconds * 1000.0 * REQUEST_TOTAL_FACTOR)));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collect_retry_after);
  }

  // `endpoint` names the operation, for the waits the cloud asks for with Retry-After.
  Answer perform(const std::string& endpoint, const std::string& method, const std::string& url,
                 const std::string* body, const char* content_type) {
    if (!token_ok) throw AgentRejected(UNUSABLE_TOKEN);
    if (handle == nullptr) throw ServerError(transport_message("ClientClosed"));
    if (const auto it = not_before.find(endpoint); it != not_before.end()) {
      const double left = it->second.first - now();
      if (left > 0) {
        // Not sent: the cloud asked us to wait this long before asking this again.
        const int status = it->second.second;
        throw ServerError(std::to_string(status) + " 云端要求 " +
                              std::to_string(static_cast<long>(std::ceil(left))) + " 秒后再试",
                          status);
      }
      not_before.erase(it);
    }

    HeaderList headers;
    headers.add("X-Agent-Token: " + token);
    // curl would otherwise wait for "100 Continue" before sending a large body.
    headers.add("Expect:");
    if (content_type != nullptr) headers.add(std::string("Content-Type: ") + content_type);

    Answer answer;
    BodySink sink;
    std::string retry_after;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &retry_after);
    if (method == "GET") {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }
    last_activity = std::chrono::steady_clock::now();
    last_down = last_up = 0;
    stalled = false;
    cancelled = false;
    if (cancel_check && cancel_check()) throw RequestCancelled();
    const CURLcode code = curl_easy_perform(handle);
    // Leave no pointer to this call's locals behind in the handle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);

    if (code != CURLE_OK) {
      if (cancelled) throw RequestCancelled();
      long os_errno = 0;
      curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
      const std::string kind = sink.too_large ? "AnswerTooLarge"
                               : stalled      ? "Timeout"
                                              : failure_kind(code, os_errno);
      support::get_logger("qox.agent.client")
          ->debug("{} {} failed: {} ({})", method, url, curl_easy_strerror(code), kind);
      throw ServerError(transport_message(kind));
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    if (answer.status == 429 || answer.status == 503) {
      if (auto wait = retry_after_seconds(retry_after, std::time(nullptr)); wait && *wait > 0)
        not_before[endpoint] = {now() + *wait, static_cast<int>(answer.status)};
    }
    return answer;
  }
};

bool ServerError::permanent() const {
  if (!status_ || *status_ < 400 || *status_ >= 500) return false;
  return *status_ != 401 && *status_ != 403 && *status_ != 408 && *status_ != 426 && *status_ != 429;
}

std::string normalize_server_url(std::string server_url) {
  // curl would guess http for an address without a scheme and send the token in the clear.
  if (server_url.find("://") == std::string::npos) server_url = "https://" + server_url;
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  return server_url;
}

OrvexClient::OrvexClient(std::string server_url, std::string token, bool verify_tls, double timeout_seconds)
    : impl_(std::make_unique<Impl>()) {
  base_url_ = normalize_server_url(std::move(server_url));
  impl_->token_ok = token_is_sendable(token);
  impl_->token = std::move(token);
  impl_->verify_tls = verify_tls;
  impl_->timeout_seconds = timeout_seconds;
  impl_->open();
}

OrvexClient::~OrvexClient() { close(); }

void release_thread_network_state() { OPENSSL_thread_stop(); }

void OrvexClient::close() {
  if (impl_) impl_->close();
}

void OrvexClient::set_clock(std::function<double()> now) { impl_->now = std::move(now); }

void OrvexClient::set_cancel_check(std::function<bool()> cancelled) {
  impl_->cancel_check = std::move(cancelled);
}

std::string detail_text(std::string_view body) {
  const std::string text = support::replace_invalid_utf8(body);
  std::string detail = text;
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const auto it = parsed.find("detail");
    if (it != parsed.end()) {
      // A non-text detail (a list of validation errors, a number, null) is shown as its JSON text.
      detail =
          it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return support::char_prefix(detail, DETAIL_CHARS);
}

namespace {

enum class Reading { Json, Ignore };

// Maps an answer to the operation's result. Answers of the operations whose answer is ignored
// (result, failure, image) are not parsed: a stored record must not be reported as lost
// because the cloud acknowledged it with a body that is not JSON. Redirects are not followed and
// are no acceptance either: the record went nowhere.
std::optional<Json> read_answer(const Answer& answer, Reading reading) {
  const int status = static_cast<int>(answer.status);
  if (status == 401 || status == 403 || status == 426) {
    throw AgentRejected(detail_text(answer.body), status);
  }
  if (status >= 300) {
    throw ServerError(std::to_string(status) + " " + detail_text(answer.body), status);
  }
  if (answer.status == 204 || answer.body.empty() || reading == Reading::Ignore) return std::nullopt;
  Json parsed = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw ServerError(std::to_string(status) + " " + UNREADABLE_ANSWER, status);
  }
  return parsed;
}

bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::string json_body(const Json& payload) {
  // Invalid UTF-8 in a text member is replaced rather than making the whole request fail.
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The run id of a task answer that is not valid UTF-8, when the bad bytes are outside it.
std::optional<std::string> readable_run_id(std::string_view body) {
  const Json repaired = Json::parse(support::replace_invalid_utf8(body), nullptr, /*allow_exceptions=*/false);
  if (!repaired.is_object()) return std::nullopt;
  const auto it = repaired.find("run_id");
  if (it == repaired.end() || !it->is_string()) return std::nullopt;
  const std::string run_id = it->get<std::string>();
  if (run_id.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;  // U+FFFD: bad bytes in it
  return run_id;
}

}  // namespace

std::optional<Json> OrvexClient::heartbeat(const Json& payload) {
  const std::string body = json_body(payload);
  return read_answer(
      impl_->perform("heartbeat", "POST", base_url_ + "/agent/heartbeat", &body, "application/json"),
      Reading::Json);
}

std::optional<Json> OrvexClient::next_task() {
  const Answer answer = impl_->perform("next", "GET", base_url_ + "/agent/tasks/next", nullptr, nullptr);
  if (answer.status >= 200 && answer.status < 300 && answer.status != 204 && !answer.body.empty() &&
      !support::is_valid_utf8(answer.body)) {
    throw TaskNotUtf8(std::to_string(answer.status) + " " + TASK_NOT_UTF8_ERROR,
                      static_cast<int>(answer.status), readable_run_id(answer.body));
  }
  auto task = read_answer(answer, Reading::Json);
  if (task && is_empty_value(*task)) return std::nullopt;
  return task;
}

void OrvexClient::push_result(const std::string& run_id, const Json& payload) {
  const std::string body = json_body(payload);
  read_answer(
      impl_->perform("result", "POST", base_url_ + run_path(run_id, "result"), &body, "application/json"),
      Reading::Ignore);
}

void OrvexClient::push_failure(const std::string& run_id, const Json& payload) {
  const std::string body = json_body(payload);
  read_answer(
      impl_->perform("failed", "POST", base_url_ + run_path(run_id, "failed"), &body, "application/json"),
      Reading::Ignore);
}

void OrvexClient::push_product_image(const std::string& run_id, std::string_view jpeg) {
  const std::string body(jpeg);
  read_answer(impl_->perform("image", "POST", base_url_ + run_path(run_id, "image"), &body, "image/jpeg"),
              Reading::Ignore);
}

}  // namespace qox
