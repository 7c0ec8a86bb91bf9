// Page checks, blocked pages, pop-up choice, scaled sleeps, and the waits and pop-up passes
// against the simulated phone (sleeps recorded, never waited).
#include "agent/scraper/page_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/scraper/screens.hpp"
#include "agent/support/files.hpp"
#include "scraper/dewu_dump_writer.hpp"
#include "scraper/popup_reference.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qox::testing::box;
using qox::testing::DumpNode;
using qox::testing::NarrationCapture;
using qox::testing::RecordingSleeper;
using qox::testing::ScopedEnv;
using qox::testing::TempDir;
using qox::testing::write_dump;

fs::path dewu_fixture(const std::string& name) { return qox::testing::fixture("dewu/" + name); }

// The default box puts the centre at (50, 50). Pop-up cases that leave the bounds out expect
// exactly this point as the tap target, so a new default here changes their expected results.
DumpNode node(const std::string& text, const std::string& id = "",
              const std::string& bounds = box(0, 0, 100, 100)) {
  DumpNode n;
  n.text = text;
  n.id = id;
  n.bounds = bounds;
  return n;
}
// The box set by node() stays in the record; the no_bounds flag alone marks the node as one
// without bounds. These nodes separate checks that accept a bare id or text from checks that also
// need a place on the screen.
DumpNode unbounded(const std::string& text, const std::string& id = "") {
  DumpNode n = node(text, id);
  n.no_bounds = true;
  return n;
}
// The text stays empty, so a match on this node can come only from its description.
DumpNode described(const std::string& desc, const std::string& id = "") {
  DumpNode n = node("", id);
  n.desc = desc;
  return n;
}
// The default box has its centre at ((340 + 740) / 2, (1730 + 1870) / 2) = (540, 1800), the point
// that the textless pop-up cases expect. Text, id and description stay empty, so only the class
// and the clickable flag can make the node a close button.
DumpNode control(const std::string& cls, bool clickable,
                 const std::string& bounds = box(340, 1730, 740, 1870)) {
  DumpNode n = node("", "", bounds);
  n.cls = cls;
  n.clickable = clickable;
  return n;
}
// `count` plain nodes with bounds and no text.
std::vector<DumpNode> filler(int count) {
  // Not clickable and without text, these nodes raise the node count without offering anything to
  // tap. The tables use them to land exactly on a size limit.
  std::vector<DumpNode> nodes;
  for (int i = 0; i < count; ++i)
    nodes.push_back(control("android.widget.FrameLayout", false, box(0, 0, 1080, 2400)));
  return nodes;
}
// Lets a table row be written as padding plus the nodes that matter. The left list is taken by
// value and extended, and the right one follows it, so the order of the operands is the document
// order that the pop-up choice sees.
std::vector<DumpNode> operator+(std::vector<DumpNode> a, const std::vector<DumpNode>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Page checks -------------------------------------------------------------------------------

// Whether assert_page_usable finds a login wall, or risk control, in the dump.
bool login_page(const fs::path& dump) {
  try {
    assert_page_usable(dump);
  } catch (const LoginRequired&) {
    return true;
  } catch (const RiskControlTriggered&) {
  }
  return false;
}
bool risk_page(const fs::path& dump) {
  try {
    assert_page_usable(dump);
  } catch (const RiskControlTriggered&) {
    return true;
  } catch (const LoginRequired&) {
  }
  return false;
}

TEST(DewuPageChecks, GeneratedDumps) {
  using Predicate = bool (*)(const fs::path&);
  struct Case {
    const char* name;
    Predicate predicate;
    std::vector<DumpNode> nodes;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"home: search id without bounds", dewu_home_ready, {unbounded("", "bgSearchView")}, true},
      {"home: second search id", dewu_home_ready, {node("", "flSearchB")}, true},
      {"home: search text as description", dewu_home_ready, {described("搜索商品")}, true},
      {"home: other search text", dewu_home_ready, {node("搜索得物")}, true},
      {"home: search text without bounds", dewu_home_ready, {unbounded("搜索商品")}, false},
      {"home: longer text", dewu_home_ready, {node("搜索商品历史")}, false},
      {"home: other id", dewu_home_ready, {node("", "bgSearchViewX")}, false},
      {"search: field", dewu_search_page_ready, {unbounded("", "etSearch")}, true},
      {"search: longer id", dewu_search_page_ready, {node("", "etSearchBox")}, false},
      {"detail: button id and yen price",
       dewu_detail_page_ready,
       {node("", "buyButton"), node("¥309")},
       true},
      // A page may draw the full-width sign throughout.
      {"detail: full-width yen only", dewu_detail_page_ready, {node("", "buyButton"), node("￥309")}, true},
      // A rendered page that shows no price at all still shows its sign: its wait's completeness
      // check tells a page still loading from one without prices.
      {"detail: only placeholders", dewu_detail_page_ready, {node("", "buyButton"), node("¥--")}, true},
      {"detail: buy text in a description without bounds",
       dewu_detail_page_ready,
       {unbounded("", "x"),
        [] {
          DumpNode n = unbounded("");
          n.desc = "去购买";
          return n;
        }(),
        described("到手 ¥5")},
       true},
      {"detail: buy text, yen price only without bounds",
       dewu_detail_page_ready,
       {node("立即购买"), unbounded("¥309")},
       false},
      {"detail: price without a buy button", dewu_detail_page_ready, {node("¥309"), node("购买")}, false},
      {"panel: close id", dewu_sku_panel_open, {unbounded("", "ivOBClose")}, true},
      {"panel: sheet id", dewu_sku_panel_open, {node("", "bottomSheetBehavior")}, true},
      {"panel: tile id", dewu_sku_panel_open, {node("50ml", "tvName")}, true},
      {"panel: nothing", dewu_sku_panel_open, {node("50ml", "tvNameX")}, false},
      {"login: a login button", login_page, {node("立即登录")}, true},
      {"login: text in a description", login_page, {described("本机号码一键登录")}, true},
      {"login: text in a resource id is no text", login_page, {node("", "立即登录")}, false},
      {"login: plain page", login_page, {node("登录")}, false},
      {"risk: network error", risk_page, {node("网络异常，请检查设置")}, true},
      {"risk: in a description without bounds",
       risk_page,
       {unbounded("", "x"), described("请稍后再试")},
       true},
      {"risk: plain page", risk_page, {node("验证码")}, false},
      // What users wrote (a feed card's long title, a review) proves nothing about the page.
      {"risk: a long text that mentions the phrase",
       risk_page,
       {node("这款充电宝网络异常的时候也能照常使用，出门旅行必备的好物，推荐给大家")},
       false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path dump = write_dump(dir.path(), "page.xml", c.nodes);
    EXPECT_EQ(c.predicate(dump), c.expected) << c.name;
  }
}

TEST(DewuPageChecks, Fixtures) {
  struct Row {
    const char* file;
    bool home, search, detail, panel, login, risk;
  };
  const Row rows[] = {
      {"home.xml", true, false, false, false, false, false},
      {"home_popup.xml", false, false, false, false, false, false},
      {"popup_update.xml", false, false, false, false, false, false},
      {"popup_textless.xml", false, false, false, false, false, false},
      {"search_page.xml", false, true, false, false, false, false},
      {"search_results.xml", false, false, false, false, false, false},
      {"detail.xml", false, false, true, false, false, false},
      {"sku_panel.xml", false, false, true, true, false, false},
      {"sku_panel_50ml.xml", false, false, true, true, false, false},
      {"sku_panel_100ml.xml", false, false, true, true, false, false},
      {"login_wall.xml", false, false, false, false, true, false},
      {"risk_control.xml", false, false, false, false, false, true},
  };
  for (const Row& r : rows) {
    const fs::path f = dewu_fixture(r.file);
    EXPECT_EQ(dewu_home_ready(f), r.home) << r.file;
    EXPECT_EQ(dewu_search_page_ready(f), r.search) << r.file;
    EXPECT_EQ(dewu_detail_page_ready(f), r.detail) << r.file;
    EXPECT_EQ(dewu_sku_panel_open(f), r.panel) << r.file;
    EXPECT_EQ(login_page(f), r.login) << r.file;
    EXPECT_EQ(risk_page(f), r.risk) << r.file;
  }
}

TEST(DewuPageChecks, AssertPageUsableTestsTheLoginWallFirst) {
  TempDir dir;
  // Checks the text, which EXPECT_THROW cannot do. The catch by std::runtime_error means both
  // error types must derive from it, or the exception leaves the lambda and fails the test. A call
  // that returns normally is reported by ADD_FAILURE.
  const auto expect_message = [](const auto& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  // Holds a login phrase and a rate-limit phrase at once, so the type of the error shows which
  // test ran first. With the order swapped, this page would raise RiskControlTriggered instead.
  const fs::path both = write_dump(dir.path(), "both.xml", {node("立即登录"), node("操作过于频繁")});
  EXPECT_THROW(assert_page_usable(both), LoginRequired);
  expect_message([&] { assert_page_usable(both); }, "得物要求登录，请在设备上重新登录采集账号");
  EXPECT_THROW(assert_page_usable(dewu_fixture("risk_control.xml")), RiskControlTriggered);
  expect_message([&] { assert_page_usable(dewu_fixture("risk_control.xml")); },
                 "命中得物风控，需要降低采集频率或人工过验证");
  EXPECT_THROW(assert_page_usable(dewu_fixture("login_wall.xml")), LoginRequired);
  EXPECT_NO_THROW(assert_page_usable(dewu_fixture("detail.xml")));
}

TEST(DewuPageChecks, BlockPhrasesCountOnlyOffTheProductPage) {
  TempDir dir;
  const DumpNode buy = node("立即购买", "buyButton", box(600, 2252, 1040, 2380));
  const DumpNode price = node("¥309", "", box(40, 1166, 260, 1250));
  const DumpNode review = node("第一次下单页面说请稍后再试，第二天买到了", "", box(40, 1820, 1040, 1900));
  const DumpNode nav = described("返回", "back");
  enum Outcome { kUsable, kLogin, kRisk };
  const struct {
    const char* name;
    fs::path dump;
    Outcome outcome;
  } cases[] = {
      {"the product page", dewu_fixture("detail.xml"), kUsable},
      {"a review with a rate-limit phrase", qox::testing::fixture("phone_sim/dewu/detail_review_block.xml"),
       kUsable},
      {"the slider verification over the page", qox::testing::fixture("phone_sim/dewu/detail_risk.xml"),
       kRisk},
      {"the login page over the page", qox::testing::fixture("phone_sim/dewu/detail_login.xml"), kLogin},
      {"the slider verification alone", dewu_fixture("risk_control.xml"), kRisk},
      {"the page and the system bar",
       qox::testing::write_windows(dir.path(), "a.xml", {{buy, price, review}, {nav}}), kUsable},
      {"a toast over the page",
       qox::testing::write_windows(dir.path(), "b.xml", {{buy, price}, {node("操作过于频繁，请稍后再试")}}),
       kRisk},
      {"a login sheet over the page",
       qox::testing::write_windows(dir.path(), "c.xml", {{buy, price}, {node("一键登录")}}), kLogin},
      // Its prices still loading, the page is the product's all the same: its reviews prove nothing.
      {"a page whose price still loads",
       qox::testing::write_windows(dir.path(), "d.xml", {{buy, node("¥--"), review}}), kUsable},
      {"a page without a price sign is tested by its short texts",
       qox::testing::write_windows(dir.path(), "f.xml", {{buy, node("暂无报价"), review}}), kRisk},
      {"button and price in different windows are no product page",
       qox::testing::write_windows(dir.path(), "e.xml", {{buy, review}, {price}}), kRisk},
  };
  for (const auto& c : cases) {
    Outcome got = kUsable;
    try {
      assert_page_usable(c.dump);
    } catch (const LoginRequired&) {
      got = kLogin;
    } catch (const RiskControlTriggered&) {
      got = kRisk;
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// ---- Pop-up choice -----------------------------------------------------------------------------

TEST(DewuPopups, WindowAndTextlessRules) {
  TempDir dir;
  // Each row states the answers of both rules, because they have different limits and one can hold
  // without the other.
  struct Case {
    const char* name;
    std::vector<DumpNode> nodes;
    bool overlay;
    std::optional<Point> textless;
  };
  const auto button = control("android.widget.ImageView", true);
  // Two size limits are tested on both sides. 25 nodes still count as an overlay and 26 do not.
  // The textless rule stops earlier: 11 fillers and a button make 12 nodes and give (540, 1800),
  // 12 fillers and a button make 13 and give no point, though the window is still an overlay. The
  // rule also needs exactly one clickable image or text view, since with two there is no telling
  // which one closes.
  const std::vector<Case> cases = {
      {"no node with bounds", {unbounded("")}, false, std::nullopt},
      {"one node", filler(1), true, std::nullopt},
      {"25 nodes", filler(25), true, std::nullopt},
      {"26 nodes", filler(26), false, std::nullopt},
      {"12 nodes, one clickable image", filler(11) + std::vector{button}, true, Point{540, 1800}},
      {"13 nodes", filler(12) + std::vector{button}, true, std::nullopt},
      {"two clickable images", filler(10) + std::vector{button, button}, true, std::nullopt},
      {"an image button counts", filler(3) + std::vector{control("android.widget.ImageButton", true)}, true,
       Point{540, 1800}},
      {"a text view counts", filler(3) + std::vector{control("android.widget.TextView", true)}, true,
       Point{540, 1800}},
      {"a clickable layout does not", filler(3) + std::vector{control("android.widget.LinearLayout", true)},
       true, std::nullopt},
      {"an image that is not clickable", filler(3) + std::vector{control("android.widget.ImageView", false)},
       true, std::nullopt},
      {"a description is text", filler(3) + std::vector{button, described("广告")}, true, std::nullopt},
      {"text on a node without bounds does not count", filler(3) + std::vector{button, unbounded("公告")},
       true, Point{540, 1800}},
  };
  for (const Case& c : cases) {
    const fs::path dump = write_dump(dir.path(), "popup.xml", c.nodes);
    EXPECT_EQ(testing::is_overlay_window(dump), c.overlay) << c.name;
    EXPECT_EQ(testing::textless_popup_close_center(dump), c.textless) << c.name;
  }
}

TEST(DewuPopups, ChoiceOfThePointToTap) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<DumpNode> nodes;
    std::optional<Point> point;
  };
  // The rows follow the order of the rules. Close ids come first, at any page size, and their own
  // list decides: tvNext wins over a tvCancel that stands earlier in the dump, giving (105, 105).
  // Close texts count only on a small window or beside a signature text, must match whole, and go
  // by document order. The textless button is tried last. Rows that expect no point from an id are
  // padded past 25 nodes so that no later rule can answer.
  const std::vector<Case> cases = {
      {"close id without bounds is passed over for the next id",
       {unbounded("", "closeIcon"), node("", "ivClose", box(490, 1660, 590, 1760))},
       Point{540, 1710}},
      {"ids go by list order, not document order",
       {node("", "tvCancel", box(0, 0, 10, 10)), node("", "tvNext", box(100, 100, 110, 110))},
       Point{105, 105}},
      {"only the first node of an id is looked at",
       filler(30) + std::vector{unbounded("", "closeIcon"), node("", "closeIcon", box(0, 0, 10, 10))},
       std::nullopt},
      {"a close id wins over a full page",
       filler(40) + std::vector{node("", "iv_close", box(10, 10, 30, 30))}, Point{20, 20}},
      {"26 nodes: close text ignored",
       filler(25) + std::vector{node("知道了", "", box(300, 1500, 780, 1600))}, std::nullopt},
      {"26 nodes and a signature text anywhere",
       filler(24) + std::vector{node("知道了", "", box(300, 1500, 780, 1600)), unbounded("允许访问")},
       Point{540, 1550}},
      {"25 nodes: the window shows a pop-up",
       filler(24) + std::vector{node("知道了", "", box(300, 1500, 780, 1600))}, Point{540, 1550}},
      {"close text as description; the first in document order",
       {described("跳过"), node("关闭", "", box(0, 200, 100, 300))},
       Point{50, 50}},
      {"close text must equal", {node("关闭广告"), node("取消订单")}, std::nullopt},
      {"textless pop-up as last resort", filler(2) + std::vector{control("android.widget.ImageView", true)},
       Point{540, 1800}},
  };
  for (const Case& c : cases) {
    const fs::path dump = write_dump(dir.path(), "popup.xml", c.nodes);
    EXPECT_EQ(popup_close_point(dump), c.point) << c.name;
    // The same question put to a second implementation. When only one of the two lines fails, the
    // two readings differ; when both fail, the expected point or the shared rule is in doubt.
    EXPECT_EQ(qox::testing::popup_close_point_by_queries(dump), c.point) << c.name << " (per-query reading)";
  }
}

// A dialog in a window of its own over a full page: closed by its declining button whatever it
// says, never by its accepting one; a dialog without one stays (and the failure names it).
TEST(DewuPopups, ADialogOverThePageIsDeclined) {
  TempDir dir;
  std::vector<DumpNode> home = filler(40);
  home.push_back(node("搜索商品", "bgSearchView", box(24, 150, 1056, 228)));
  const auto dialog = [](std::vector<DumpNode> nodes) {
    nodes.insert(nodes.begin(), node("", "", box(80, 700, 1000, 1500)));
    return nodes;
  };
  const DumpNode title = node("发现新版本", "", box(120, 760, 960, 830));
  const DumpNode body = node("修复了一些问题，体验更流畅", "", box(120, 860, 960, 1000));
  DumpNode later = node("暂不更新", "", box(120, 1380, 520, 1460));
  later.clickable = true;
  DumpNode update = node("立即更新", "", box(560, 1380, 960, 1460));
  update.clickable = true;
  DumpNode allow = node("去开启", "", box(560, 1380, 960, 1460));
  allow.clickable = true;
  DumpNode close_image = node("", "", box(920, 700, 1000, 780));
  close_image.cls = "android.widget.ImageView";
  close_image.clickable = true;
  DumpNode login = node("本机号码一键登录", "", box(120, 1160, 960, 1290));
  login.clickable = true;
  const struct {
    const char* name;
    std::vector<std::vector<DumpNode>> windows;
    std::optional<Point> point;
    const char* said;
  } cases[] = {
      {"an update dialog over the home page",
       {home, dialog({title, body, update, later})},
       Point{320, 1420},
       "首页被『发现新版本』对话框挡住"},
      {"a notification dialog, its buttons the other way round",
       {home, dialog({node("开启通知", "", box(120, 760, 960, 830)), allow,
                      node("暂不开启", "", box(120, 1380, 520, 1460))})},
       Point{320, 1420},
       "首页被『开启通知』对话框挡住"},
      {"a dialog that only accepts",
       {home, dialog({title, body, update})},
       std::nullopt,
       "首页被『发现新版本』对话框挡住"},
      {"a dialog closed only by a bare image", {home, dialog({title, body, update, close_image})},
       Point{960, 740}, "首页被『发现新版本』对话框挡住"},
      {"a login sheet's bare close image is no way past it",
       {home, dialog({node("欢迎来到得物", "", box(120, 760, 960, 830)), login, close_image})},
       std::nullopt, "首页被『欢迎来到得物』对话框挡住"},
      {"the system's bar is no dialog", {home, {described("返回", "back")}}, std::nullopt, "屏幕上是首页"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<DumpNode>> windows = c.windows;
    const fs::path dump = qox::testing::write_windows(dir.path(), "screen.xml", windows);
    if (std::string(c.name) == "the system's bar is no dialog") {
      // The bar is drawn by the system, not the app.
      std::string xml = support::read_file(dump);
      const std::string app = "package=\"com.shizhuang.duapp\"";
      for (std::size_t at =
               xml.rfind("<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\"");
           (at = xml.find(app, at)) != std::string::npos;)
        xml.replace(at, app.size(), "package=\"com.android.systemui\"");
      support::write_file(dump, xml);
    }
    EXPECT_EQ(popup_close_point(dump), c.point) << c.name;
    EXPECT_EQ(qox::testing::popup_close_point_by_queries(dump), c.point) << c.name << " (per-query reading)";
    EXPECT_EQ(describe_screen(dump), c.said) << c.name;
  }
}

TEST(DewuScreens, AFailureSaysWhatWasOnTheScreen) {
  const struct {
    const char* file;
    const char* said;
  } cases[] = {
      {"dewu/home.xml", "屏幕上是首页"},
      {"dewu/search_page.xml", "屏幕上是搜索页"},
      {"dewu/search_results.xml", "屏幕上是搜索结果页"},
      {"dewu/detail.xml", "屏幕上是商品详情页"},
      {"dewu/sku_panel.xml", "屏幕上是规格面板"},
      {"dewu/login_wall.xml", "屏幕上是登录页"},
      {"dewu/popup_update.xml", "屏幕上是『版本更新』对话框"},
      {"phone_sim/dewu/detail_risk.xml", "商品详情页被『安全验证』对话框挡住"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_screen(qox::testing::fixture(c.file)), c.said) << c.file;
}

TEST(DewuPopups, FixturesAndTheOneReadPassAgreeWithThePerQueryReading) {
  struct Row {
    const char* file;
    std::optional<Point> point;
  };
  // Full screens such as detail.xml and sku_panel.xml must give no point, because a tap there
  // would act on the page itself. The point of home_popup.xml, (540, 1710), is also the tap that
  // the simulated phone tests expect.
  const Row rows[] = {
      {"home.xml", std::nullopt},
      {"home_popup.xml", Point{540, 1710}},
      {"popup_update.xml", Point{335, 1520}},
      {"popup_textless.xml", Point{540, 1800}},
      {"search_page.xml", std::nullopt},
      {"search_results.xml", std::nullopt},
      {"detail.xml", std::nullopt},
      {"sku_panel.xml", std::nullopt},
      {"login_wall.xml", std::nullopt},
      {"risk_control.xml", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(popup_close_point(dewu_fixture(r.file)), r.point) << r.file;
    EXPECT_EQ(qox::testing::popup_close_point_by_queries(dewu_fixture(r.file)), r.point) << r.file;
  }
  // Entities, line breaks and hostile dumps of the dump-reader tests: both readings agree, or
  // both fail with a DumpError.
  for (const auto& entry : fs::recursive_directory_iterator(qox::testing::fixture(""))) {
    // The walk covers the whole fixture tree, so an XML file added for another test is compared
    // here as well.
    if (entry.path().extension() != ".xml") continue;
    // A reading that fails leaves its point empty, so two failures also compare equal below.
    std::optional<Point> one, many;
    bool one_failed = false, many_failed = false;
    try {
      one = popup_close_point(entry.path());
    } catch (const DumpError&) {
      one_failed = true;
    }
    try {
      many = qox::testing::popup_close_point_by_queries(entry.path());
    } catch (const DumpError&) {
      many_failed = true;
    }
    // Compared apart from the points: a failed reading and a page without a pop-up both leave an
    // empty optional, and the points alone would not tell them apart.
    EXPECT_EQ(one_failed, many_failed) << entry.path();
    EXPECT_EQ(one, many) << entry.path();
  }
}

TEST(DewuSleeps, FastPaceScalesTheFlowsPausesWithAFloor) {
  const auto sleeper = std::make_shared<RecordingSleeper>();
  ADBController adb("com.android.adbkeyboard/.AdbIME", std::nullopt, false, std::nullopt, {}, sleeper);
  adb.set_fast_pace(true);
  // Fast pace multiplies by 0.35 and does not go below 0.15 seconds. 1.2 gives 0.42; 0.2 would
  // give 0.07 and is raised to 0.15; 0.43 gives 0.1505, just above the floor.
  const std::pair<double, double> fast[] = {{1.0, 0.35}, {1.2, 0.42}, {2.0, 0.7},
                                            {6.0, 2.1},  {0.2, 0.15}, {0.43, 0.1505}};
  for (const auto& [requested, slept] : fast) {
    sleeper->clear();
    adb.pause(requested);
    ASSERT_EQ(sleeper->sleeps().size(), 1u);
    // The scaled value is a floating-point product, so it is compared with a tolerance. The
    // unscaled pauses below are passed through and can be compared exactly.
    EXPECT_NEAR(sleeper->sleeps()[0], slept, 1e-9) << requested;
  }
  sleeper->clear();
  adb.set_fast_pace(false);
  adb.pause(0.2);
  adb.pause(1.2);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<double>{0.2, 1.2}));
}

// ---- Against the simulated phone ---------------------------------------------------------------

const char* const kSerial = "SIM001";

// One simulated phone showing the given screens (file names of tests/fixtures/dewu).
class SimulatedPhone {
 public:
  // By the time this body runs, the members have already put the scenario path into the
  // environment, but the file itself is written only here. Phone commands therefore belong after
  // construction.
  SimulatedPhone(const std::string& initial_screen, json faults = json::array(),
                 json transitions = json::array()) {
    // Only these four screens exist on the phone, so the initial screen and both ends of a
    // transition must be named from this list.
    json screens = json::object();
    for (const char* name : {"home", "home_popup", "search_page", "detail"}) {
      screens[name] = {{"dump", dewu_fixture(std::string(name) + ".xml").string()}};
    }
    const json scenario = {{"app_package", "com.shizhuang.duapp"},
                           {"initial_screen", initial_screen},
                           {"devices", json::array({{{"serial", kSerial}, {"state", "device"}}})},
                           {"screens", screens},
                           {"transitions", std::move(transitions)},
                           {"faults", std::move(faults)}};
    support::write_file(dir_.path() / "scenario.json", scenario.dump());
    fs::create_directories(out());
  }

  fs::path out() const { return dir_.path() / "out"; }
  ADBController& adb() { return adb_; }
  // Every pause of the phone, recorded instead of slept.
  std::vector<double> sleeps() const { return sleeper_->sleeps(); }

  std::vector<json> journal() const {
    std::vector<json> lines;
    std::ifstream in(dir_.path() / "state" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Phone-side commands whose first word is `word`, as lines: every command of a shell line (a
  // streamed dump is one line of several commands).
  std::vector<std::string> shell(const std::string& word) const {
    std::vector<std::string> out;
    for (const json& j : journal()) {
      if (j["command"] != "shell" && j["command"] != "exec-out") continue;
      const json commands = j.contains("segments") ? j["segments"] : json::array({j["words"]});
      for (const json& words : commands) {
        if (words.empty() || words[0] != word) continue;
        std::string s;
        for (const auto& w : words) s += (s.empty() ? "" : " ") + w.get<std::string>();
        out.push_back(s);
      }
    }
    return out;
  }

 private:
  // Members are built in the order declared. The folder comes first because the paths below are
  // made from it, and the controller last because it takes the sleeper and should find the
  // environment already set. Destruction runs the other way, so the folder outlives everything
  // that points into it.
  TempDir dir_;
  ScopedEnv adb_path_{"ADB_PATH", qox::testing::bin("qox-phone-sim").c_str()};
  ScopedEnv scenario_{"QOX_PHONE_SIM_SCENARIO", (dir_.path() / "scenario.json").c_str()};
  ScopedEnv state_{"QOX_PHONE_SIM_STATE", (dir_.path() / "state").c_str()};
  // Shared with the controller, so the pauses it makes can be read back here.
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  ADBController adb_{
      "com.android.adbkeyboard/.AdbIME", std::string(kSerial), false, std::nullopt, {}, sleeper_};
};

const json kNoDump = json::array({{{"command", "uiautomator"}, {"kind", "no_dump"}}});

TEST(DewuWaitFor, ReadyOnTheThirdLook) {
  SimulatedPhone phone("home");
  int asked = 0;
  const auto result = wait_for(
      phone.adb(), phone.out(), [&](const fs::path& f) { return ++asked == 3 && dewu_home_ready(f); },
      "home");
  EXPECT_EQ(result, phone.out() / "home_03.xml");
  EXPECT_TRUE(fs::exists(phone.out() / "home_01.xml"));
  EXPECT_TRUE(fs::exists(phone.out() / "home_02.xml"));
  EXPECT_FALSE(fs::exists(phone.out() / "home_04.xml"));
  // A short pause between looks at a screen that is not ready, none before the first.
  EXPECT_EQ(phone.sleeps(), (std::vector<double>{0.5, 0.5}));
}

TEST(DewuWaitFor, NeverReadyMakesEveryLookAndPausesOnlyBetweenThem) {
  SimulatedPhone phone("home");
  EXPECT_EQ(wait_for(phone.adb(), phone.out(), dewu_search_page_ready, "search_page"), std::nullopt);
  EXPECT_EQ(phone.shell("uiautomator").size(), 8u);
  EXPECT_TRUE(fs::exists(phone.out() / "search_page_08.xml"));
  EXPECT_EQ(phone.sleeps(), std::vector<double>(7, 0.5));

  phone.adb().set_fast_pace(true);
  EXPECT_EQ(wait_for(phone.adb(), phone.out(), dewu_search_page_ready, "search_page", 2), std::nullopt);
  ASSERT_EQ(phone.sleeps().size(), 8u);
  EXPECT_NEAR(phone.sleeps()[7], 0.175, 1e-9);
}

TEST(DewuWaitFor, TheDeadlineEndsTheWaitInPhoneTime) {
  // The recorded pauses are the phone's clock here: 0.5 s after each look.
  SimulatedPhone phone("home");
  WaitOptions options;
  options.name = "search_page";
  options.deadline = 1.0;
  EXPECT_EQ(wait_for(phone.adb(), phone.out(), dewu_search_page_ready, options), std::nullopt);
  EXPECT_EQ(phone.shell("uiautomator").size(), 3u);
  EXPECT_EQ(phone.sleeps(), (std::vector<double>{0.5, 0.5}));
}

TEST(DewuWaitFor, FailedDumpIsNotShownToThePredicate) {
  // The first look's dump fails all three of its tries; the second look's dump succeeds.
  SimulatedPhone phone("home",
                       json::array({{{"command", "uiautomator"}, {"kind", "no_dump"}, {"count", 3}}}));
  std::vector<fs::path> asked;
  const auto result = wait_for(
      phone.adb(), phone.out(),
      [&](const fs::path& f) {
        asked.push_back(f);
        return dewu_home_ready(f);
      },
      "home");
  EXPECT_EQ(result, phone.out() / "home_02.xml");
  EXPECT_EQ(asked, std::vector<fs::path>{phone.out() / "home_02.xml"});
  // The dump's own retry pauses, then the wait's.
  EXPECT_EQ(phone.sleeps(), (std::vector<double>{1.0, 2.0, 0.5}));
}

TEST(DewuWaitFor, APageLackingAPartCountsOnceASecondLookFindsItUnchanged) {
  // The page is there but never "complete": the second look, identical, settles it; a page that
  // keeps changing is taken as last seen when the looks run out.
  SimulatedPhone phone("detail");
  WaitOptions options;
  options.name = "detail_open";
  options.complete = [](const fs::path&) { return false; };
  EXPECT_EQ(wait_for(phone.adb(), phone.out(), dewu_detail_page_ready, options),
            phone.out() / "detail_open_02.xml");

  WaitOptions changing = options;
  changing.name = "again";
  changing.looks = 3;
  int look = 0;
  const auto shown = wait_for(
      phone.adb(), phone.out(),
      [&](const fs::path& f) {
        support::write_file(f, support::read_file(f) + std::string(static_cast<std::size_t>(++look), ' '));
        return true;
      },
      changing);
  EXPECT_EQ(shown, phone.out() / "again_03.xml");
}

TEST(DewuWaitFor, APopUpOverTheScreenIsClosedAndTheNextLookComesAtOnce) {
  const json close_goes_home = json::array({{{"on", "tap"},
                                             {"from", "home_popup"},
                                             {"target", {{"resource_id", "com.shizhuang.duapp:id/ivClose"}}},
                                             {"to", "home"}}});
  SimulatedPhone phone("home_popup", json::array(), close_goes_home);
  NarrationCapture narration;
  WaitOptions options;
  options.name = "home";
  options.popup_taps = 3;
  EXPECT_EQ(wait_for(phone.adb(), phone.out(), dewu_home_ready, options), phone.out() / "home_02.xml");
  EXPECT_EQ(phone.shell("input"), (std::vector<std::string>{"input tap 540 1710"}));
  EXPECT_TRUE(phone.sleeps().empty());
  EXPECT_EQ(narration.lines(), std::vector<std::string>{"[popup] 关闭了 1 个弹窗"});
}

// Without a dump there is nothing to judge, so the pass must end quietly with a count of 0 instead
// of throwing or tapping blindly.
TEST(DewuDismissPopups, FirstDumpFailsNothingTappedNothingSaid) {
  SimulatedPhone phone("home_popup", kNoDump);
  NarrationCapture narration;
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out()), 0);
  EXPECT_TRUE(phone.shell("input").empty());
  EXPECT_TRUE(narration.lines().empty());
}

TEST(DewuDismissPopups, PopupInEveryPassTapsEachTimeWithoutAnotherDump) {
  SimulatedPhone phone("home_popup");
  NarrationCapture narration;
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out(), 2), 2);
  EXPECT_EQ(phone.shell("uiautomator").size(), 2u);
  EXPECT_FALSE(fs::exists(phone.out() / "popup_check_03.xml"));
  EXPECT_EQ(phone.shell("input"), (std::vector<std::string>{"input tap 540 1710", "input tap 540 1710"}));
  // The look after a tap is what shows whether the pop-up went: nothing is slept for it.
  EXPECT_TRUE(phone.sleeps().empty());
  EXPECT_EQ(narration.lines(), std::vector<std::string>{"[popup] 关闭了 2 个弹窗"});
}

TEST(DewuDismissPopups, TheFirstPassReadsTheScreenTheNodeLastLookedAt) {
  SimulatedPhone phone("detail");
  ASSERT_TRUE(phone.adb().look(phone.out() / "detail_open_01.xml"));
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out()), 0);
  EXPECT_EQ(phone.shell("uiautomator").size(), 1u);  // the look's own dump only
  EXPECT_EQ(support::read_file(phone.out() / "popup_check_01.xml"),
            support::read_file(phone.out() / "detail_open_01.xml"));
}

TEST(DewuDismissPopups, StopsAtTheFirstPassWithoutAPopup) {
  const json close_goes_home = json::array({{{"on", "tap"},
                                             {"from", "home_popup"},
                                             {"target", {{"resource_id", "com.shizhuang.duapp:id/ivClose"}}},
                                             {"to", "home"}}});
  SimulatedPhone phone("home_popup", json::array(), close_goes_home);
  NarrationCapture narration;
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out(), 3), 1);
  EXPECT_TRUE(fs::exists(phone.out() / "popup_check_02.xml"));
  EXPECT_FALSE(fs::exists(phone.out() / "popup_check_03.xml"));
  EXPECT_EQ(narration.lines(), std::vector<std::string>{"[popup] 关闭了 1 个弹窗"});
}

// The detail page has many things that can be tapped, and none may be taken for a close button.
// Silence is part of the result: the narration line appears only when something was closed.
TEST(DewuDismissPopups, CleanPageIsLeftAlone) {
  SimulatedPhone phone("detail");
  NarrationCapture narration;
  EXPECT_EQ(dismiss_popups(phone.adb(), phone.out()), 0);
  EXPECT_TRUE(phone.shell("input").empty());
  EXPECT_TRUE(narration.lines().empty());
}

}  // namespace
}  // namespace qox::scraper
