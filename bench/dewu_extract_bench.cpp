// The target app's readers on hand-made and large dumps, and what one pop-up pass costs: how
// many times it reads and parses the dump, and the time that takes.
//
// Reads are counted with inotify (opens of the dump less the opens for writing); parses by interposing
// expat's XML_ParserCreate in this executable, which every parse of a dump goes through.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <expat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"
#include "tests/scraper/popup_reference.hpp"

namespace {
// Only ever grows and is shared by every benchmark here, so users take its value before their loop
// and report the difference.
std::atomic<long> g_parsers{0};
}

// C linkage gives this definition the same symbol name as expat's own, which is what lets calls
// from the readers land here first.
extern "C" XML_Parser XML_ParserCreate(const XML_Char* encoding) {
  using Create = XML_Parser (*)(const XML_Char*);
  // RTLD_NEXT looks past this executable to the next definition, expat's; a plain lookup could
  // find this function again and recurse. The static keeps the lookup to the first call.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "XML_ParserCreate"));
  // Relaxed order is enough: the number is a bare tally and no other data is published through it.
  g_parsers.fetch_add(1, std::memory_order_relaxed);
  return real(encoding);
}

namespace {

namespace fs = std::filesystem;
using namespace qox::scraper;

fs::path fixture(const std::string& relative) { return fs::path(QOX_FIXTURES_DIR) / relative; }

// One folder per process, made on the first call. The process id in the name keeps parallel runs
// apart, and the removal before creation clears leftovers of an earlier process that had the same
// id.
fs::path scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qox-dewu-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    // The handler rebuilds the path instead of using `dir`: it is registered while `dir` is still
    // being initialised, so at exit `dir` is destroyed before the handler runs.
    std::atexit(
        [] { fs::remove_all(fs::temp_directory_path() / ("qox-dewu-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

// Counts the reads of a file in one folder: its opens less those that were closed after writing.
// Opens and closes alternate, so inotify never merges two of them into one event.
class ReadCounter {
 public:
  // Non-blocking, so that take() sees a failed read once the queue is empty instead of waiting for
  // the next event.
  explicit ReadCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    // The watch is on the folder, which must exist by now; the file itself may appear or be
    // replaced later. IN_CLOSE_NOWRITE is not counted in take(): it is asked for so that an event
    // stands between two successive read opens.
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE);
  }
  ~ReadCounter() { ::close(fd_); }
  // Drains the queue and returns the reads of `name` since the previous call; events of other
  // files are dropped for good. A file written once and then read twice gives three opens and one
  // close after writing: 3 - 1 = 2. Call it when no writer has the file open, or that open counts
  // as a read.
  long take(const std::string& name) {
    long n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) return n;
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // An event about the folder itself has no name and a `len` of 0. The name is padded with
        // NULs, so comparing it as a C string stops at its real end.
        if (ev->len > 0 && name == ev->name) {
          if (ev->mask & IN_OPEN) ++n;
          if (ev->mask & IN_CLOSE_WRITE) --n;
        }
        // Records vary in size: the fixed header is followed by `len` bytes of name and padding.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
};

// A results page of 30 rows of waterfall cards below an accurate row: about 400 nodes.
fs::path large_results_dump() {
  // Built and written once per process; later calls return the same path, as the benchmark library
  // may run a benchmark function several times to settle its iteration count.
  static const fs::path path = [] {
    std::string xml = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";
    // Text goes into the attribute unescaped, so callers must pass none of the XML special
    // characters. The element closes itself and can hold no children.
    const auto node = [](const std::string& text, const std::string& id, int x1, int y1, int x2, int y2) {
      return "<node index=\"0\" text=\"" + text + "\" resource-id=\"" +
             (id.empty() ? "" : "com.shizhuang.duapp:id/" + id) +
             "\" class=\"android.widget.TextView\" package=\"com.shizhuang.duapp\" content-desc=\"\" "
             "checkable=\"false\" "
             "checked=\"false\" clickable=\"false\" enabled=\"true\" focusable=\"false\" focused=\"false\" "
             "scrollable=\"false\" long-clickable=\"false\" password=\"false\" selected=\"false\" "
             "bounds=\"[" +
             std::to_string(x1) + "," + std::to_string(y1) + "][" + std::to_string(x2) + "," +
             std::to_string(y2) + "]\" />";
    };
    for (int i = 0; i < 3; ++i) {
      const int x = 20 + i * 360;
      xml += node("Dior迪奥 烈艳蓝金唇膏 999 精准卡片", "tvAccurateProductName", x, 668, x + 300, 752);
      xml += node("¥320", "tvAccurateProductPrice", x, 760, x + 180, 808);
    }
    for (int row = 0; row < 30; ++row) {
      for (int col = 0; col < 2; ++col) {
        // Cards are 500 wide and 620 high, on a step of 540 by 640, which leaves gaps of 40 and
        // 20. The last row starts at 850 + 29 * 640 = 19410, far below any real screen.
        const int x = 20 + col * 540, y = 850 + row * 640;
        // Written out by hand rather than through node(), because this element stays open to
        // enclose the five nodes that follow.
        xml +=
            "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.LinearLayout\" "
            "package=\"com.shizhuang.duapp\" "
            "content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"true\" enabled=\"true\" "
            "focusable=\"true\" "
            "focused=\"false\" scrollable=\"false\" long-clickable=\"true\" password=\"false\" "
            "selected=\"false\" bounds=\"[" +
            std::to_string(x) + "," + std::to_string(y) + "][" + std::to_string(x + 500) + "," +
            std::to_string(y + 620) + "]\">";
        xml += node("", "ivProduct", x, y, x + 500, y + 400);
        xml += node("Dior迪奥 烈艳蓝金唇膏 999 经典正红 第" + std::to_string(row) + "行", "tvProductTitle",
                    x + 16, y + 416, x + 484, y + 516);
        // A second text with a yen sign in each card, without a resource id, placed just above the
        // price proper.
        xml += node("¥3.2/ml", "", x + 16, y + 520, x + 200, y + 528);
        xml += node("¥" + std::to_string(200 + row), "tvPricePattern", x + 16, y + 530, x + 200, y + 590);
        xml += node(std::to_string(1000 + row) + "人付款", "tvSoldNum", x + 216, y + 540, x + 484, y + 580);
        xml += "</node>";
      }
    }
    xml += "</hierarchy>";
    const fs::path p = scratch_dir() / "large_results.xml";
    qox::support::write_file(p, xml);
    return p;
  }();
  return path;
}

// Takes a function rather than a path, so the dump is located or generated when the benchmark
// runs, not at registration, and before the timed loop.
void BM_ExtractSearchResults(benchmark::State& st, fs::path (*file)()) {
  const fs::path f = file();
  std::size_t cards = 0;
  for (auto _ : st) {
    auto r = extract_search_results(f);
    cards = r.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["cards"] = static_cast<double>(cards);
  st.counters["bytes"] = static_cast<double>(fs::file_size(f));
}
BENCHMARK_CAPTURE(BM_ExtractSearchResults, fixture, [] {
  return fixture("dewu/search_results.xml");
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractSearchResults, large_generated, large_results_dump)
    ->Unit(benchmark::kMicrosecond);

void BM_ExtractProductDetail(benchmark::State& st, fs::path (*file)()) {
  const fs::path f = file();
  for (auto _ : st) benchmark::DoNotOptimize(extract_product_detail(f));
  st.counters["bytes"] = static_cast<double>(fs::file_size(f));
}
BENCHMARK_CAPTURE(BM_ExtractProductDetail, fixture, [] {
  return fixture("dewu/detail.xml");
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractProductDetail, large, [] {
  return fixture("dumps/large_detail_page.xml");
})->Unit(benchmark::kMicrosecond);

// The pass's choice of a point on a dump already pulled: the one-read way the node uses, and the
// per-query way (one read, and mostly one parse, per question).
using Choose = std::optional<Point> (*)(const fs::path&);

// Works on a copy in the scratch folder, since ReadCounter watches a whole folder. The counter is
// created after the copy, so the copying is not counted.
void BM_PopupChoice(benchmark::State& st, Choose choose, const char* name) {
  const fs::path dump = scratch_dir() / "popup_check_01.xml";
  fs::copy_file(fixture(name), dump, fs::copy_options::overwrite_existing);
  ReadCounter reads(scratch_dir());
  reads.take(dump.filename());
  const long parsers_before = g_parsers.load();
  long total_reads = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(choose(dump));
    // Draining happens with the clock stopped, and on every iteration, so that inotify's bounded
    // queue does not fill up over a long run.
    st.PauseTiming();
    total_reads += reads.take(dump.filename());
    st.ResumeTiming();
  }
  const double n = static_cast<double>(st.iterations());
  // An average per call: 3000 reads over 1000 iterations are reported as 3.
  st.counters["reads"] = static_cast<double>(total_reads) / n;
  st.counters["parses"] = static_cast<double>(g_parsers.load() - parsers_before) / n;
}
// Each dump is registered twice, once per way of choosing, so the times, reads and parses of a
// pair can be set side by side.
BENCHMARK_CAPTURE(BM_PopupChoice, one_read_home, &popup_close_point, "dewu/home.xml")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PopupChoice, per_query_home, &qox::testing::popup_close_point_by_queries,
                  "dewu/home.xml")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PopupChoice, one_read_login_wall, &popup_close_point, "dewu/login_wall.xml")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PopupChoice, per_query_login_wall, &qox::testing::popup_close_point_by_queries,
                  "dewu/login_wall.xml")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PopupChoice, one_read_large_detail, &popup_close_point, "dumps/large_detail_page.xml")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PopupChoice, per_query_large_detail, &qox::testing::popup_close_point_by_queries,
                  "dumps/large_detail_page.xml")
    ->Unit(benchmark::kMicrosecond);

// One whole dismiss_popups pass on the simulated phone showing a page without a pop-up: the
// dump (rm, uiautomator dump, ls, pull, rm, well-formedness check) and the choice.
void BM_DismissPopupsPass(benchmark::State& st, const char* screen) {
  const fs::path sim = fs::path(QOX_BIN_DIR) / "qox-phone-sim";
  // Reports an error for this benchmark alone; the others need no simulator and still run.
  if (!fs::exists(sim)) {
    st.SkipWithError("qox-phone-sim is not built");
    return;
  }
  const fs::path dir = scratch_dir() / ("pass_" + std::string(screen));
  fs::create_directories(dir / "out");
  // The fixture path is pasted into the JSON as it is, so it must hold no quotes or backslashes.
  const std::string scenario =
      R"({"app_package":"com.shizhuang.duapp","initial_screen":"page","devices":[{"serial":"SIM001","state":"device"}],"screens":{"page":{"dump":")" +
      fixture(std::string("dewu/") + screen).string() + R"("}}})";
  qox::support::write_file(dir / "scenario.json", scenario);
  ::setenv("ADB_PATH", sim.c_str(), 1);
  ::setenv("QOX_PHONE_SIM_SCENARIO", (dir / "scenario.json").c_str(), 1);
  ::setenv("QOX_PHONE_SIM_STATE", (dir / "state").c_str(), 1);
  qox::support::set_narration_sink([](std::string_view) {});
  ADBController adb("com.android.adbkeyboard/.AdbIME", std::string("SIM001"), false, std::nullopt, {},
                    qox::support::no_sleeper());
  // Created only after `out` exists, because a watch cannot be put on a missing folder.
  ReadCounter reads(dir / "out");
  const long parsers_before = g_parsers.load();
  long total_reads = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(dismiss_popups(adb, dir / "out", 1));
    st.PauseTiming();
    // inotify sees opens by any process, so a pull that writes the dump from a child process
    // cancels out as well. The parse count covers this process only, since the interposed function
    // lives in this executable.
    total_reads += reads.take("popup_check_01.xml");
    st.ResumeTiming();
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["reads"] = static_cast<double>(total_reads) / n;
  st.counters["parses"] = static_cast<double>(g_parsers.load() - parsers_before) / n;
}
// Wall time is what matters here, as much of the work is done in child processes that this
// thread's CPU time leaves out. The fixed count of 20 replaces the library's own search for an
// iteration count.
BENCHMARK_CAPTURE(BM_DismissPopupsPass, home, "home.xml")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
