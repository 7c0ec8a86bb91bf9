// The target app's tables as a document: the built-in one validates and round-trips, broken
// overrides are refused with the key named, and the tables in force belong to one thread.
#include "agent/scraper/app_tables.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(parsed.version, "builtin-3");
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
        // Beyond an int, beyond 64 bits (JSON gives a double) and a pixel: each says it is too large.
        Broken{
            "count_too_large",
            [](Json& d) {
              d["DEWU_REFERENCE_SCREEN_WIDTH"] = 3000000000LL;
              d["OVERLAY_MAX_NODES"] = 1e30;
              d["DEWU_DETAIL_PRICE_BAND"]["bottom"] = 100001;
            },
            {"DEWU_DETAIL_PRICE_BAND.bottom：太大（最多 100000）",
             "DEWU_REFERENCE_SCREEN_WIDTH：太大（最多 100000）", "OVERLAY_MAX_NODES：太大（最多 100000）"}},
        // The price sign as an "other" label would mark every amount as some other price.
        Broken{
            "label_only_the_price_sign_digits_or_punctuation",
            [](Json& d) {
              d["DEWU_PRICE_OTHER_LABELS"] = {"¥", "券", "100", "（-）", " "};
            },
            {"DEWU_PRICE_OTHER_LABELS 第 1 项：只有价格符号、数字或标点，会和每个金额、几乎每个节点都对上；"
             "至少要有一个字或字母",
             "DEWU_PRICE_OTHER_LABELS 第 3 项：只有价格符号、数字或标点，会和每个金额、几乎每个节点都对上；"
             "至少要有一个字或字母",
             "DEWU_PRICE_OTHER_LABELS 第 4 项：只有价格符号、数字或标点，会和每个金额、几乎每个节点都对上；"
             "至少要有一个字或字母",
             "DEWU_PRICE_OTHER_LABELS 第 5 项：只有价格符号、数字或标点，会和每个金额、几乎每个节点都对上；"
             "至少要有一个字或字母"}},
        // A node has an id when its id ends with it: "e" would be nearly every node.
        Broken{"id_and_phrase_shorter_than_the_shortest_built_in_one",
               [](Json& d) {
                 d["DEWU_SKU_ITEM_IDS"] = {"e"};
                 d["DEWU_LOGIN_WALL_TEXTS"] = {"登录后查看", "登"};
                 d["DEWU_DETAIL_TITLE_IDS"] = {"id/tvTitle"};
               },
               {"DEWU_SKU_ITEM_IDS 第 1 项：太短，至少要 29 个字符（内置表里最短的一项就有这么长），"
                "太短的会和几乎每个节点都对上",
                "DEWU_LOGIN_WALL_TEXTS 第 2 项：太短，至少要 4 个字符（内置表里最短的一项就有这么长），"
                "太短的会和几乎每个节点都对上",
                "DEWU_DETAIL_TITLE_IDS 第 1 项：太短，至少要 29 个字符（内置表里最短的一项就有这么长），"
                "太短的会和几乎每个节点都对上"}},
        Broken{"entry_not_utf8",
               [](Json& d) { d["DEWU_BUY_BUTTON_TEXTS"][0] = "立即\xFF购买"; },
               {"DEWU_BUY_BUTTON_TEXTS 第 1 项：不是有效的 UTF-8 文本"}},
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

// Whatever is at the path, reading it ends at once with one fault in the user's words that names
// the file (and the key where there is one): never a hang, a run-away read or the JSON library's text.
TEST(AppTables, FilesThatCannotServeAreRefusedAtOnceNamingTheFileAndTheKey) {
  qox::testing::TempDir dir;
  std::string builtin(builtin_app_tables_document());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = builtin;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto file = [&](const std::string& text) {
    return [text](const std::filesystem::path& path) { support::write_file(path, text); };
  };
  const struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string problem;
  } cases[] = {
      {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "这不是普通文件（是个管道），没有读它"},
      {"dev_zero_link", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "这不是普通文件（是个设备），没有读它"},
      {"folder", [](const auto& path) { std::filesystem::create_directory(path); }, "这是个文件夹，不是文件"},
      {"missing", [](const auto&) {}, "找不到这个文件"},
      // Sparse: 1 MiB and one byte of nothing, without writing them.
      {"oversize",
       [](const auto& path) {
         support::write_file(path, "");
         std::filesystem::resize_file(path, MAX_APP_TABLES_BYTES + 1);
       },
       "文件太大（最多 1 MB；目标应用表只有几 KB），没有读它"},
      {"number_beyond_a_double", file(replaced("0.35", "1e400")),
       "DEWU_HOME_SEARCH_TAP_RATIO：数太大，超出了能表示的范围"},
      {"number_beyond_a_double_in_a_list", file(replaced("\"发售价\"", "-1e400")),
       "DEWU_PRICE_OTHER_LABELS 第 1 项：数太大，超出了能表示的范围"},
      // The byte is not echoed: a terminal or the desktop page would show it garbled.
      {"invalid_utf8", file("{\n  \"version\": \"a\xFF\"\n}"),
       "不是有效的 UTF-8 文本（第 2 行第 16 列，文件的第 18 个字节起）；请把文件存成 UTF-8"},
      {"cut_short", file("{\"version\": \"x\","),
       "不是有效的 JSON（文件在第 1 行第 17 列就结束了：括号或引号没有配对，或是最后一项后面还少了什么）"},
      {"syntax", file("{\n  \"版本\" \"x\"}"),
       "不是有效的 JSON（第 2 行第 10 列附近写错了：看看是不是少了或多了逗号、引号、括号）"},
      {"empty", file(" \n"), "文件是空的"},
      {"nested_too_deep", file("{\"version\": " + std::string(100000, '[')),
       "version 第 1 项 第 1 项：括号套得太深（最多 16 层），不是目标应用表"},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / c.name;
    c.make(path);
    try {
      load_app_tables(path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const AppTablesError& e) {
      EXPECT_EQ(e.where(), path.string()) << c.name;
      EXPECT_EQ(e.problems(), std::vector<std::string>{c.problem}) << c.name;
    }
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
      EXPECT_EQ(elsewhere, "builtin-3");
      const AppTablesScope c(nullptr);
      EXPECT_EQ(app_tables().version, "builtin-3");
    }
    EXPECT_EQ(app_tables().version, "outer");
  }
  EXPECT_EQ(app_tables().version, "builtin-3");
}

}  // namespace
}  // namespace qox::scraper
