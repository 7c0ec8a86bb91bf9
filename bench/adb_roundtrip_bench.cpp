// One adb round trip through ADBController to the simulated phone: spawn, capture, reap, plus
// the simulator's own start-up, scenario read, state lock and journal line. Compare with a bare
// spawn of /bin/true to see what the simulator adds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/scraper/adb/controller.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/process.hpp"

namespace {

namespace fs = std::filesystem;

struct SimulatedPhone {
  SimulatedPhone() {
    state = fs::temp_directory_path() / ("qox-adb-bench-" + std::to_string(::getpid()));
    fs::remove_all(state);
    const std::string adb = std::string(QOX_BIN_DIR) + "/qox-phone-sim";
    const std::string scenario = std::string(QOX_FIXTURES_DIR) + "/phone_sim/controller/phone.json";
    ::setenv("ADB_PATH", adb.c_str(), 1);
    ::setenv("QOX_PHONE_SIM_SCENARIO", scenario.c_str(), 1);
    ::setenv("QOX_PHONE_SIM_STATE", state.c_str(), 1);
    qox::support::set_narration_sink([](std::string_view) {});
  }
  ~SimulatedPhone() { fs::remove_all(state); }
  fs::path state;
};

void BM_ControllerRoundTrip(benchmark::State& st) {
  SimulatedPhone phone;
  qox::scraper::ADBController adb("com.android.adbkeyboard/.AdbIME", std::string("SIM001"));
  for (auto _ : st) {
    auto r = adb.run({"shell", "input", "tap", "540", "1200"}, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ControllerRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// A whole dump_ui: rm, uiautomator dump, ls, pull, rm and the well-formedness check.
void BM_ControllerDumpUi(benchmark::State& st) {
  SimulatedPhone phone;
  qox::scraper::ADBController adb("com.android.adbkeyboard/.AdbIME", std::string("SIM001"));
  const fs::path out = phone.state / "out" / "home_01.xml";
  for (auto _ : st) benchmark::DoNotOptimize(adb.dump_ui(out));
}
BENCHMARK(BM_ControllerDumpUi)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareSpawn(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(qox::support::run_process({"/bin/true"}));
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
