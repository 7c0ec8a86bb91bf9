// Whole scrapes on the simulated phone, as a tester drew them: each
// tests/fixtures/phone_sim/kept/<name>.json is a scenario of the phone simulator (its screens as
// dumps, its transitions), and <name>.truth.json says what it shows (`what`), the task's entry and
// the snapshot's truth (title and every option as [spec, price or null, stock status]). The flow
// must post exactly that. Pauses are recorded, never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/sources/dewu.hpp"
#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qox::testing::NarrationCapture;
using qox::testing::RecordingSleeper;
using qox::testing::ScopedEnv;
using qox::testing::TempDir;

const char* const kIme = "com.android.adbkeyboard/.AdbIME";
const char* const kSerial = "SIM8DEWU01";

std::vector<std::string> kept_names() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(qox::testing::fixture("phone_sim/kept"))) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".truth.json";
    if (file.size() > suffix.size() && file.ends_with(suffix)) names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KeptPhoneScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(KeptPhoneScenario, PostsItsTruth) {
  const fs::path dir = qox::testing::fixture("phone_sim/kept");
  const json truth = json::parse(support::read_file(dir / (GetParam() + ".truth.json")));
  TempDir tmp;
  const ScopedEnv adb_path{"ADB_PATH", qox::testing::bin("qox-phone-sim").c_str()};
  const ScopedEnv scenario{"QOX_PHONE_SIM_SCENARIO", (dir / (GetParam() + ".json")).c_str()};
  const ScopedEnv state{"QOX_PHONE_SIM_STATE", (tmp.path() / "phone").c_str()};
  NarrationCapture narration;
  ADBController adb(kIme, std::string(kSerial), true, std::nullopt, AdbTimeouts{},
                    std::make_shared<RecordingSleeper>());
  DewuSource source;
  const fs::path out = tmp.path() / "attempt_01";
  fs::create_directories(out);

  ASSERT_TRUE(source.open_product(adb, truth["entry_type"], truth["entry_value"], out)) << truth["what"];
  const std::optional<ProductSnapshot> snapshot = source.collect(adb, out);
  ASSERT_TRUE(snapshot) << truth["what"];
  EXPECT_EQ(snapshot->title, truth["truth"]["title"].get<std::string>()) << truth["what"];
  json posted = json::array();
  for (const SkuQuote& quote : snapshot->skus)
    posted.push_back(json::array({quote.spec, quote.price ? json(*quote.price) : json(nullptr), quote.stock_status}));
  EXPECT_EQ(posted, truth["truth"]["skus"]) << truth["what"];
  if (HasFailure()) {
    for (const std::string& line : narration.lines()) std::printf("  | %s\n", line.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeptPhoneScenario, ::testing::ValuesIn(kept_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qox::scraper
