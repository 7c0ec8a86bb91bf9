#pragma once
// Results and failures that the cloud has not yet accepted, kept on disk so none is lost.
// A record is written into its run folder before it is posted and removed once the cloud has
// taken it; pending records are sent again, oldest first, once the cloud answers. A record the
// cloud refused for good is never resent and never deleted: it is kept beside the run under a
// name that says so, with the cloud's answer.
//
// While a task runs, its run folder holds a small marker; the task's outcome record replaces it.
// A node that starts and finds a marker whose phone nobody drives any more (the node that ran it
// was killed mid-task) turns it into a failure record, so the cloud hears of every task once.
//
// Safe to use from several threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/json.hpp"

namespace qox {

inline constexpr const char* TASK_MARKER_NAME = "task_running.json";
// The failure a task left unfinished by a node that was killed mid-task is reported with.
inline constexpr const char* INTERRUPTED_TASK_ERROR = "采集中途节点退出，未完成";

struct PendingRecord {
  std::string run_id;
  std::string kind;  // "result" or "failure"
  Json body;         // the exact record to post
  std::uint64_t sequence = 0;            // orders records oldest first
  std::optional<std::filesystem::path> file;  // absent for records that could not be stored
};

class Outbox {
 public:
  // `output_root` is the directory that holds runs/. Scans runs/*/ once for records left by an
  // earlier run of the node, and for markers of tasks it left unfinished; `phone_busy(serial)` says
  // whether another driver holds that phone right now (its task may still be running, so its
  // marker is left alone).
  explicit Outbox(std::filesystem::path output_root,
                  const std::function<bool(const std::string& serial)>& phone_busy = {});

  // Writes the running-task marker into runs/<run_id>/ (making the folder); nothing when the run
  // id cannot name a folder or the marker cannot be written (logged).
  std::optional<std::string> mark_started(const std::string& run_id, const std::string& device_serial);
  // Stores the record (in runs/<run_id>/ when the run id is usable as a folder name, else in
  // memory only) and returns it, claimed by the caller (see claim). `marker` (from mark_started)
  // is removed once the record is on disk.
  PendingRecord put(const std::string& run_id, const std::string& kind, const Json& body,
                    const std::optional<std::string>& marker = std::nullopt);
  // Pending records that nobody is posting right now, oldest first.
  std::vector<PendingRecord> pending() const;
  // Claims a pending record for posting, so no other thread sends it at the same time; false when
  // it is claimed already or gone. remove, refuse and release end the claim.
  bool claim(const PendingRecord& record);
  void release(const PendingRecord& record);
  // Forgets a record the cloud accepted (deletes its file).
  void remove(const PendingRecord& record);
  // The cloud refused the record for good: it leaves the pending records and its file is renamed
  // to refused_<kind>_<n>.json with the cloud's answer added. The new path, or nothing when the
  // record was in memory only or the file could not be rewritten (it is then only skipped for the
  // rest of this process).
  std::optional<std::filesystem::path> refuse(const PendingRecord& record, int status, const std::string& answer);

 private:
  void recover_interrupted(const std::filesystem::path& run_folder,
                           const std::function<bool(const std::string&)>& phone_busy);
  PendingRecord put_locked(const std::string& run_id, const std::string& kind, const Json& body,
                           const std::optional<std::string>& marker);

  std::filesystem::path output_root_;
  mutable std::mutex mutex_;
  std::vector<PendingRecord> records_;  // guarded by mutex_
  std::vector<std::uint64_t> claimed_;  // sequences being posted; guarded by mutex_
  std::uint64_t next_sequence_ = 1;     // guarded by mutex_
};

}  // namespace qox
