#include "agent/runner.hpp"

#include <algorithm>
#include <chrono>

#include "agent/client.hpp"
#include "agent/runner_context.hpp"
#include "agent/runner_loop.hpp"
#include "agent/runner_posting.hpp"
#include "agent/runner_workers.hpp"
#include "agent/support/thread_name.hpp"

namespace qox {

std::shared_ptr<Runner> Runner::create(RunnerOptions options, std::shared_ptr<support::Clock> clock) {
  return std::make_shared<Runner>(Private{}, std::move(options), std::move(clock));
}

Runner::Runner(Private, RunnerOptions options, std::shared_ptr<support::Clock> clock)
    : context_(std::make_unique<RunnerContext>(std::move(options), std::move(clock))),
      poster_(std::make_unique<Poster>(*context_)),
      workers_(std::make_unique<WorkerPool>(*context_,
                                            [this](Session& session, const std::string& serial) {
                                              return loop_->serve_phone(session, serial);
                                            })),
      loop_(std::make_unique<RunnerLoop>(*context_, *poster_, *workers_)) {}

Runner::~Runner() = default;

void Runner::start() {
  std::lock_guard lock(thread_mutex_);
  if (thread_alive_) return;
  context_->clear_stop();
  context_->status().clear_rejection();
  auto self = shared_from_this();
  std::thread thread([self] {
    support::set_current_thread_name("qox-runner");
    self->loop_->run(self);
    release_thread_network_state();
    {
      std::lock_guard done(self->thread_mutex_);
      self->thread_alive_ = false;
    }
    self->thread_cv_.notify_all();
  });
  thread_started_ = true;
  thread_alive_ = true;
  thread_id_ = thread.get_id();
  // Detached: the loop must never keep the process alive, and `self` keeps this Runner valid
  // for as long as the thread runs.
  thread.detach();
}

int Runner::stop(double timeout) {
  context_->halt();
  std::unique_lock lock(thread_mutex_);
  if (!thread_started_ || std::this_thread::get_id() == thread_id_) return context_->exit_code();
  const double limit = std::clamp(timeout, 0.0, 1e9);
  thread_cv_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return !thread_alive_; });
  return context_->exit_code();
}

bool Runner::is_running() const {
  std::lock_guard lock(thread_mutex_);
  return thread_alive_;
}

int Runner::wait() {
  std::unique_lock lock(thread_mutex_);
  while (thread_alive_) thread_cv_.wait_for(lock, std::chrono::duration<double>(WAIT_SLICE_SECONDS));
  return context_->exit_code();
}

int Runner::exit_code() const { return context_->exit_code(); }

Json Runner::snapshot() const { return context_->status().snapshot(); }

namespace testing {

void emit(Runner& runner, EventLevel level, const std::string& message) {
  runner.context_->status().emit(level, message);
}

void sync_devices(Runner& runner, const Json& raw, const std::optional<std::string>& busy_serial,
                  const std::string& busy_detail) {
  runner.context_->status().sync_devices(raw, busy_serial, busy_detail);
}

}  // namespace testing

}  // namespace qox
