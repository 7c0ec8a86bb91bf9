// Runner::snapshot() with a full activity feed (300 events) and 10 phones: the desktop page
// asks for it once a second, under the same lock the loop writes through.
#include <benchmark/benchmark.h>

#include "agent/runner.hpp"

namespace {

std::shared_ptr<qox::Runner> full_runner() {
  qox::RunnerOptions options;
  options.server = "https://orvex.example:8443/api";
  auto runner = qox::Runner::create(options);
  qox::Json raw = qox::Json::array();
  for (int i = 0; i < 10; ++i) {
    qox::Json d{{"serial", "R58M40ABC" + std::to_string(i)},
                {"connection_status", i == 7 ? "unauthorized" : "online"},
                {"model", "SM_G973" + std::to_string(i)},
                {"is_emulator", i == 9},
                {"brand", "samsung"},
                {"has_target_app", true},
                {"has_ime", i != 4},
                {"ime_enabled", i != 5}};
    raw.push_back(d);
  }
  qox::testing::sync_devices(*runner, raw, std::string("R58M40ABC3"), "某品牌 经典香水 100ml");
  for (int i = 0; i < 300; ++i)
    qox::testing::emit(*runner, i % 3 == 0 ? qox::EventLevel::ok : qox::EventLevel::info,
                       "采集完成 · 某品牌 经典淡香水 EDT 第 " + std::to_string(i) + " 款 ¥309");
  return runner;
}

void BM_Snapshot(benchmark::State& state) {
  auto runner = full_runner();
  for (auto _ : state) {
    auto snapshot = runner->snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot);

// What the page's get_state call costs end to end: the copy plus its JSON text.
void BM_SnapshotAsText(benchmark::State& state) {
  auto runner = full_runner();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = runner->snapshot().dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotAsText);

}  // namespace

BENCHMARK_MAIN();
