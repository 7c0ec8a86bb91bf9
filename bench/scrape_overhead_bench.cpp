// What the node itself costs per scrape: a deep-link task with three capacity tiles, run through
// run_scrape against the simulated phone, with every scraper sleep recorded instead of slept. The
// time measured is thus everything but the sleeps: adb round trips (here to the simulator), dump
// reading and extraction. Counters:
//   adb_calls      adb invocations per scrape (from the simulator's journal)
//   dumps          UI dumps taken per scrape (uiautomator invocations)
//   sleep_s        total recorded sleep per scrape; the flow's pacing for n tiles is 14 + 2n
//   expected_s     14 + 2n for n = 3
//   node_cpu_ms    CPU time of this process per scrape (parsing, extraction, spawning)
//   adb_cpu_ms     CPU time of the adb stand-in processes per scrape
// Run: bench/scrape_overhead.sh [build-dir] (adds the number of dump reads, counted with strace).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/scraper/scrape_driver.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kSerial = "SIM8DEWU01";

// The app's scenario without its launch pop-ups, so that the pacing is exactly 14 + 2n.
fs::path write_scenario(const fs::path& folder) {
  const fs::path base = fs::path(QOX_FIXTURES_DIR) / "phone_sim/dewu/phone.json";
  json scenario = json::parse(qox::support::read_file(base));
  for (auto& [name, def] : scenario["screens"].items()) {
    for (const char* key : {"dump", "screenshot"}) {
      if (def.contains(key))
        def[key] = (base.parent_path() / def[key].get<std::string>()).lexically_normal().string();
    }
  }
  scenario["default_screenshot"] =
      (base.parent_path() / scenario["default_screenshot"].get<std::string>()).lexically_normal().string();
  scenario["transitions"][0]["to"] = "home";
  fs::create_directories(folder);
  const fs::path path = folder / "scenario.json";
  qox::support::write_file(path, scenario.dump());
  return path;
}

std::size_t journal_lines(const fs::path& state, std::size_t* dumps) {
  std::ifstream in(state / "journal.jsonl");
  std::size_t n = 0;
  *dumps = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.find("\"uiautomator\",\"dump\"") != std::string::npos) ++*dumps;
  }
  return n;
}

// Adds up the pauses instead of sleeping them.
struct TotalSleeper final : qox::support::Sleeper {
  double total = 0;
  void sleep(double seconds) override { total += seconds; }
};

double cpu_ms(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_DeepLinkScrapeThreeTiles(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("qox-scrape-bench-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  const fs::path scenario = write_scenario(folder);
  const fs::path phone = folder / "phone";
  ::setenv("ADB_PATH", (fs::path(QOX_BIN_DIR) / "qox-phone-sim").c_str(), 1);
  ::setenv("QOX_PHONE_SIM_SCENARIO", scenario.c_str(), 1);
  ::setenv("QOX_PHONE_SIM_STATE", phone.c_str(), 1);

  const auto sleeper = std::make_shared<TotalSleeper>();
  auto previous_sink = qox::support::set_narration_sink([](std::string_view) {});

  std::size_t calls = 0, dumps = 0, runs = 0, prices = 0;
  const double node_cpu0 = cpu_ms(RUSAGE_SELF), adb_cpu0 = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    qox::scraper::ScrapeRequest request;
    request.entry_type = "deeplink";
    request.entry_value = "1001";
    request.output_dir = folder / "runs" / std::to_string(runs);
    request.device_id = kSerial;
    request.sleeper = sleeper;
    const qox::scraper::ProductSnapshot snap = qox::scraper::run_scrape(request);
    prices += snap.skus.size();
    ++runs;
  }
  const double node_cpu = cpu_ms(RUSAGE_SELF) - node_cpu0, adb_cpu = cpu_ms(RUSAGE_CHILDREN) - adb_cpu0;
  calls = journal_lines(phone, &dumps);

  qox::support::set_narration_sink(previous_sink);
  const double n = static_cast<double>(runs);
  state.counters["adb_calls"] = static_cast<double>(calls) / n;
  state.counters["dumps"] = static_cast<double>(dumps) / n;
  state.counters["tiles"] = static_cast<double>(prices) / n;
  state.counters["sleep_s"] = sleeper->total / n;
  state.counters["expected_s"] = 14 + 2 * (static_cast<double>(prices) / n);
  state.counters["node_cpu_ms"] = node_cpu / n;
  state.counters["adb_cpu_ms"] = adb_cpu / n;
  fs::remove_all(folder);
}
BENCHMARK(BM_DeepLinkScrapeThreeTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
