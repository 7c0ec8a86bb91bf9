// Reading a realistic detail-page dump (about 120 KB, 358 nodes, 30 levels deep), the way the
// page checks and extractors do: every call reads and parses the file again.
// Compare with bench/dump_read_etree.py, which does the same work with Python's ElementTree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/extractors/node_filters.hpp"

namespace {

const std::filesystem::path kDump =
    std::filesystem::path(QOX_FIXTURES_DIR) / "dumps" / "large_detail_page.xml";

void BM_nodes_with_value(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto nodes = qox::scraper::nodes_with_value(kDump);
    count = nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(count);
}

void BM_find_node_by_resource_id(benchmark::State& state) {
  for (auto _ : state) {
    auto hit = qox::scraper::find_node_by_resource_id(kDump, "com.shizhuang.duapp:id/buyButton");
    if (!hit) state.SkipWithError("buyButton not found");
    benchmark::DoNotOptimize(hit);
  }
}

void BM_is_valid_ui_xml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qox::scraper::is_valid_ui_xml(kDump));
}

// With --benchmark_repetitions=N the fastest repetition is reported too, the figure that
// dump_read_etree.py prints (timeit's best of several repeats) on a shared machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_nodes_with_value)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_find_node_by_resource_id)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_is_valid_ui_xml)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK_MAIN();
