// Posting a task's outcome, and sending again what the cloud could not take: every record goes to
// the outbox on disk before it goes to the cloud, and leaves it only once the cloud took it (or
// refused it for good).
#include "agent/client.hpp"
#include "agent/outbox.hpp"
#include "agent/runner.hpp"
#include "agent/scraper/product_image.hpp"
#include "agent/staff_words.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/type_name.hpp"
#include "agent/task_run.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

}  // namespace

Runner::Posted Runner::post_record(Session& session, const PendingRecord& record, std::string& error_text,
                                   std::string* error_words) {
  try {
    if (record.kind == "result")
      session.client->push_result(record.run_id, record.body);
    else
      session.client->push_failure(record.run_id, record.body);
    status_.note_answer();
    return Posted::accepted;
  } catch (const AgentRejected& e) {
    outbox_->release(record);
    reject(e.status(), e.what());
    return Posted::rejected;
  } catch (const RequestCancelled& e) {
    outbox_->release(record);
    error_text = e.what();
    return Posted::cancelled;
  } catch (const ServerError& e) {
    error_text = e.what();
    if (error_words) *error_words = cloud_failure_words(e.what(), e.status());
    if (e.permanent()) {
      status_.note_answer();  // refused for good, by the service itself
      // Sending it again cannot help: keep it beside its run, with the answer, and say so once.
      const auto kept = outbox_->refuse(record, *e.status(), e.what());
      const std::string what = record.kind == "result" ? "结果" : "失败记录";
      const std::string head = "云端拒收了运行 " + record.run_id + " 的" + what + "，不再重传" +
                               (kept ? "（已留在本地 " + kept->filename().string() + "）" : std::string()) +
                               "：";
      status_.emit(EventLevel::warn, head + cloud_failure_words(e.what(), e.status()), e.what(),
                   head + e.what());
      return Posted::refused;
    }
    outbox_->release(record);
    return Posted::kept;
  }
}

void Runner::accepted(Session& session, const PendingRecord& record, const std::string& title) {
  try {
    outbox_->remove(record);
  } catch (const std::exception& e) {
    logger()->warn("运行 {} 的本地记录没能删除，之后会再补传一次：{}", record.run_id, e.what());
  }
  {
    std::lock_guard lock(titles_mutex_);
    titles_.erase(record.run_id);
  }
  if (record.kind == "result") {
    status_.count_completed();
    status_.emit(EventLevel::ok, "采集完成 · " + title + price_suffix(record.body.value("snapshot", Json())));
    push_image(*session.client, record.run_id);
  } else {
    auto error = support::text_member(record.body, "error");
    if (error.empty()) error = "未知错误";
    // Staff read which phone and what to do; the error as the scrape gave it is the detail, the
    // log line and what the cloud got.
    const std::string phone = status_.phone_name(support::text_member(record.body, "device_serial"));
    status_.emit(EventLevel::err, "采集失败 · " + title + " · " + task_failure_sentence(error, phone), error,
                 "采集失败 · " + error);
  }
}

Runner::Step Runner::post_outcome(Session& session, const std::string& run_id, const std::string& title,
                                  const std::string& serial, const std::optional<Json>& snapshot,
                                  const std::string& error, int duration,
                                  const std::optional<std::string>& marker) {
  const bool is_result = snapshot.has_value();
  Json body = Json::object();
  if (is_result)
    body["snapshot"] = *snapshot;
  else
    body["error"] = error.empty() ? "未知错误" : error;
  body["device_serial"] = serial;
  body["duration_seconds"] = duration;

  // The record goes to disk before it goes to the cloud, so a failed post loses nothing.
  std::optional<PendingRecord> record;
  try {
    record = outbox_->put(run_id, is_result ? "result" : "failure", body, marker);
  } catch (const std::exception& e) {
    logger()->error("运行 {} 的记录没能存到本地：{}", run_id, e.what());
  }
  const bool kept = record && record->file;
  if (is_result) {
    std::lock_guard lock(titles_mutex_);
    titles_[run_id] = title;
  }
  if (!record) {
    // Not even in memory: post it once, as it is, and say so when that fails too.
    PendingRecord loose{run_id, is_result ? "result" : "failure", body, 0, std::nullopt, std::nullopt};
    std::string error_text, error_words;
    session.cancellable = false;
    const Posted posted = post_record(session, loose, error_text, &error_words);
    session.cancellable = true;
    if (posted == Posted::rejected) return Step::leave;
    if (posted == Posted::accepted) accepted(session, loose, title);
    if (posted == Posted::kept)
      status_.emit(EventLevel::warn, "结果传不上去，也没能存到本地：" + error_words, error_text,
                   "结果传不上去，也没能存到本地：" + error_text);
    return Step::go_on;
  }

  // A record that lives only in memory is not abandoned half-sent by a stop.
  session.cancellable = kept;
  std::string error_text, error_words;
  const Posted posted = post_record(session, *record, error_text, &error_words);
  session.cancellable = true;
  switch (posted) {
    case Posted::accepted:
      accepted(session, *record, title);
      return Step::go_on;
    case Posted::rejected:
      return Step::leave;
    case Posted::refused:
      return Step::go_on;
    case Posted::cancelled:
      status_.emit(EventLevel::warn, "节点正在停止，结果已存在本地，下次启动后补传");
      return Step::go_on;
    case Posted::kept:
      if (kept)
        cloud_trouble(EventLevel::warn, "结果暂时传不上去，已存在本地，恢复后自动补传：", error_words,
                      error_text);
      else  // held in memory only: resent while this process runs
        cloud_trouble(EventLevel::warn, "结果暂时传不上去，稍后自动补传（没能存盘）：", error_words,
                      error_text);
      return Step::go_on;
  }
  return Step::go_on;
}

Runner::Step Runner::resend_pending(Session& session) {
  for (const auto& record : outbox_->pending()) {
    if (stop_flag_.is_set()) break;
    if (record.kind != "result" && record.kind != "failure") continue;
    if (!outbox_->claim(record)) continue;  // a worker is posting it right now
    std::string error_text;
    const Posted posted = post_record(session, record, error_text);
    if (posted == Posted::rejected) return Step::leave;
    if (posted == Posted::cancelled) break;
    if (posted == Posted::refused) continue;  // one bad record must not block the others
    if (posted == Posted::kept) {
      // During an outage the heartbeat's warning has said it already.
      if (cloud_trouble_.load())
        logger()->debug("补传运行 {} 的记录失败：{}", record.run_id, error_text);
      else
        logger()->warn("补传运行 {} 的记录失败：{}", record.run_id, error_text);
      break;  // the cloud is not taking anything right now
    }
    std::string title;
    {
      std::lock_guard lock(titles_mutex_);
      if (auto it = titles_.find(record.run_id); it != titles_.end()) title = it->second;
    }
    if (title.empty() && record.body.contains("snapshot"))
      title = support::text_member(record.body["snapshot"], "title");
    if (title.empty()) title = "商品";
    accepted(session, record, title);
  }
  return Step::go_on;
}

void Runner::push_image(OrvexClient& client, const std::string& run_id) {
  try {
    auto image = scraper::extract(run_folder(options_.output_root, run_id));
    if (!image || image->empty()) return;
    client.push_product_image(run_id, *image);
  } catch (const std::exception& e) {
    logger()->debug("商品图回传失败 run={} | {}: {}", run_id, support::type_name(e), e.what());
  } catch (...) {
    logger()->debug("商品图回传失败 run={}", run_id);
  }
}

}  // namespace qox
