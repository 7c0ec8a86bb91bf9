#pragma once
// Results and failures that the cloud has not yet accepted, kept on disk so none is lost.
// A record is written into its run folder before it is posted and removed once the cloud has
// taken it; pending records are sent again, oldest first, once the cloud answers. A record the
// cloud refused for good is never resent and never deleted: it is kept beside the run under a
// name that says so, with the cloud's answer.
//
// While a task runs, its run folder holds a small marker; the task's outcome record replaces it
// (or, when the record could not be written, the posting of the outcome clears it). A node that
// starts and finds a marker whose phone nobody drives any more (the node that ran it was killed
// mid-task) turns it into a failure record, so the cloud hears of every task once. A marker whose
// phone is driven by someone else is looked at again (recheck_deferred) until its phone is free or
// it is gone. A marker that cannot be removed once its task is accounted for is written down in
// REPORTED_MARKERS_NAME and from then on ignored with a warning, so it is never reported twice.
//
// Safe to use from several threads.
#include <cstddef>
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
// In the output root: the markers whose task was accounted for but which could not be removed.
inline constexpr const char* REPORTED_MARKERS_NAME = "reported_markers.json";
// Caps of the files the outbox reads back (a larger one is refused unread, with a warning): a
// marker is a few hundred bytes, a record holds one snapshot, the ledger one line per marker.
inline constexpr std::size_t MAX_MARKER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_RECORD_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_LEDGER_BYTES = 4 * 1024 * 1024;
// The failure a task left unfinished by a node that was killed mid-task is reported with.
inline constexpr const char* INTERRUPTED_TASK_ERROR = "采集中途节点退出，未完成";

struct PendingRecord {
  std::string run_id;
  std::string kind;                           // "result" or "failure"
  Json body;                                  // the exact record to post
  std::uint64_t sequence = 0;                 // orders records oldest first
  std::optional<std::filesystem::path> file;  // absent for records that could not be stored
  // For a record that could not be stored: the marker of its task, cleared once the record is
  // accepted or refused (a stored record clears it as it is written).
  std::optional<std::string> marker;
};

class Outbox {
 public:
  // `output_root` is the directory that holds runs/. Scans runs/*/ once for records left by an
  // earlier run of the node, and for markers of tasks it left unfinished; `phone_busy(serial)` says
  // whether another driver holds that phone right now (its task may still be running, so its
  // marker is left alone).
  explicit Outbox(std::filesystem::path output_root,
                  const std::function<bool(const std::string& serial)>& phone_busy = {});
  // The markers this Outbox wrote stop counting as tasks this process is running.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Looks again at the markers left at start whose phone was driven by someone else then: those
  // whose phone is free now become failure records (picked up by the next resend), those that went
  // away are forgotten. Cheap when there are none.
  void recheck_deferred();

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
  std::optional<std::filesystem::path> refuse(const PendingRecord& record, int status,
                                              const std::string& answer);

 private:
  // One marker's turn: reported (a failure record made, or one found), or left for later (its
  // phone is busy, or this process is running its task). True when it is done with.
  bool recover_interrupted(const std::filesystem::path& run_folder);
  // Removes the run's marker when it still holds `marker` (when `marker` is nothing: whatever it
  // holds); one that cannot be removed goes into the ledger of reported markers.
  void clear_marker(const std::filesystem::path& run_folder, const std::optional<std::string>& marker);
  // The ledger of markers that could not be removed: run folder name -> marker id ("" for none).
  std::vector<std::pair<std::string, std::string>> read_ledger() const;
  void write_ledger(const std::vector<std::pair<std::string, std::string>>& ledger) const;
  // Drops ledger entries whose marker is gone or was replaced by a newer task's.
  void prune_ledger();
  PendingRecord put_locked(const std::string& run_id, const std::string& kind, const Json& body,
                           const std::optional<std::string>& marker);

  std::filesystem::path output_root_;
  std::function<bool(const std::string&)> phone_busy_;
  mutable std::mutex mutex_;
  std::vector<std::string> issued_;              // markers written by mark_started; guarded by mutex_
  std::vector<std::filesystem::path> deferred_;  // run folders of markers left for later; guarded by mutex_
  std::vector<PendingRecord> records_;           // guarded by mutex_
  std::vector<std::uint64_t> claimed_;           // sequences being posted; guarded by mutex_
  std::uint64_t next_sequence_ = 1;              // guarded by mutex_
};

}  // namespace qox
