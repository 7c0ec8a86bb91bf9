// Cost of the device listing that precedes every heartbeat (every 30 s, on the loop thread):
// `adb devices -l` plus the readiness probe of each phone, against four simulated phones with
// phone-sized getprop and package listings. Also reports how many adb calls each phone cost,
// counted from the simulator's journal.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "agent/constants.hpp"
#include "agent/device_listing.hpp"
#include "agent/device_probe.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/support/json.hpp"
#include "agent/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using qox::Json;

const std::string SIM = std::string(QOX_BIN_DIR) + "/qox-phone-sim";

// A real phone answers getprop with 700 to 1000 lines and lists a few hundred packages.
Json phone(const std::string& serial, const std::string& model, bool keyboard, bool enabled) {
  Json props = Json::object();
  for (int i = 0; i < 800; ++i)
    props["persist.vendor.bench.prop" + std::to_string(i)] = "value-" + std::to_string(i);
  props["ro.product.brand"] = "samsung";
  props["ro.product.manufacturer"] = "samsung";
  props["ro.product.model"] = model;
  props["ro.product.name"] = "beyond1qltezc";
  props["ro.product.device"] = "beyond1q";
  props["ro.build.version.release"] = "12";
  props["ro.build.version.sdk"] = "31";
  Json packages = Json::array();
  for (int i = 0; i < 300; ++i) packages.push_back("com.vendor.bench.app" + std::to_string(i));
  packages.push_back(qox::scraper::app_tables().DEWU_PACKAGE);
  if (keyboard) packages.push_back(qox::ADB_KEYBOARD_PACKAGE);
  return {{"serial", serial},
          {"state", "device"},
          {"model", model},
          {"props", props},
          {"packages", packages},
          {"enabled_input_methods", std::string("com.sec.android.inputmethod/.SamsungKeypad") +
                                        (enabled ? std::string(":") + qox::DEFAULT_IME : "")}};
}

// A scenario with four phones (ready, ready, keyboard disabled, keyboard missing) in a fresh
// folder, wired into the environment the simulator reads.
class FourPhones {
 public:
  FourPhones() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qox-probe-bench-" + std::to_string(rd()));
    fs::create_directories(dir_);
    const Json scenario = {{"devices", Json::array({phone("R58M40AAAAA", "SM-G9730", true, true),
                                                    phone("R58M40BBBBB", "SM-G9810", true, true),
                                                    phone("R58M40CCCCC", "SM-S9080", true, false),
                                                    phone("R58M40DDDDD", "SM-A5360", false, false)})}};
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    ::setenv("QOX_PHONE_SIM_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    reset_state();
  }
  ~FourPhones() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh state directory, so the journal holds only what follows.
  void reset_state() {
    ++generation_;
    ::setenv("QOX_PHONE_SIM_STATE", (dir_ / ("state" + std::to_string(generation_))).c_str(), 1);
  }

  // adb calls per serial since the last reset_state().
  std::map<std::string, int> calls_per_phone() const {
    std::map<std::string, int> calls;
    std::ifstream journal(dir_ / ("state" + std::to_string(generation_)) / "journal.jsonl");
    for (std::string line; std::getline(journal, line);) {
      if (line.empty()) continue;
      const Json entry = Json::parse(line);
      if (entry.value("command", "") == "shell") ++calls[entry.value("serial", "")];
    }
    return calls;
  }

 private:
  fs::path dir_;
  int generation_ = 0;
};

void report_calls(benchmark::State& state, FourPhones& phones, int listings) {
  int most = 0;
  int total = 0;
  for (const auto& [serial, n] : phones.calls_per_phone()) {
    most = std::max(most, n);
    total += n;
  }
  state.counters["adb_calls_max_per_phone_per_listing"] = static_cast<double>(most) / listings;
  state.counters["adb_shell_calls_per_listing"] = static_cast<double>(total) / listings;
}

// One listing exactly as the Runner makes it before each heartbeat.
void BM_ListDevicesFourPhones(benchmark::State& state) {
  FourPhones phones;
  const auto adb = qox::adb::process_adb(SIM);
  int listings = 0;
  for (auto _ : state) {
    Json devices = qox::list_devices(*adb);
    if (devices.size() != 4 || !devices[0].contains("has_ime")) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(devices);
    ++listings;
  }
  report_calls(state, phones, listings);
}
BENCHMARK(BM_ListDevicesFourPhones)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same work without the listing module: devices -l, then probe each phone in turn.
void BM_DevicesPlusFourProbes(benchmark::State& state) {
  FourPhones phones;
  const char* serials[] = {"R58M40AAAAA", "R58M40BBBBB", "R58M40CCCCC", "R58M40DDDDD"};
  const auto adb = qox::adb::process_adb(SIM);
  int listings = 0;
  for (auto _ : state) {
    qox::support::ProcessOptions options;
    options.timeout_seconds = 20;
    benchmark::DoNotOptimize(qox::support::run_process({SIM, "devices", "-l"}, options));
    for (const char* serial : serials) {
      benchmark::DoNotOptimize(
          qox::probe(*adb, serial, qox::scraper::app_tables().DEWU_PACKAGE, qox::DEFAULT_IME));
    }
    ++listings;
  }
  report_calls(state, phones, listings);
}
BENCHMARK(BM_DevicesPlusFourProbes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Baseline: one simulator invocation, to tell the simulator's own start-up cost from ours.
void BM_OneSimulatorCall(benchmark::State& state) {
  FourPhones phones;
  qox::support::ProcessOptions options;
  options.timeout_seconds = 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qox::support::run_process({SIM, "-s", "R58M40AAAAA", "shell", "getprop"}, options));
  }
}
BENCHMARK(BM_OneSimulatorCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Parsing alone: one phone-sized getprop answer (800 other properties around the seven).
void BM_ParsePropsPhoneSized(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 800; ++i) {
    text += "[persist.vendor.bench.prop" + std::to_string(i) + "]: [value-" + std::to_string(i) + "]\n";
  }
  text += "[ro.product.brand]: [samsung]\n[ro.product.model]: [SM-G9730]\n[ro.build.version.sdk]: [31]\n";
  for (auto _ : state) benchmark::DoNotOptimize(qox::parse_props(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParsePropsPhoneSized)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
