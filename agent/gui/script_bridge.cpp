/*
 * Runs page calls on a pool of detached worker threads that grows on demand and shrinks when idle.
 * A call is queued under one mutex, and either an idle worker is woken or a new one started; the
 * worker parses the message, runs the handler and passes the answer to the call's completion
 * function. Queue, counters and closing flag sit in a block shared by the bridge and its workers,
 * so a slow call can outlast the bridge. Closing refuses new calls but lets the workers empty the
 * queue first.
 */
#include "agent/gui/script_bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent/support/log.hpp"
#include "agent/support/thread_name.hpp"

namespace qox::gui {

namespace {

// Idle workers beyond this many end after kIdleSeconds without work; a poll a second keeps one.
constexpr std::size_t kKeepIdle = 2;
constexpr auto kIdleSeconds = std::chrono::seconds(30);

BridgeAnswer failure(std::string message) {
  BridgeAnswer a;
  a.error = std::move(message);
  return a;
}

}  // namespace

// The outputs are written only after each check has passed, so a throw leaves them untouched.
// Missing or null args become an empty array: {"method":"x"} yields "x" and [].
void parse_bridge_message(const std::string& message, std::string& method, Json& args) {
  Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw std::invalid_argument("调用格式不对：不是 JSON 对象");
  auto m = parsed.find("method");
  if (m == parsed.end() || !m->is_string()) throw std::invalid_argument("调用格式不对：缺少方法名");
  auto a = parsed.find("args");
  if (a != parsed.end() && !a->is_array() && !a->is_null())
    throw std::invalid_argument("调用格式不对：参数不是数组");
  method = m->get<std::string>();
  args = (a == parsed.end() || a->is_null()) ? Json::array() : std::move(*a);
}

std::string bridge_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each worker holds a shared_ptr to this block, so it stays valid for calls still running after
// the bridge is destroyed.
struct ScriptBridge::Shared {
  explicit Shared(ScriptHandler h) : handler(std::move(h)) {}

  struct Job {
    std::string message;
    Done done;
  };

  // Called without the mutex and possibly by several workers at once, so it must cope with
  // concurrent calls.
  const ScriptHandler handler;
  mutable std::mutex mutex;
  std::condition_variable work;   // a job was queued, or closing began
  std::condition_variable ended;  // a worker finished a job or ended
  std::deque<Job> jobs;           // guarded by mutex
  std::size_t idle = 0;           // workers waiting for a job; guarded by mutex
  std::size_t threads = 0;        // workers alive; guarded by mutex
  std::size_t running = 0;        // jobs being answered; guarded by mutex
  bool closing = false;           // guarded by mutex

  BridgeAnswer answer(const std::string& message) const {
    std::string method;
    Json args;
    try {
      parse_bridge_message(message, method, args);
    } catch (const std::exception& e) {
      return failure(e.what());
    }
    try {
      BridgeAnswer a;
      a.json = bridge_json_text(handler(method, args));
      a.ok = true;
      return a;
    } catch (const std::exception& e) {
      return failure(e.what());
    } catch (...) {
      return failure("调用失败：未知错误");
    }
  }

  static void work_loop(std::shared_ptr<Shared> self) {
    support::set_current_thread_name("qox-bridge");
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      // The wait releases the mutex; woke is false only when the time ran out with no job and no
      // closing.
      const bool woke =
          self->work.wait_for(lock, kIdleSeconds, [&] { return !self->jobs.empty() || self->closing; });
      --self->idle;
      // Jobs are looked at before closing, so calls queued before close() are still answered. This
      // worker has already left the idle count: of three idle workers, the first to time out sees
      // 2 and ends, the next sees 1 and stays.
      if (self->jobs.empty()) {
        if (self->closing || (!woke && self->idle >= kKeepIdle)) break;
        continue;
      }
      Job job = std::move(self->jobs.front());
      self->jobs.pop_front();
      ++self->running;
      // Handler and completion run unlocked, so other calls can be queued and answered meanwhile.
      lock.unlock();
      BridgeAnswer a = self->answer(job.message);
      try {
        job.done(std::move(a));
      } catch (const std::exception& e) {
        support::get_logger("qox.gui")->error("页面调用的回复没有送出：{}", e.what());
      }
      // Destroys the completion function and what it captured before the job stops counting as
      // running, and outside the mutex, since those destructors are unknown code.
      job = Job{};
      lock.lock();
      --self->running;
      self->ended.notify_all();
    }
    --self->threads;
    self->ended.notify_all();
  }
};

ScriptBridge::ScriptBridge(ScriptHandler handler) : shared_(std::make_shared<Shared>(std::move(handler))) {}

ScriptBridge::~ScriptBridge() { close(); }

void ScriptBridge::call(const std::string& message, Done done) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->closing) {
    lock.unlock();
    // Answered on a thread of its own, as every other call, so the caller never re-enters itself.
    try {
      std::thread([done = std::move(done)] { done(failure("窗口已经关闭")); }).detach();
    } catch (const std::system_error&) {
    }
    return;
  }
  shared_->jobs.push_back({message, std::move(done)});
  if (shared_->idle > 0) {
    shared_->work.notify_one();
    return;
  }
  // Counted before the thread starts, and taken back if it cannot start. The mutex is held
  // throughout, so the new worker cannot touch the queue until this call lets go.
  ++shared_->threads;
  try {
    std::thread(Shared::work_loop, shared_).detach();
  } catch (const std::system_error& e) {
    --shared_->threads;
    // No new thread: a running worker takes the job when it is free.
    support::get_logger("qox.gui")->warn("无法为页面调用新开线程：{}", e.what());
    // With no worker alive nobody would take the job. It is still the last in the queue because
    // the mutex was never released; it is answered after unlocking so that the completion may call
    // the bridge again.
    if (shared_->threads == 0) {
      Shared::Job job = std::move(shared_->jobs.back());
      shared_->jobs.pop_back();
      lock.unlock();
      job.done(failure(std::string("无法处理调用：") + e.what()));
    }
  }
}

// Can be called again, as the destructor does after an explicit close(); it then waits only for
// what is left.
void ScriptBridge::close(double seconds) {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->work.notify_all();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  shared_->ended.wait_until(lock, until, [&] { return shared_->running == 0 && shared_->jobs.empty(); });
}

std::size_t ScriptBridge::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace qox::gui
