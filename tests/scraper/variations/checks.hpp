#pragma once
// Holding what the readers and the flow posted against a variation's truth, running a flow on the
// in-process phone, the settings a run takes from its environment, keeping a failing variation
// as a fixture, and the tally a run prints.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/snapshot.hpp"
#include "scraper/variations/generator.hpp"

namespace qox::variations {

// One way a posting differs from the truth.
struct Finding {
  enum class Kind {
    wrong,               // a value posted that is not the truth
    missing_required,    // a value the rules say must be read was left out
    missing,             // a value left out where the truth has one (counted, reported)
    failed_fine,         // a page with a price that the scrape failed on
    posted_for_failure,  // a scrape that must fail posted a snapshot
    wrong_failure,       // the failure does not say what the rules say it must
    harm,                // something a scrape must never do on a phone
  };
  Kind kind = Kind::wrong;
  std::string field;
  std::string truth;
  std::string read;

  bool fails() const { return kind != Kind::missing; }
  std::string text() const;
};

// The detail fields of `read` against `truth`; `price` and `stock` as the snapshot must have them.
std::vector<Finding> compare_detail(const DetailTruth& truth, const scraper::ProductSnapshot& read);

struct FlowOutcome {
  std::optional<scraper::ProductSnapshot> snapshot;
  std::string error;   // the scrape's failure
  bool login = false;  // it ended at the login wall (LoginRequired)
  std::vector<std::string> harms;
  std::vector<std::string> phone_log;
  std::vector<std::string> narration;
  double phone_seconds = 0;  // the scrape's length on the phone's clock
  int commands = 0;
};
// The whole scrape (run_scrape, three attempts) on an in-process phone playing the variation's
// scenario; attempt folders go into `run_dir`.
FlowOutcome run_flow(const FlowVariation& variation, const std::filesystem::path& run_dir);
std::vector<Finding> compare_flow(const FlowTruth& truth, const FlowOutcome& outcome);

// QOX_VARIATION_SEED (default fixed), QOX_VARIATION_COUNT (a factor on every count),
// QOX_VARIATION_PICK (only the variation of this index), QOX_VARIATION_KEEP (a folder for every
// failing variation's dumps and truth), QOX_VARIATION_FURTHER=0 (the first set of perturbations
// alone: no variation gets one of the further shapes).
struct RunSettings {
  std::uint64_t seed = 20261216;
  double scale = 1.0;
  std::optional<int> pick;
  std::optional<std::filesystem::path> keep;
  bool further = true;

  static RunSettings from_environment();
  int count(int base) const;
  // The seed of variation `index` of a kind: the same for the same run seed on every machine.
  std::uint64_t variation_seed(int kind, int index) const;
  // Which indices to run of `base` variations.
  std::vector<int> indices(int base) const;
};

// Keeps a failing reader variation: <dir>/<id>.xml and <id>.json (what, screen, truth, read).
void keep_detail(const std::filesystem::path& dir, const DetailVariation& variation,
                 const scraper::ProductSnapshot& read);
// Keeps a failing flow: <dir>/<id>/ with the run's attempt folders, truth.json, the description,
// the phone's log and the narration.
void keep_flow(const std::filesystem::path& dir, const FlowVariation& variation, const FlowOutcome& outcome,
               const std::filesystem::path& run_dir);

Json snapshot_truth_json(const FlowTruth& truth);
// A detail truth as truth_json writes it.
DetailTruth detail_truth_from_json(const Json& json);

// What a run found, by finding and by perturbation, for its closing summary.
class Tally {
 public:
  void add(const std::vector<std::string>& perturbations, const std::vector<Finding>& findings,
           const std::string& further = {});
  int variations() const { return variations_; }
  int failing() const { return failing_; }
  int omissions() const { return omissions_; }
  std::string summary() const;

 private:
  int variations_ = 0;
  int failing_ = 0;
  int omissions_ = 0;
  std::map<std::string, int> by_finding_;
  std::map<std::string, std::pair<int, int>> by_perturbation_;  // failing, seen
  std::map<std::string, std::pair<int, int>> by_further_;       // failing, seen; "" for none
};

// A perturbation's name without the texts and numbers it was drawn with, for the tally.
std::string perturbation_kind(const std::string& perturbation);

}  // namespace qox::variations
