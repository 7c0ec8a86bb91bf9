// The simulated phone itself: what later tests rely on (listing format, device choice, how the
// phone's shell re-splits a command line, transitions with counters, fault counts).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/support/files.hpp"
#include "agent/support/process.hpp"
#include "agent/support/sleep.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Fixture that runs the simulator as a separate process for each command. What one command leaves
// for the next therefore lives in the state folder, which the tests also read directly to see the
// current screen and the journal.
class PhoneSim : public ::testing::Test {
 protected:
  // Starts a new scenario with a state folder of its own, so screens, fault counts and the journal
  // of an earlier Use() in the same test do not carry over.
  void Use(const json& scenario) {
    ++n_;
    const fs::path file = dir_.path() / ("s" + std::to_string(n_) + ".json");
    support::write_file(file, scenario.dump());
    state_ = dir_.path() / ("state" + std::to_string(n_));
    // Both old objects must go before the new ones are made. A ScopedEnv puts the former value
    // back when it is destroyed, so assigning over a live one would set the new path and then at
    // once undo it.
    state_env_.reset();
    scenario_env_.reset();
    scenario_env_ = std::make_unique<ScopedEnv>("QOX_PHONE_SIM_SCENARIO", file.c_str());
    state_env_ = std::make_unique<ScopedEnv>("QOX_PHONE_SIM_STATE", state_.c_str());
  }
  support::ProcessResult adb(std::vector<std::string> args) {
    // The program path becomes the first word, and the simulator then reads the rest as adb would
    // read its arguments.
    args.insert(args.begin(), testing::bin("qox-phone-sim").string());
    return support::run_process(args);
  }
  // Returns the newest journal entry, which is the last line of the file. With no journal the text
  // stays empty and json::parse throws, which fails the test.
  json last_journal() {
    std::ifstream in(state_ / "journal.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return json::parse(last);
  }
  // Takes two commands, as on a phone: one writes the screen to a file there, the next prints that
  // file. The dump has to outlive the first simulator process for this to work.
  std::string dump(const std::string& serial) {
    auto r = adb({"-s", serial, "shell", "uiautomator", "dump", "/sdcard/d.xml"});
    EXPECT_EQ(r.exit_code, 0);
    return adb({"-s", serial, "shell", "cat", "/sdcard/d.xml"}).out;
  }

  // Declared first and so destroyed last: the environment variables are restored before the folder
  // they point into is removed.
  TempDir dir_;
  int n_ = 0;
  fs::path state_;
  std::unique_ptr<ScopedEnv> scenario_env_, state_env_;
};

TEST_F(PhoneSim, DevicesListingLooksLikeAdb) {
  const json devices = json::array({
      {{"serial", "R58M40ABCDE"},
       {"usb", "1-1"},
       {"product", "beyond1qltezc"},
       {"model", "SM-G9730"},
       {"device", "beyond1q"}},
      {{"serial", "192.168.1.23:5555-very-long-serial"},
       {"product", "cheetah"},
       {"model", "Pixel 7 Pro"},
       {"device", "cheetah"},
       {"transport_id", 7}},
      {{"serial", "0123456789ABCDEF"}, {"state", "unauthorized"}, {"usb", "1-2"}},
  });
  const std::string listing =
      "List of devices attached\n"
      "R58M40ABCDE            device usb:1-1 product:beyond1qltezc model:SM_G9730 device:beyond1q "
      "transport_id:1\n"
      "192.168.1.23:5555-very-long-serial device product:cheetah model:Pixel_7_Pro device:cheetah "
      "transport_id:7\n"
      "0123456789ABCDEF       unauthorized usb:1-2 transport_id:3\n"
      "\n";
  Use({{"devices", devices}, {"daemon_start", true}});
  auto first = adb({"devices", "-l"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, listing);
  EXPECT_EQ(first.err, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n");
  auto second = adb({"devices", "-l"});
  EXPECT_EQ(second.out, listing);
  EXPECT_EQ(second.err, "");

  Use({{"devices", devices}, {"crlf", true}});
  std::string crlf;
  for (char c : listing) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(adb({"devices", "-l"}).out, crlf);

  // Several devices and no serial; an unknown serial; a device that is not ready.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"shell", "getprop"}, "adb: more than one device/emulator\n"},
      {{"-s", "nope", "shell", "getprop"}, "adb: device 'nope' not found\n"},
      {{"-s", "0123456789ABCDEF", "shell", "getprop"}, ""},
  };
  for (const auto& c : cases) {
    auto r = adb(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    if (!c.err.empty())
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_EQ(r.err.rfind("adb: device unauthorized.", 0), 0u) << r.err;
  }
  Use(json::object());
  EXPECT_EQ(adb({"devices", "-l"}).out, "List of devices attached\n\n");
  EXPECT_EQ(adb({"shell", "echo"}).err, "adb: no devices/emulators found\n");
}

TEST_F(PhoneSim, ShellLineIsResplitLikeAPosixShell) {
  Use({{"devices", json::array({{{"serial", "S1"}}})}});
  struct Case {
    std::vector<std::string> args;  // after "shell"
    // The words of the first command after quotes and backslashes are resolved. A separator or a
    // comment ends them, so "a;" followed by rm leaves just echo and a.
    std::vector<std::string> words;
    // The special characters the shell would act on, in order of appearance. For x?y=1&z=2 that is
    // "?&". A dollar sign inside double quotes is listed too, since a shell expands it there, yet
    // the words keep $HOME unexpanded.
    std::string meta;
  } cases[] = {
      {{"echo", "a  b"}, {"echo", "a", "b"}, ""},
      {{"echo", "'a  b'"}, {"echo", "a  b"}, ""},
      {{"echo", "\"x \\\"y\\\" \\q\""}, {"echo", "x \"y\" \\q"}, ""},
      {{"echo", "a\\ b", "''"}, {"echo", "a b", ""}, ""},
      {{"echo", "'it'\"'\"'s'"}, {"echo", "it's"}, ""},
      {{"echo", "x?y=1&z=2"}, {"echo", "x?y=1"}, "?&"},
      {{"echo", "$(id)", "`id`", "\"$HOME\""}, {"echo", "$(id)", "`id`", "$HOME"}, "$(`$"},
      {{"echo", "a;", "rm", "-f", "/x"}, {"echo", "a"}, ";"},
      {{"echo", "a", "#", "comment"}, {"echo", "a"}, "#"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"shell"};
    // The arguments are joined by plain spaces on the way to the phone's shell, so quotes count
    // there only if they are part of an argument. That is why "a  b" arrives as two words and "'a
    // b'" as one.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = adb(args);
    const json j = last_journal();
    EXPECT_EQ(j["words"].get<std::vector<std::string>>(), c.words) << j["shell_line"];
    EXPECT_EQ(j["unquoted_meta"], c.meta) << j["shell_line"];
  }
  // Commands after a separator run too, as on the phone.
  auto r = adb({"shell", "echo", "one;", "echo", "two", "&&", "echo", "three", "||", "echo", "four"});
  // "four" is missing because the command before || succeeded.
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  EXPECT_EQ(last_journal()["operators"], json({";", "&&", "||"}));
  // A quote that is never closed makes the command fail.
  EXPECT_EQ(adb({"shell", "echo", "'open"}).exit_code, 1);
}

TEST_F(PhoneSim, ScreensFollowTransitionsTypingAndCounters) {
  const json tile = {{"resource-id", "com.shizhuang.duapp:id/tvName"}, {"clickable", true}};
  json t50 = tile, t100 = tile;
  t50["text"] = "50ml";
  t50["bounds"] = "[40,1500][500,1600]";
  t100["text"] = "100ml";
  t100["bounds"] = "[540,1500][1000,1600]";
  const json scenario = {
      {"devices",
       json::array({{{"serial", "S1"}, {"packages", {"com.shizhuang.duapp", "com.android.adbkeyboard"}}}})},
      {"screens",
       {{"search",
         {{"accepts_text", true},
          {"nodes", json::array({{{"resource-id", "com.shizhuang.duapp:id/etSearch"},
                                  {"text", "{{typed_text}}"},
                                  {"bounds", "[150,141][850,237]"}}})}}},
        {"results", {{"nodes", json::array({{{"text", "结果"}}})}}},
        {"detail", {{"nodes", json::array({{{"text", "选择规格"}, {"bounds", "[100,2200][500,2300]"}}})}}},
        {"panel", {{"nodes", json::array({t50, t100})}}},
        {"panel_50ml", {{"nodes", json::array({t50, t100})}}}}},
      {"transitions", json::array({
                          {{"on", "launch"}, {"to", "search"}},
                          {{"on", "key"},
                           {"from", "search"},
                           {"key", "ENTER"},
                           {"typed_text", "Dior <1>"},
                           {"to", "results"}},
                          {{"on", "deeplink"}, {"url_regex", "spuId=1001$"}, {"to", "detail"}},
                          {{"on", "tap"},
                           {"from", "detail"},
                           {"target", {{"text", "选择规格"}}},
                           {"min_hits", 2},
                           {"to", "panel"}},
                          {{"on", "tap"},
                           {"from", {"panel", "panel_100ml"}},
                           {"target", {{"rect", {40, 1500, 500, 1600}}}},
                           {"to", "panel_50ml"}},
                          {{"on", "key"}, {"from", "*"}, {"key", "BACK"}, {"to", "detail"}},
                      })},
  };
  Use(scenario);
  auto screen = [&] {
    return json::parse(support::read_file(state_ / "state.json"))["devices"]["S1"]["screen"]
        .get<std::string>();
  };
  const std::string b64 = "RGlvciA8MT4=";  // "Dior <1>"
  auto sh = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "shell");
    return adb(words);
  };
  sh({"monkey", "-p", "com.shizhuang.duapp", "-c", "android.intent.category.LAUNCHER", "1"});
  EXPECT_EQ(screen(), "search");
  // Typed only once ADBKeyBoard is enabled and selected; the broadcast succeeds either way.
  EXPECT_EQ(sh({"am", "broadcast", "-a", "ADB_INPUT_B64", "--es", "msg", b64}).out,
            "Broadcasting: Intent { act=ADB_INPUT_B64 flg=0x400000 (has extras) }\nBroadcast completed: "
            "result=0\n");
  EXPECT_EQ(sh({"ime", "set", "com.android.adbkeyboard/.AdbIME"}).exit_code, 1);
  EXPECT_EQ(sh({"settings", "get", "secure", "enabled_input_methods"}).out, "null\n");
  EXPECT_EQ(sh({"ime", "enable", "com.android.adbkeyboard/.AdbIME"}).exit_code, 0);
  EXPECT_EQ(sh({"settings", "get", "secure", "enabled_input_methods"}).out,
            "com.android.adbkeyboard/.AdbIME\n");
  EXPECT_EQ(sh({"ime", "set", "com.android.adbkeyboard/.AdbIME"}).exit_code, 0);
  sh({"input", "keyevent", "ENTER"});
  EXPECT_EQ(screen(), "search");  // nothing typed yet
  sh({"am", "broadcast", "-a", "ADB_INPUT_B64", "--es", "msg", b64});
  EXPECT_NE(dump("S1").find("text=\"Dior &lt;1&gt;\""), std::string::npos);
  sh({"input", "keyevent", "ENTER"});
  EXPECT_EQ(screen(), "results");

  sh({"am", "start", "-a", "android.intent.action.VIEW", "-d", "'dewu://x?spuId=1001'"});
  EXPECT_EQ(screen(), "detail");
  sh({"input", "tap", "300", "2250"});
  EXPECT_EQ(screen(), "detail");  // the panel opens only on the second tap
  sh({"input", "tap", "600", "100"});
  EXPECT_EQ(screen(), "detail");  // outside the entry: not a hit
  sh({"input", "tap", "300", "2250"});
  EXPECT_EQ(screen(), "panel");
  sh({"input", "tap", "500", "1600"});  // edges count as inside
  EXPECT_EQ(screen(), "panel_50ml");
  sh({"input", "keyevent", "4"});
  EXPECT_EQ(screen(), "detail");
  sh({"am", "force-stop", "com.shizhuang.duapp"});
  EXPECT_EQ(screen(), "launcher");
  EXPECT_NE(dump("S1").find("<hierarchy rotation=\"0\"><node index=\"0\" text=\"\""), std::string::npos);
}

TEST_F(PhoneSim, FaultsHonourSkipAndCount) {
  Use({{"devices", json::array({{{"serial", "S1"}, {"props", {{"ro.product.brand", "google"}}}}})},
       {"faults",
        json::array(
            {{{"command", "getprop"}, {"kind", "fail"}, {"skip", 1}, {"count", 2}, {"stderr", "nope"}}})}});
  std::vector<int> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(adb({"shell", "getprop"}).exit_code);
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(adb({"shell", "getprop"}).out, "[ro.product.brand]: [google]\n");
}

TEST_F(PhoneSim, VariantsSwitchCasesOnByName) {
  const json scenario = json::parse(R"({
    "devices": [{"serial": "S1", "display": {"width": 1080, "height": 2400}}],
    "initial_screen": "page",
    "layout_size": [1080, 2400],
    "screens": {"page": {"nodes": [{"text": "价格", "bounds": "[40,1166][260,1250]"}]},
                "other": {"nodes": [{"text": "别的"}]}},
    "transitions": [{"on": "tap", "target": {"rect": [0, 0, 540, 1200]}, "to": "other"}],
    "variants": {
      "ignored": {"transitions": [{"on": "tap", "target": {"rect": [0, 0, 540, 1200]}}]},
      "renamed": {"screens": {"page": {"nodes": [{"text": "改了", "bounds": "[40,1166][260,1250]"}]}}},
      "no_screencap": {"faults": [{"command": "screencap", "kind": "fail"}]},
      "small": {"device": {"display": {"width": 720, "height": 1600}}},
      "large": {"device": {"display": {"width": 1080, "height": 2400, "override": [1440, 3200]}}}
    }})");
  const auto screen = [&] {
    return json::parse(support::read_file(state_ / "state.json"))["devices"]["S1"]["screen"]
        .get<std::string>();
  };
  // The base scenario: the tap moves on.
  Use(scenario);
  adb({"-s", "S1", "shell", "input", "tap", "100", "100"});
  EXPECT_EQ(screen(), "other");

  // A variant's transitions come first: this one swallows the tap.
  Use(scenario);
  ScopedEnv variant("QOX_PHONE_SIM_VARIANT", " ignored , no_screencap");
  adb({"-s", "S1", "shell", "input", "tap", "100", "100"});
  EXPECT_EQ(screen(), "page");
  EXPECT_EQ(adb({"-s", "S1", "shell", "screencap", "-p", "/sdcard/s.png"}).exit_code, 1);

  // The scenario may name its variants itself; screens are patched by name.
  json named = scenario;
  named["variant"] = "renamed";
  Use(named);
  EXPECT_NE(dump("S1").find("text=\"改了\""), std::string::npos);

  // Screen sizes: dumps and rectangles are drawn at the device's size (its override when set).
  const struct {
    const char* name;
    const char* bounds;
    const char* inside;  // a point inside the scaled rectangle of the tap transition
    const char* outside;
  } sizes[] = {{"small", "bounds=\"[27,777][173,833]\"", "360", "361"},
               {"large", "bounds=\"[53,1555][347,1667]\"", "720", "721"}};
  for (const auto& size : sizes) {
    json sized = scenario;
    sized["variant"] = json::array({"ignored", size.name});
    sized["variants"]["ignored"] = json::object();  // drop the swallowing tap again
    Use(sized);
    EXPECT_NE(dump("S1").find(size.bounds), std::string::npos) << size.name << ": " << dump("S1");
    adb({"-s", "S1", "shell", "input", "tap", size.outside, "10"});
    EXPECT_EQ(screen(), "page") << size.name;
    adb({"-s", "S1", "shell", "input", "tap", size.inside, "10"});
    EXPECT_EQ(screen(), "other") << size.name;
  }
  EXPECT_EQ(adb({"-s", "S1", "shell", "wm", "size"}).out,
            "Physical size: 1080x2400\nOverride size: 1440x3200\n");

  // An unknown name is an error of its own, not a phone that behaves differently.
  Use(scenario);
  ScopedEnv unknown("QOX_PHONE_SIM_VARIANT", "nope");
  const auto r = adb({"-s", "S1", "shell", "echo", "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown scenario variant: nope"), std::string::npos) << r.err;
}

TEST_F(PhoneSim, ExecOutHandsBackBytesAndHonoursRedirections) {
  const json screen = {{"nodes", json::array({{{"text", "hi"}, {"bounds", "[0,0][10,10]"}}})}};
  Use({{"devices", json::array({{{"serial", "S1"}, {"crlf", true}}})},
       {"screens", {{"launcher", screen}}},
       {"default_screenshot", testing::fixture("phone_sim/controller/screen.png").string()}});
  // The streamed dump: the dumper's line, then the document, no line end added, no CRLF.
  const auto dumped =
      adb({"-s", "S1", "exec-out",
           "rm -f /sdcard/x.xml; uiautomator dump /sdcard/x.xml; cat /sdcard/x.xml 2>/dev/null; "
           "rm -f /sdcard/x.xml"});
  EXPECT_EQ(dumped.exit_code, 0);
  EXPECT_TRUE(dumped.out.starts_with("UI hierchary dumped to: /sdcard/x.xml\n<?xml")) << dumped.out;
  EXPECT_TRUE(dumped.out.ends_with("</hierarchy>")) << dumped.out;
  // A failed `cat` says nothing with 2>/dev/null, and its error joins standard output without it.
  EXPECT_EQ(adb({"-s", "S1", "exec-out", "cat /sdcard/none 2>/dev/null"}).out, "");
  EXPECT_EQ(adb({"-s", "S1", "exec-out", "cat /sdcard/none"}).out,
            "cat: /sdcard/none: No such file or directory\n");
  EXPECT_EQ(adb({"-s", "S1", "shell", "echo a >/dev/null; echo b"}).out, "b\r\n");
  EXPECT_EQ(adb({"-s", "S1", "shell", "cat /sdcard/none 2>&1"}).err, "");
  // The screenshot on standard output, byte for byte.
  EXPECT_EQ(adb({"-s", "S1", "exec-out", "screencap", "-p"}).out,
            support::read_file(testing::fixture("phone_sim/controller/screen.png")));
}

TEST_F(PhoneSim, APhoneWithAClockShowsAScreenOnlyOnceItHasAppeared) {
  // A tap takes the phone to "page", which needs 3 s (the "appear" of its transition): the first
  // third still shows the screen before, then its drawing stages in turn.
  const auto screen = [](const std::string& text) {
    return json{{"nodes", json::array({{{"text", text}, {"bounds", "[0,0][10,10]"}}})}};
  };
  json page = screen("page");
  page["drawing"] = json::array({"loading", "half"});
  Use({{"devices", json::array({{{"serial", "S1"}}})},
       {"initial_screen", "start"},
       {"screens",
        {{"start", screen("start")},
         {"page", page},
         {"loading", screen("loading")},
         {"half", screen("half")}}},
       {"transitions", json::array({{{"on", "tap"}, {"to", "page"}, {"appear", 3.0}}})},
       {"timing_profiles",
        {{"even", {{"transport", 0.0}, {"program", {{"input", 0.0}, {"uiautomator", 0.0}, {"am", 0.0}}}}}}}});
  const fs::path clock = dir_.path() / "clock";
  ScopedEnv clock_env("QOX_VIRTUAL_CLOCK", clock.c_str());
  ScopedEnv profile("QOX_PHONE_SIM_TIMING", "even");
  const auto shown = [&] {
    const std::string xml = dump("S1");
    for (const char* name : {"start", "loading", "half", "page"})
      if (xml.find(std::string("text=\"") + name + "\"") != std::string::npos) return std::string(name);
    return std::string("?");
  };
  const auto advance = [&](double seconds) { support::advance_shared_clock(clock, seconds); };
  ASSERT_EQ(adb({"-s", "S1", "shell", "input", "tap", "1", "1"}).exit_code, 0);
  EXPECT_EQ(shown(), "start");
  advance(1.5);
  EXPECT_EQ(shown(), "loading");
  advance(1.0);
  EXPECT_EQ(shown(), "half");
  advance(0.6);
  EXPECT_EQ(shown(), "page");
  EXPECT_NEAR(support::read_shared_clock(clock), 3.1, 1e-6);

  // What commands cost: the profile's numbers, the program a line runs, the dump read part way.
  Use({{"devices", json::array({{{"serial", "S1"}}})}});
  support::write_file(clock, "0\n");
  ScopedEnv typical("QOX_PHONE_SIM_TIMING", "typical");
  adb({"-s", "S1", "shell", "input", "tap", "1", "1"});
  EXPECT_NEAR(support::read_shared_clock(clock), 0.2, 1e-6);
  adb({"-s", "S1", "exec-out", "rm -f /sdcard/a.xml; uiautomator dump /sdcard/a.xml; cat /sdcard/a.xml"});
  EXPECT_NEAR(support::read_shared_clock(clock), 2.2, 1e-6);
  EXPECT_NEAR(last_journal()["clock"].get<double>(), 0.2, 1e-6);
  ScopedEnv unknown("QOX_PHONE_SIM_TIMING", "glacial");
  EXPECT_NE(adb({"-s", "S1", "shell", "echo"}).exit_code, 0);
}

TEST_F(PhoneSim, TheIdealPhoneWaitsForTheScreenAndAPauseLogGoesOnTheClock) {
  Use({{"devices", json::array({{{"serial", "S1"}}})},
       {"initial_screen", "start"},
       {"screens",
        {{"start", {{"nodes", json::array({{{"text", "start"}, {"bounds", "[0,0][10,10]"}}})}}},
         {"page", {{"nodes", json::array({{{"text", "page"}, {"bounds", "[0,0][10,10]"}}})}}}}},
       {"transitions", json::array({{{"on", "deeplink"}, {"to", "page"}, {"appear", 3.0}}})},
       {"timing_profiles",
        {{"even", {{"transport", 0.0}, {"program", {{"am", 0.0}, {"uiautomator", 0.0}}}}}}}});
  const fs::path clock = dir_.path() / "clock";
  const fs::path log = dir_.path() / "pauses.log";
  ScopedEnv clock_env("QOX_VIRTUAL_CLOCK", clock.c_str());
  ScopedEnv profile("QOX_PHONE_SIM_TIMING", "even");
  ScopedEnv ideal("QOX_PHONE_SIM_IDEAL", "1");
  ScopedEnv pauses("QOX_PHONE_SIM_SLEEP_LOG", log.c_str());
  // am start -W returns with the first frame: a third of the change.
  const auto started =
      adb({"-s", "S1", "shell", "am", "start", "-W", "-a", "android.intent.action.VIEW", "-d", "x://y"});
  EXPECT_NE(started.out.find("Status: ok"), std::string::npos);
  EXPECT_NEAR(support::read_shared_clock(clock), 1.0, 1e-6);
  // The ideal phone's dump waits until the page is there.
  EXPECT_NE(dump("S1").find("text=\"page\""), std::string::npos);
  EXPECT_NEAR(support::read_shared_clock(clock), 3.0, 1e-6);
  // Pauses a node recorded in the log are put on the clock, each once.
  support::write_file(log, "1.5\n0.5\n");
  adb({"-s", "S1", "shell", "echo"});
  adb({"-s", "S1", "shell", "echo"});
  EXPECT_NEAR(support::read_shared_clock(clock), 5.0, 1e-6);
}

}  // namespace
}  // namespace qox
