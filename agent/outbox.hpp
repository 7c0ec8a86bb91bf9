#pragma once
// Results and failures that the cloud has not yet accepted, kept on disk so none is lost.
// A record is written into its run folder before it is posted and removed once the cloud has
// taken it; pending records are sent again, oldest first, once the cloud answers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/json.hpp"

namespace qox {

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
  // earlier run of the node.
  explicit Outbox(std::filesystem::path output_root);

  // Stores the record (in runs/<run_id>/ when the run id is usable as a folder name, else in
  // memory only) and returns it.
  PendingRecord put(const std::string& run_id, const std::string& kind, const Json& body);
  // Pending records, oldest first.
  std::vector<PendingRecord> pending() const;
  // Forgets a record the cloud accepted (deletes its file).
  void remove(const PendingRecord& record);

 private:
  std::filesystem::path output_root_;
  std::vector<PendingRecord> records_;
  std::uint64_t next_sequence_ = 1;
};

}  // namespace qox
