// Posting a task's outcome, and sending again what the cloud could not take.
#include "agent/runner_posting.hpp"

#include "agent/client.hpp"
#include "agent/outbox.hpp"
#include "agent/phone_lease.hpp"
#include "agent/scraper/product_image.hpp"
#include "agent/staff_words.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/type_name.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.runner"); }

}  // namespace

TaskReport TaskReport::not_run(std::string run_id, std::string title, std::string serial, std::string error) {
  TaskReport report{std::move(run_id), std::move(title), std::move(serial), {}, std::nullopt};
  report.outcome.error = std::move(error);
  return report;
}

Poster::Poster(RunnerContext& context) : context_(context) {}

Poster::~Poster() = default;

void Poster::open() {
  if (outbox_) return;
  const std::filesystem::path root = context_.options().output_root;
  outbox_ = std::make_unique<Outbox>(
      root, [root](const std::string& serial) { return PhoneLease::held_elsewhere(root, serial); });
}

std::optional<std::string> Poster::mark_started(const std::string& run_id, const std::string& serial) {
  return outbox_->mark_started(run_id, serial);
}

Poster::Posting Poster::post_record(Session& session, const PendingRecord& record) {
  StatusModel& status = context_.status();
  Posting posting;
  try {
    if (record.kind == "result")
      session.client->push_result(record.run_id, record.body);
    else
      session.client->push_failure(record.run_id, record.body);
    status.note_answer();
    posting.how = Posted::accepted;
  } catch (const AgentRejected& e) {
    outbox_->release(record);
    context_.reject(e.status(), e.what());
    posting.how = Posted::rejected;
  } catch (const RequestCancelled& e) {
    outbox_->release(record);
    posting.error_text = e.what();
    posting.how = Posted::cancelled;
  } catch (const ServerError& e) {
    posting.error_text = e.what();
    posting.error_words = cloud_failure_words(e.what(), e.status());
    if (e.permanent()) {
      status.note_answer();  // refused for good, by the service itself
      // Sending it again cannot help: keep it beside its run, with the answer, and say so once.
      const auto kept = outbox_->refuse(record, *e.status(), e.what());
      const std::string what = record.kind == "result" ? "结果" : "失败记录";
      const std::string head = "云端拒收了运行 " + record.run_id + " 的" + what + "，不再重传" +
                               (kept ? "（已留在本地 " + kept->filename().string() + "）" : std::string()) +
                               "：";
      status.emit(EventLevel::warn, head + posting.error_words, e.what(), head + e.what());
      posting.how = Posted::refused;
    } else {
      outbox_->release(record);
      posting.how = Posted::kept;
    }
  }
  return posting;
}

void Poster::accepted(Session& session, const PendingRecord& record, const std::string& title) {
  StatusModel& status = context_.status();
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
    status.count_completed();
    status.emit(EventLevel::ok, "采集完成 · " + title + price_suffix(record.body.value("snapshot", Json())));
    push_image(*session.client, record.run_id);
  } else {
    auto error = support::text_member(record.body, "error");
    if (error.empty()) error = "未知错误";
    // Staff read which phone and what to do; the error as the scrape gave it is the detail, the
    // log line and what the cloud got.
    const std::string phone = status.phone_name(support::text_member(record.body, "device_serial"));
    status.emit(EventLevel::err, "采集失败 · " + title + " · " + task_failure_sentence(error, phone), error,
                "采集失败 · " + error);
  }
}

Step Poster::post(Session& session, const TaskReport& report) {
  StatusModel& status = context_.status();
  const std::string& run_id = report.run_id;
  const std::optional<Json>& snapshot = report.outcome.snapshot;
  const bool is_result = snapshot.has_value();
  Json body = Json::object();
  if (is_result) {
    body["snapshot"] = *snapshot;
  } else {
    const std::string error = report.outcome.error.value_or("");
    body["error"] = error.empty() ? "未知错误" : error;
  }
  body["device_serial"] = report.serial;
  body["duration_seconds"] = report.outcome.duration_seconds;

  // The record goes to disk before it goes to the cloud, so a failed post loses nothing.
  std::optional<PendingRecord> record;
  try {
    record = outbox_->put(run_id, is_result ? "result" : "failure", body, report.marker);
  } catch (const std::exception& e) {
    logger()->error("运行 {} 的记录没能存到本地：{}", run_id, e.what());
  }
  const bool kept = record && record->file;
  if (is_result) {
    std::lock_guard lock(titles_mutex_);
    titles_[run_id] = report.title;
  }
  if (!record) {
    // Not even in memory: post it once, as it is, and say so when that fails too.
    PendingRecord loose{run_id, is_result ? "result" : "failure", body, 0, std::nullopt, std::nullopt};
    session.cancellable = false;
    const Posting posting = post_record(session, loose);
    session.cancellable = true;
    if (posting.how == Posted::rejected) return Step::leave;
    if (posting.how == Posted::accepted) accepted(session, loose, report.title);
    if (posting.how == Posted::kept)
      status.emit(EventLevel::warn, "结果传不上去，也没能存到本地：" + posting.error_words,
                  posting.error_text, "结果传不上去，也没能存到本地：" + posting.error_text);
    return Step::go_on;
  }

  // A record that lives only in memory is not abandoned half-sent by a stop.
  session.cancellable = kept;
  const Posting posting = post_record(session, *record);
  session.cancellable = true;
  switch (posting.how) {
    case Posted::accepted:
      accepted(session, *record, report.title);
      return Step::go_on;
    case Posted::rejected:
      return Step::leave;
    case Posted::refused:
      return Step::go_on;
    case Posted::cancelled:
      status.emit(EventLevel::warn, "节点正在停止，结果已存在本地，下次启动后补传");
      return Step::go_on;
    case Posted::kept:
      if (kept)
        context_.cloud_trouble(EventLevel::warn, "结果暂时传不上去，已存在本地，恢复后自动补传：",
                               posting.error_words, posting.error_text);
      else  // held in memory only: resent while this process runs
        context_.cloud_trouble(EventLevel::warn, "结果暂时传不上去，稍后自动补传（没能存盘）：",
                               posting.error_words, posting.error_text);
      return Step::go_on;
  }
  return Step::go_on;
}

Step Poster::hand_over(Session& session) {
  outbox_->recheck_deferred();
  for (const auto& record : outbox_->pending()) {
    if (context_.stopping()) break;
    if (record.kind != "result" && record.kind != "failure") continue;
    if (!outbox_->claim(record)) continue;  // a worker is posting it right now
    const Posting posting = post_record(session, record);
    if (posting.how == Posted::rejected) return Step::leave;
    if (posting.how == Posted::cancelled) break;
    if (posting.how == Posted::refused) continue;  // one bad record must not block the others
    if (posting.how == Posted::kept) {
      // During an outage the heartbeat's warning has said it already.
      if (context_.in_cloud_trouble())
        logger()->debug("补传运行 {} 的记录失败：{}", record.run_id, posting.error_text);
      else
        logger()->warn("补传运行 {} 的记录失败：{}", record.run_id, posting.error_text);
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

void Poster::push_image(OrvexClient& client, const std::string& run_id) {
  try {
    auto image = scraper::extract(run_folder(context_.options().output_root, run_id));
    if (!image || image->empty()) return;
    client.push_product_image(run_id, *image);
  } catch (const std::exception& e) {
    logger()->debug("商品图回传失败 run={} | {}: {}", run_id, support::type_name(e), e.what());
  } catch (...) {
    logger()->debug("商品图回传失败 run={}", run_id);
  }
}

}  // namespace qox
