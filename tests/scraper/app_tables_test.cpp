// The target app's tables as a document: the built-in one validates and round-trips, broken
// overrides are refused with the key named, and the tables in force belong to one thread.
#include "agent/scraper/app_tables.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

Json builtin_document() { return app_tables_json(*builtin_app_tables()); }

TEST(AppTables, TheBuiltInDocumentValidatesAndRoundTrips) {
  const AppTables parsed = parse_app_tables_text(builtin_app_tables_document(), "target_app.json");
  EXPECT_EQ(parsed, *builtin_app_tables());
  EXPECT_EQ(parsed.version, "builtin-2");
  EXPECT_EQ(parsed.DEWU_SKU_ITEM_IDS, std::vector<std::string>{"com.shizhuang.duapp:id/tvName"});
  EXPECT_EQ(parsed.DEWU_DETAIL_PRICE_BAND, (Band{1150, 1400}));
  // What --print-app-tables writes reads back as the same tables.
  EXPECT_EQ(parse_app_tables_text(app_tables_text(parsed), "printed"), parsed);
  // With no scope, the built-in tables are in force.
  EXPECT_EQ(&app_tables(), builtin_app_tables().get());
}

// An override printed by an older node lacks the tables added since; it is used with their
// built-in values, and a later print writes them out.
TEST(AppTables, ADocumentWithoutTheLaterTablesTakesTheirBuiltInValues) {
  Json older = builtin_document();
  older["version"] = "customer-fix";
  for (const char* key : APP_TABLES_ADDED_LATER) older.erase(key);
  const AppTables parsed = parse_app_tables(older);
  EXPECT_EQ(parsed.version, "customer-fix");
  EXPECT_EQ(parsed.DEWU_PANEL_PRICE_IDS, builtin_app_tables()->DEWU_PANEL_PRICE_IDS);
  EXPECT_EQ(parsed.DEWU_SEARCH_AD_MARKS, builtin_app_tables()->DEWU_SEARCH_AD_MARKS);
  for (const char* key : APP_TABLES_ADDED_LATER) EXPECT_TRUE(app_tables_json(parsed).contains(key)) << key;
}

struct Broken {
  std::string name;
  std::function<void(Json&)> edit;
  std::vector<std::string> problems;  // in the order the validator reports them
};

std::ostream& operator<<(std::ostream& out, const Broken& c) { return out << c.name; }

class BrokenTables : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenTables, AreRefusedWithTheKeyNamed) {
  Json document = builtin_document();
  GetParam().edit(document);
  try {
    parse_app_tables(document);
    ADD_FAILURE() << "accepted";
  } catch (const AppTablesError& e) {
    EXPECT_EQ(e.problems(), GetParam().problems);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTables,
    ::testing::Values(
        Broken{"unknown_key",
               [](Json& d) { d["DEWU_SKU_ITEM_ID"] = Json::array({"x"}); },
               {"DEWU_SKU_ITEM_ID：不认识这一项（拼错了，或是别的版本的表）"}},
        Broken{
            "missing_key", [](Json& d) { d.erase("POPUP_CLOSE_TEXTS"); }, {"POPUP_CLOSE_TEXTS：缺少这一项"}},
        Broken{"list_as_text",
               [](Json& d) { d["DEWU_SKU_ITEM_IDS"] = "com.shizhuang.duapp:id/tvName"; },
               {"DEWU_SKU_ITEM_IDS：应为文本列表"}},
        Broken{"entry_not_text",
               [](Json& d) { d["DEWU_LOGIN_WALL_TEXTS"][1] = 7; },
               {"DEWU_LOGIN_WALL_TEXTS 第 2 项：应为文本"}},
        Broken{"empty_list",
               [](Json& d) { d["DEWU_SKU_ITEM_IDS"] = Json::array(); },
               {"DEWU_SKU_ITEM_IDS：至少要有一项"}},
        // An empty phrase would be found in every dump: every page a login wall.
        Broken{"empty_entry",
               [](Json& d) { d["DEWU_LOGIN_WALL_TEXTS"].push_back(""); },
               {"DEWU_LOGIN_WALL_TEXTS 第 5 项：不能为空"}},
        Broken{"band_out_of_order",
               [](Json& d) {
                 d["DEWU_PANEL_PRICE_BAND"] = {{"top", 1000}, {"bottom", 800}};
               },
               {"DEWU_PANEL_PRICE_BAND：top（1000）不能大于 bottom（800）"}},
        Broken{"band_member_missing_and_unknown",
               [](Json& d) {
                 d["DEWU_DETAIL_PRICE_BAND"] = {{"top", 1150}, {"bottm", 1400}};
               },
               {"DEWU_DETAIL_PRICE_BAND.bottom：缺少这一项", "DEWU_DETAIL_PRICE_BAND.bottm：不认识这一项"}},
        Broken{"point_as_list",
               [](Json& d) {
                 d["DEWU_SEARCH_ENTRY_FALLBACK"] = {380, 189};
               },
               {"DEWU_SEARCH_ENTRY_FALLBACK：应为 {\"x\": 整数, \"y\": 整数}"}},
        Broken{"negative_pixel",
               [](Json& d) { d["DEWU_SEARCH_ENTRY_FALLBACK"]["y"] = -1; },
               {"DEWU_SEARCH_ENTRY_FALLBACK.y：应为 0 或正数"}},
        Broken{"zero_reference_width",
               [](Json& d) { d["DEWU_REFERENCE_SCREEN_WIDTH"] = 0; },
               {"DEWU_REFERENCE_SCREEN_WIDTH：应大于 0"}},
        Broken{"fractional_count",
               [](Json& d) { d["OVERLAY_MAX_NODES"] = 2.5; },
               {"OVERLAY_MAX_NODES：应为整数"}},
        Broken{"ratio_above_one",
               [](Json& d) { d["DEWU_HOME_SEARCH_TAP_RATIO"] = 1.5; },
               {"DEWU_HOME_SEARCH_TAP_RATIO：应为 0 到 1 之间的数"}},
        // The package name goes into commands the phone's shell runs.
        Broken{"package_with_shell_text",
               [](Json& d) { d["DEWU_PACKAGE"] = "com.shizhuang.duapp;reboot"; },
               {"DEWU_PACKAGE：不是安卓包名（字母、数字、下划线，用点分段，如 com.example.app）"}},
        Broken{"version_missing", [](Json& d) { d.erase("version"); }, {"version：缺少这一项"}},
        Broken{"version_two_lines",
               [](Json& d) { d["version"] = "a\nb"; },
               {"version：应为一行，最多 100 个字符"}},
        Broken{"several_faults_all_reported",
               [](Json& d) {
                 d.erase("DEWU_SKU_PRICE_IDS");
                 d["DEWU_BUY_BUTTON_IDS"] = Json::object();
                 d["extra"] = true;
               },
               {"DEWU_BUY_BUTTON_IDS：应为文本列表", "DEWU_SKU_PRICE_IDS：缺少这一项",
                "extra：不认识这一项（拼错了，或是别的版本的表）"}},
        Broken{
            "not_an_object", [](Json& d) { d = Json::array(); }, {"整个文件应为一个 JSON 对象（{ ... }）"}}),
    [](const ::testing::TestParamInfo<Broken>& info) { return info.param.name; });

TEST(AppTables, FilesThatAreNotJsonOrCannotBeReadNameTheirPath) {
  qox::testing::TempDir dir;
  const auto path = dir.path() / "target-app.json";
  support::write_file(path, "{\"version\": \"x\",");
  try {
    load_app_tables(path);
    ADD_FAILURE() << "accepted";
  } catch (const AppTablesError& e) {
    EXPECT_EQ(e.where(), path.string());
    ASSERT_EQ(e.problems().size(), 1u);
    EXPECT_EQ(e.problems()[0].rfind("不是有效的 JSON（parse error at line 1, column 17", 0), 0u)
        << e.problems()[0];
    EXPECT_EQ(std::string(e.what()).rfind(path.string() + "：不是有效的 JSON", 0), 0u) << e.what();
  }
  try {
    load_app_tables(dir.path() / "missing.json");
    ADD_FAILURE() << "accepted";
  } catch (const AppTablesError& e) {
    EXPECT_EQ(std::string(e.what()),
              (dir.path() / "missing.json").string() + "：读不了这个文件（No such file or directory）");
  }
}

TEST(AppTables, TablesInForceBelongToTheThreadThatSetThemAndScopesNest) {
  Json document = builtin_document();
  document["version"] = "outer";
  const auto outer = std::make_shared<const AppTables>(parse_app_tables(document));
  document["version"] = "inner";
  const auto inner = std::make_shared<const AppTables>(parse_app_tables(document));
  {
    const AppTablesScope a(outer);
    EXPECT_EQ(app_tables().version, "outer");
    {
      const AppTablesScope b(inner);
      EXPECT_EQ(app_tables().version, "inner");
      std::string elsewhere;
      std::thread([&] { elsewhere = app_tables().version; }).join();
      EXPECT_EQ(elsewhere, "builtin-2");
      const AppTablesScope c(nullptr);
      EXPECT_EQ(app_tables().version, "builtin-2");
    }
    EXPECT_EQ(app_tables().version, "outer");
  }
  EXPECT_EQ(app_tables().version, "builtin-2");
}

}  // namespace
}  // namespace qox::scraper
