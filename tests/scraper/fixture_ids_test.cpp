// The simulated phone and the reader tests draw the target app as it is: its pages carry only the
// resource ids its tables name (the app gives its titles, prices and counts none), so the readers'
// band, row and caption rules are what every test of a page goes through. A fixture that carries
// another id says so in its name ("id_variant").
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "agent/scraper/app_tables.hpp"
#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;

std::set<std::string> ids_in(const std::vector<std::string>& table) {
  return std::set<std::string>(table.begin(), table.end());
}

TEST(FixtureIds, TargetAppPagesCarryOnlyTheIdsTheirTablesName) {
  const AppTables& t = *builtin_app_tables();
  std::set<std::string> named;
  const Json document = app_tables_json(t);
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (!it->is_array()) continue;
    for (const Json& entry : *it) named.insert(entry.get<std::string>());
  }
  // A detail page carries none of the panel's or the results page's ids (the panel's tile price
  // id is no id of the detail page's price).
  std::set<std::string> detail = ids_in(t.DEWU_BUY_BUTTON_IDS);
  for (const auto* table :
       {&t.DEWU_DETAIL_MAIN_IMAGE_IDS, &t.POPUP_CLOSE_RESOURCE_IDS, &t.DEWU_DETAIL_TITLE_IDS,
        &t.DEWU_DETAIL_PRICE_IDS, &t.DEWU_DETAIL_MARKET_PRICE_IDS, &t.DEWU_DETAIL_SOLD_COUNT_IDS}) {
    for (const std::string& id : *table) detail.insert(id);
  }
  const std::regex app_id("com\\.shizhuang\\.duapp:id/[A-Za-z0-9_]+");
  int files = 0;
  for (const char* folder : {"dewu", "phone_sim/dewu", "variations"}) {
    for (const auto& entry : fs::directory_iterator(qox::testing::fixture(folder))) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if ((ext != ".xml" && ext != ".json") || name.find("id_variant") != std::string::npos) continue;
      ++files;
      const std::string text = support::read_file(entry.path());
      const bool detail_page = name.rfind("detail", 0) == 0 && ext == ".xml";
      for (auto m = std::sregex_iterator(text.begin(), text.end(), app_id); m != std::sregex_iterator();
           ++m) {
        const std::string id = m->str();
        EXPECT_TRUE(named.count(id)) << name << " carries " << id << ", which no table names";
        if (detail_page) {
          EXPECT_TRUE(detail.count(id)) << name << " (a detail page) carries " << id;
        }
      }
    }
  }
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace qox::scraper
