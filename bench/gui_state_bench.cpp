// The desktop client's get_state, as the page polls it once a second: the configuration read,
// the Runner reference under the Api lock, and the snapshot of a Runner (connected to the
// stand-in cloud, qox-cloud-sim) with 300 events and 10 phones. Run it in the private keyring session so that
// the real Secret Service answers:
//   tests/gui/keyring_session.sh build/bench/gui_state_bench
// store_reads_per_call counts the credential-store (D-Bus) round trips per call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/gui/app.hpp"
#include "agent/runner.hpp"
#include "agent/support/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qox::gui::CredentialStore;

// The real store, counting how often it is read.
class CountingStore final : public CredentialStore {
 public:
  std::optional<std::string> get() override {
    ++gets;
    return real->get();
  }
  void set(const std::string& secret) override { real->set(secret); }
  void remove() override { real->remove(); }
  std::shared_ptr<CredentialStore> real = qox::gui::system_credential_store();
  std::atomic<long> gets{0};
};

struct Setup {
  fs::path dir;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::unique_ptr<qox::gui::Api> api;

  Setup() {
    char name[] = "/tmp/qox-gui-bench-XXXXXX";
    dir = ::mkdtemp(name);
    // An adb that lists 10 phones and fails everything else (the probe then finds nothing).
    std::string listing = "List of devices attached\n";
    for (int i = 0; i < 10; ++i)
      listing += "R58M40ABC" + std::to_string(i) + "  device usb:1-1 model:SM_G973\n";
    qox::support::write_file(dir / "adb", "#!/bin/sh\nif [ \"$*\" = 'devices -l' ]; then printf '%s' '" +
                                              listing + "'; exit 0; fi\nexit 1\n");
    fs::permissions(dir / "adb", fs::perms::owner_all);
    qox::gui::ApiOptions options;
    options.config = std::make_shared<qox::gui::ClientConfig>(dir / "data", store);
    options.data_dir = [d = dir / "data"] { return d; };
    options.find_adb = [a = (dir / "adb").string()]() -> std::optional<std::string> { return a; };
    options.make_runner = [](qox::RunnerOptions o) {
      auto runner = qox::Runner::create(std::move(o));
      for (int i = 0; i < 300; ++i)
        qox::testing::emit(*runner, qox::EventLevel::ok,
                           "采集完成 · 某品牌 经典淡香水 EDT 第 " + std::to_string(i) + " 款 ¥309");
      return runner;
    };
    api = std::make_unique<qox::gui::Api>(options);
  }
  ~Setup() {
    api->shutdown();
    api.reset();
    try {
      store->remove();
    } catch (const std::exception&) {
    }
    if (cloud_pid > 0) {
      ::kill(cloud_pid, SIGTERM);
      ::waitpid(cloud_pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  // Connects to the stand-in cloud (no tasks) and waits until the 10 phones are listed.
  bool connect() {
    if (!start_cloud()) return false;
    if (api->connect("qoxn_bench", cloud_url)["ok"] != true) return false;
    for (int i = 0; i < 600; ++i) {
      const qox::Json state = api->get_state();
      if (state["devices"].size() == 10 && state["connection"] == "online") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool start_cloud() {
    qox::support::write_file(dir / "tasks.json", "[]");
    const std::string program = std::string(QOX_BIN_DIR) + "/qox-cloud-sim";
    std::vector<std::string> words = {program, "--record", (dir / "record").string(), "--tasks",
                                      (dir / "tasks.json").string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "cloud.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = posix_spawn(&cloud_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 400; ++i) {
      std::string out;
      try {
        out = qox::support::read_file(dir / "cloud.out");
      } catch (const std::exception&) {
      }
      if (auto at = out.find("listening on ");
          at != std::string::npos && out.find('\n', at) != std::string::npos) {
        cloud_url = out.substr(at + 13, out.find('\n', at) - at - 13) + "/api";
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  pid_t cloud_pid = -1;
  std::string cloud_url;
};

void run_get_state(benchmark::State& state, Setup& setup) {
  const long before = setup.store->gets;
  std::size_t events = 0, devices = 0;
  for (auto _ : state) {
    qox::Json record = setup.api->get_state();
    events = record["events"].size();
    devices = record["devices"].size();
    benchmark::DoNotOptimize(record);
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["store_reads_per_call"] =
      static_cast<double>(setup.store->gets - before) / static_cast<double>(state.iterations());
}

void BM_GetStateConnected(benchmark::State& state) {
  Setup setup;
  try {
    if (!setup.connect()) {
      state.SkipWithError("the Runner did not list the phones through the stand-in cloud");
      return;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  run_get_state(state, setup);
}
BENCHMARK(BM_GetStateConnected)->Unit(benchmark::kMicrosecond);

void BM_GetStateIdle(benchmark::State& state) {
  Setup setup;
  run_get_state(state, setup);
}
BENCHMARK(BM_GetStateIdle)->Unit(benchmark::kMicrosecond);

// What every poll would cost if the token were not remembered: one Secret Service lookup.
void BM_ConfigLoadAskingTheStore(benchmark::State& state) {
  Setup setup;
  auto config = std::make_shared<qox::gui::ClientConfig>(setup.dir / "data", setup.store);
  try {
    config->save("qoxn_bench");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(config->load_fresh());
}
BENCHMARK(BM_ConfigLoadAskingTheStore)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
