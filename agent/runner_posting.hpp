#pragma once
// Posting a task's outcome, and sending again what the cloud could not take: every record goes to
// the outbox on disk (outbox.hpp) before it goes to the cloud, and leaves it only once the cloud
// took it (or refused it for good). Used by the loop thread and the workers at once.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/runner_context.hpp"
#include "agent/task_run.hpp"

namespace qox {

class Outbox;
struct PendingRecord;

// What the cloud is told of one task: its run, its title for the feed, the phone, what the scrape
// gave, and the marker its run folder held while it ran (see Outbox::mark_started).
struct TaskReport {
  std::string run_id;
  std::string title;
  std::string serial;
  TaskOutcome outcome;
  std::optional<std::string> marker;

  // A task that was not run, reported as failed with `error`.
  static TaskReport not_run(std::string run_id, std::string title, std::string serial, std::string error);
};

class Poster {
 public:
  explicit Poster(RunnerContext& context);
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Makes the outbox at the first start (it looks for what an earlier run left); later starts keep it.
  void open();

  // Leaves the marker of a task that starts now in its run folder (see Outbox::mark_started).
  std::optional<std::string> mark_started(const std::string& run_id, const std::string& serial);
  // Keeps the report on disk, then posts it; the feed says how it went. Leave after a rejection.
  Step post(Session& session, const TaskReport& report);
  // The cloud is reachable: looks again at tasks an earlier node left behind on a phone that was
  // busy then, and sends the kept records, oldest first, until the cloud stops taking them.
  Step hand_over(Session& session);

 private:
  // What became of one record's post.
  enum class Posted { accepted, refused, kept, cancelled, rejected };
  struct Posting {
    Posted how = Posted::accepted;
    std::string error_text;   // the failure's text, when it failed
    std::string error_words;  // the same in staff's words
  };
  // Posts one stored record; says whether it was accepted, refused for good, kept for later,
  // given up at a stop or answered by a rejection (the event says which where one is due).
  Posting post_record(Session& session, const PendingRecord& record);
  // A record the cloud took: forgotten, counted and announced (a result's thumbnail follows).
  void accepted(Session& session, const PendingRecord& record, const std::string& title);
  // Best-effort thumbnail upload for an accepted result; errors are logged at debug level.
  void push_image(OrvexClient& client, const std::string& run_id);

  RunnerContext& context_;
  std::unique_ptr<Outbox> outbox_;  // made by open() on the loop thread, before any worker starts
  // Task titles of records posted by this process, for the events of their resend.
  std::mutex titles_mutex_;
  std::map<std::string, std::string> titles_;  // guarded by titles_mutex_
};

}  // namespace qox
