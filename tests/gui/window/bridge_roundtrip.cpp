// qox-bridge-roundtrip: times get_state through the real WebKitGTK bridge under a private Xvfb,
// as the page calls it: 300 calls one after the other, each answering a state record with 10
// phones and a full feed of 300 events. Prints the median, the 95th percentile and the slowest.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/gui/web_window.hpp"
#include "gui/window/bridge_page.hpp"
#include "gui/window/scratch.hpp"
#include "gui/window/xvfb.hpp"

namespace fs = std::filesystem;
using qox::Json;

// Prints the page's timings; false when the report holds none.
bool print_figures(const Json& report, std::size_t state_bytes) {
  // Timings in milliseconds as the page reported them; entries that are not numbers are dropped,
  // so the count printed below may be smaller than the number of calls the page made.
  std::vector<double> times;
  for (const auto& t : report.value("times", Json::array())) {
    if (t.is_number()) times.push_back(t.get<double>());
  }
  // The indexing and times.back() below need at least one element, so an empty list ends here and
  // later turns into exit code 1.
  if (times.empty()) {
    std::fprintf(stderr, "the page reported no timings: %s\n", report.dump().c_str());
    return false;
  }
  // The percentiles are read by position, which only works on a sorted list. With 300 timings the
  // median is times[150], the upper of the two middle values, and the 95th percentile is
  // times[285]. Integer division keeps both positions below the size, even for a single timing,
  // where both are 0.
  std::sort(times.begin(), times.end());
  std::printf(
      "get_state round trip through the bridge, %zu calls, state of %zu bytes: median %.2f ms, "
      "p95 %.2f ms, slowest %.2f ms\n",
      times.size(), state_bytes, times[times.size() / 2], times[times.size() * 95 / 100], times.back());
  std::fflush(stdout);
  return true;
}

// The scratch folder has to exist before the window is created, because its constructor points
// XDG_RUNTIME_DIR at it.
int main() {
  qox::testing::Xvfb xvfb;
  qox::testing::WindowScratch scratch;
  const fs::path dir = qox::testing::bridge_page_folder(scratch.root() / "page");

  // Built once and never changed afterwards. The handler returns a copy for each get_state, so
  // every round trip carries the same payload and the byte count printed with the timings holds
  // for all of them.
  Json state = {
      {"version", "0.2.2"},      {"configured", true},        {"default_server", "https://orvex.example/api"},
      {"server_override", ""},   {"setup_error", ""},         {"connection", "online"},
      {"headline", "正在采集"},  {"server", "orvex.example"}, {"devices", Json::array()},
      {"events", Json::array()}, {"completed_today", 128},    {"last_error", ""}};
  for (int i = 0; i < 10; ++i) {
    state["devices"].push_back({{"serial", "SERIAL" + std::to_string(i)},
                                {"label", "PJA110"},
                                {"state", "idle"},
                                {"detail", ""},
                                {"progress", nullptr},
                                {"problems", Json::array()},
                                {"fixable", ""},
                                {"has_target_app", true},
                                {"has_ime", true},
                                {"ime_enabled", true}});
  }
  for (int i = 0; i < 300; ++i) {
    state["events"].push_back(
        {{"at", "09:30"}, {"level", "ok"}, {"message", "采集完成 · 迪奥真我香水 ¥309"}});
  }

  // The mutex guards report, reported and figures_printed, which the handler writes on a bridge
  // thread. The handler sets both flags under one lock, so once the watchdog has seen reported as
  // true, figures_printed is final too, and main may read both after the join.
  std::mutex mutex;
  std::condition_variable changed;
  Json report;
  bool reported = false;
  bool figures_printed = false;
  std::unique_ptr<qox::gui::WebWindow> window;
  qox::gui::WindowSpec spec;
  spec.title = "bridge round trips";
  spec.page = dir / "rounds.html";
  // The lambda captures the window pointer by reference because it is still empty here; it is
  // filled only when create_web_window returns.
  window = qox::gui::create_web_window(spec, [&](const std::string& method, const Json& args) -> Json {
    if (method == "get_state") return state;
    if (method == "report") {
      std::lock_guard lock(mutex);
      report = args.at(0);
      reported = true;
      figures_printed = print_figures(report, state.dump().size());
      changed.notify_all();
      window->destroy();
    }
    return nullptr;
  });
  // Started before run(), which blocks until the window goes. A page that never reports would
  // otherwise keep the tool open for good; after 120 seconds the watchdog destroys the window and
  // main takes the failure path below.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return reported; })) window->destroy();
  });
  window->run();
  watchdog.join();
  if (!reported) {
    std::fprintf(stderr, "the page reported nothing\n");
    return 1;
  }
  scratch.remove();
  // _Exit does not promise to flush stdio buffers, so they are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(figures_printed ? 0 : 1);  // as qox-desktop ends: no teardown under the web view's threads
}
