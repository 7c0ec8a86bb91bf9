// The readers and the flow against generated variations of the target app's pages: detail pages
// read by read_product_detail, and whole scrapes (run_scrape over the in-process phone) through
// varied panels, result lists, dialogs and walls. Each variation knows its truth; a value posted
// that is not the truth, a fine page failed, an option or a price the rules say must be read left
// out, or a harmful tap fails the test. The run's seed is printed first; QOX_VARIATION_SEED and
// QOX_VARIATION_PICK draw a variation again, QOX_VARIATION_COUNT scales the counts and
// QOX_VARIATION_KEEP keeps every failing variation's dumps and truth (docs/page-variations.md).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/support/files.hpp"
#include "scraper/variations/checks.hpp"
#include "test_support.hpp"

namespace qox::variations {
namespace {

namespace fs = std::filesystem;

// Variations of each kind a default run holds (QOX_VARIATION_COUNT scales them).
constexpr int kDetailPages = 4000;
constexpr int kPanels = 400;
constexpr int kSearches = 300;
constexpr int kWalls = 400;
// Failing variations printed in full; the next ones get a line each; the rest only count (the
// summary groups them all, QOX_VARIATION_KEEP keeps them all).
constexpr int kPrintedInFull = 10;
constexpr int kPrintedAsLines = 150;

enum Kind { kDetail = 1, kPanel = 2, kSearch = 3, kWall = 4 };

class VariationRun {
 public:
  VariationRun(const char* test, int base) : settings_(RunSettings::from_environment()), test_(test) {
    count_ = static_cast<int>(settings_.indices(base).size());
    std::printf("[variations] %s: seed %llu, %d variations%s%s\n", test,
                static_cast<unsigned long long>(settings_.seed), count_,
                settings_.pick ? " (one picked)" : "",
                settings_.further ? "" : ", without the further shapes");
    std::printf(
        "[variations] reproduce one: QOX_VARIATION_SEED=%llu QOX_VARIATION_PICK=<index> "
        "page_variations_test --gtest_filter=PageVariations.%s\n",
        static_cast<unsigned long long>(settings_.seed), test);
    std::fflush(stdout);
    started_ = std::chrono::steady_clock::now();
  }

  const RunSettings& settings() const { return settings_; }
  std::vector<int> indices(int base) const { return settings_.indices(base); }

  // Records a variation's findings; prints it when it fails (in full for the first few).
  bool record(const std::string& id, const std::string& description,
              const std::vector<std::string>& perturbations, const std::vector<Finding>& findings,
              const std::string& further, const std::function<std::string()>& details = {}) {
    tally_.add(perturbations, findings, further);
    bool fails = false;
    for (const Finding& finding : findings) fails = fails || finding.fails();
    if (!fails) return false;
    if (printed_ < kPrintedInFull) {
      std::string text = "[variations] FAIL " + description + "\n";
      for (const Finding& finding : findings) text += "      " + finding.text() + "\n";
      if (details) text += details();
      std::printf("%s", text.c_str());
    } else if (printed_ < kPrintedInFull + kPrintedAsLines) {
      const Finding* first = nullptr;
      for (const Finding& finding : findings) {
        if (finding.fails()) {
          first = &finding;
          break;
        }
      }
      std::printf("[variations] FAIL %s%s: %s\n", id.c_str(),
                  further.empty() ? "" : (" (" + further + ")").c_str(), first->text().c_str());
    }
    ++printed_;
    return true;
  }

  void finish() {
    if (printed_ > kPrintedInFull + kPrintedAsLines)
      std::printf("[variations] … and %d more failing variations, not printed\n",
                  printed_ - kPrintedInFull - kPrintedAsLines);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::printf("[variations] %s: %s[variations] %s: %.1f s\n", test_, tally_.summary().c_str(), test_,
                seconds);
    std::fflush(stdout);
    EXPECT_EQ(tally_.failing(), 0)
        << tally_.failing() << " of " << tally_.variations()
        << " variations posted a value that is not the truth, left out one the rules "
           "say must be read, failed a fine page or harmed the phone (printed above)";
  }

 private:
  RunSettings settings_;
  const char* test_;
  int count_ = 0;
  int printed_ = 0;
  Tally tally_;
  std::chrono::steady_clock::time_point started_;
};

std::string last_lines(const char* title, const std::vector<std::string>& lines, std::size_t n) {
  std::string out = std::string("      ") + title + ":\n";
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = from; i < lines.size(); ++i) out += "        " + lines[i] + "\n";
  return out;
}

std::string flow_details(const FlowOutcome& outcome) {
  std::string out = "      outcome: ";
  if (outcome.snapshot) {
    out += scraper::snapshot_json(*outcome.snapshot).dump() + "\n";
  } else {
    out += "failed: " + outcome.error + "\n";
  }
  out += last_lines("the phone (last lines)", outcome.phone_log, 24);
  // The flow's own lines; the controller's echo of every adb command is in the phone's log.
  std::vector<std::string> said;
  for (const std::string& line : outcome.narration) {
    if (line.rfind("[ADB]", 0) != 0 && line.rfind("[STDOUT]", 0) != 0 && line.rfind("[STDERR]", 0) != 0)
      said.push_back(line);
  }
  out += last_lines("the narration (last lines)", said, 12);
  return out;
}

void run_flows(const char* test, int base, Kind kind, FlowVariation (*make)(std::uint64_t, bool),
               const char* name) {
  VariationRun run(test, base);
  qox::testing::TempDir dir;
  for (const int index : run.indices(base)) {
    FlowVariation variation = make(run.settings().variation_seed(kind, index), run.settings().further);
    variation.id = std::string(name) + "#" + std::to_string(index);
    const fs::path run_dir = dir.path() / ("run_" + std::to_string(index));
    const FlowOutcome outcome = run_flow(variation, run_dir);
    const std::vector<Finding> findings = compare_flow(variation.truth(), outcome);
    const bool failed = run.record(variation.id, variation.describe(), variation.perturbations, findings,
                                   variation.further, [&] { return flow_details(outcome); });
    if (failed && run.settings().keep) keep_flow(*run.settings().keep, variation, outcome, run_dir);
    std::error_code ignored;
    fs::remove_all(run_dir, ignored);
  }
  run.finish();
}

TEST(PageVariations, DetailPagesReadAsTheirTruth) {
  VariationRun run("DetailPagesReadAsTheirTruth", kDetailPages);
  qox::testing::TempDir dir;
  const fs::path dump = dir.path() / "detail.xml";
  for (const int index : run.indices(kDetailPages)) {
    DetailVariation variation =
        make_detail_variation(run.settings().variation_seed(kDetail, index), run.settings().further);
    variation.id = "detail#" + std::to_string(index);
    support::write_file(dump, variation.dump());
    const scraper::ScreenGeometry geometry{variation.screen.width, variation.screen.height};
    const scraper::ProductSnapshot read = scraper::read_product_detail(dump, geometry).snapshot;
    const std::vector<Finding> findings = compare_detail(variation.truth(), read);
    const bool failed =
        run.record(variation.id, variation.describe(), variation.perturbations, findings, variation.further);
    if (failed && run.settings().keep) keep_detail(*run.settings().keep, variation, read);
  }
  run.finish();
}

TEST(PageVariations, PanelsQuoteEveryOptionAtItsTruth) {
  run_flows("PanelsQuoteEveryOptionAtItsTruth", kPanels, kPanel, make_panel_variation, "panel");
}

TEST(PageVariations, SearchesOpenTheProductSoughtOrFail) {
  run_flows("SearchesOpenTheProductSoughtOrFail", kSearches, kSearch, make_search_variation, "search");
}

TEST(PageVariations, DialogsAndWallsOnTheWay) {
  run_flows("DialogsAndWallsOnTheWay", kWalls, kWall, make_wall_variation, "wall");
}

}  // namespace
}  // namespace qox::variations
