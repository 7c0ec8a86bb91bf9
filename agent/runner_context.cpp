#include "agent/runner_context.hpp"

#include <chrono>

#include "agent/client.hpp"
#include "agent/support/log.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

// Real time, for the grace a stopping node gives a request in flight (not the loop's clock seam:
// it measures how long the network keeps us, which no test clock can stand in for).
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Session::Session() = default;
Session::~Session() = default;

RunnerContext::RunnerContext(RunnerOptions options, std::shared_ptr<support::Clock> clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : support::system_clock()),
      adb_(options_.adb ? options_.adb : adb::process_adb(options_.adb_path)),
      listing_adb_(adb::with_cancel(adb_, [this] { return stop_flag_.is_set(); })),
      status_(server_label(options_.server), options_.on_change, clock_) {
  if (options_.activity) status_.keep_activity_in(options_.activity, options_.server);
}

std::unique_ptr<Session> RunnerContext::open_session() {
  auto session = std::make_unique<Session>();
  session->client = std::make_unique<OrvexClient>(options_.server, options_.token, !options_.insecure);
  Session* raw = session.get();
  session->client->set_clock([clock = clock_] { return clock->monotonic(); });
  session->client->set_cancel_check([this, raw] { return raw->cancellable.load() && cancel_requests(); });
  return session;
}

void RunnerContext::clear_stop() {
  stop_flag_.clear();
  stop_at_.store(-1);
}

void RunnerContext::halt() {
  double expected = -1;
  stop_at_.compare_exchange_strong(expected, steady_seconds());
  stop_flag_.set();
}

bool RunnerContext::cancel_requests() const {
  if (!stop_flag_.is_set()) return false;
  const double at = stop_at_.load();
  return at < 0 || steady_seconds() - at >= STOP_GRACE_SECONDS;
}

void RunnerContext::wait_unless_stopped(double seconds) { clock_->wait(stop_flag_, seconds); }

void RunnerContext::failed() {
  int expected = 0;
  exit_code_.compare_exchange_strong(expected, 1);
}

void RunnerContext::reject(int status, const std::string& message) {
  // The headline follows what the cloud said, wherever it said it.
  const std::string headline = status == 426 ? "节点版本过低" : "令牌被拒绝";
  exit_code_.store(2);
  status_.note_answer();  // the service itself answered: the address is right
  status_.reject(headline, message, status == 426 ? "outdated" : "token_rejected");
  status_.emit(EventLevel::err, "节点被拒绝：" + message);
}

// The event as always (the feed folds its repeats), but the log hears of an outage only when it
// starts (and, through cloud_fine, when it ends), not at every poll. The feed says what happened in
// words; the cloud's or the network's own text is its detail and the log's line.
void RunnerContext::cloud_trouble(EventLevel level, const std::string& what, const std::string& words,
                                  const std::string& technical) {
  const bool already = cloud_trouble_.exchange(true);
  status_.emit(
      level, what + words, technical,
      already ? std::nullopt : std::optional<std::string>(what + technical + "（恢复之前不再重复记录）"));
}

void RunnerContext::cloud_fine() {
  status_.note_answer();
  if (cloud_trouble_.exchange(false)) logger()->info("云端恢复连接");
}

}  // namespace qox
