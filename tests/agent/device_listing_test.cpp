// `adb devices -l` as real adb writes it, and the listing around it: a missing, hanging or
// babbling adb, and the readiness probe of each usable phone.
#include "agent/device_listing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/support/log.hpp"
#include "fake_cloud.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::TempDir;

// "serial|connection_status|model|emulator", model "-" for null.
std::vector<std::string> summary(const Json& devices) {
  // One string per record, in listing order, so a failed comparison prints whole records side by
  // side.
  std::vector<std::string> out;
  for (const auto& d : devices)
    out.push_back(d["serial"].get<std::string>() + "|" + d["connection_status"].get<std::string>() + "|" +
                  (d["model"].is_null() ? std::string("-") : d["model"].get<std::string>()) + "|" +
                  (d["is_emulator"].get<bool>() ? "emu" : "phone"));
  return out;
}

// One raw adb output and the summary() strings it must give. An empty expected list means that no
// line of the text counts as a device.
struct ListingCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

TEST(ParseDeviceLines, RealAdbOutput) {
  // The state "device" is reported as online, while unauthorized and offline keep their names;
  // lines with another state are dropped. Attributes split at their first colon, so
  // model:Second:Part gives "Second:Part". An emulator is known by its serial or its model:
  // emulator-5556 counts as one without any model. Each byte that is not valid UTF-8 becomes one
  // U+FFFD, so the serial \xff\xfe\x80 turns into three of them.
  const ListingCase cases[] = {
      {"header, blank line, phone, unauthorized phone and emulator",
       "List of devices attached\n"
       "R58M40ABCDE            device usb:1-1 product:beyond1qltezc model:SM_G9730 device:beyond1q "
       "transport_id:1\n"
       "\n"
       "0A1B2C3D4E5F           unauthorized usb:1-2 transport_id:2\n"
       "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 device:emu64x "
       "transport_id:3\n"
       "\n",
       {"R58M40ABCDE|online|SM_G9730|phone", "0A1B2C3D4E5F|unauthorized|-|phone",
        "emulator-5554|online|sdk_gphone64_x86_64|emu"}},
      // Some phone and adb pairs turn "\n" into "\r\n", or even "\r\r\n".
      {"CRLF line ends",
       "List of devices attached\r\nR58M40ABCDE            device model:SM_G9730\r\n\r\n",
       {"R58M40ABCDE|online|SM_G9730|phone"}},
      {"CR CR LF line ends",
       "List of devices attached\r\r\nA1 device model:M1\r\r\nB2 offline\r\r\n\r\r\n",
       {"A1|online|M1|phone", "B2|offline|-|phone"}},
      {"old Mac line ends",
       "List of devices attached\rA1 device\rB2 device\r",
       {"A1|online|-|phone", "B2|online|-|phone"}},
      // A daemon started by this very call announces itself (on stderr, but some wrappers merge).
      {"daemon start-up lines",
       "* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices "
       "attached\n"
       "A1                     device usb:1-1 transport_id:1\n",
       {"A1|online|-|phone"}},
      // Linux without udev rules: a multi-word state that is not one of ours.
      {"no permissions",
       "List of devices attached\n"
       "0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); see "
       "[http://developer.android.com/tools/device.html] usb:1-1 transport_id:4\n"
       "A1                     device usb:1-2 transport_id:5\n",
       {"A1|online|-|phone"}},
      {"states that are not listed",
       "List of devices attached\nR1 recovery usb:1 transport_id:1\nS1 sideload\nB1 bootloader\nH1 host\n"
       "Z1 authorizing usb:1\nC1 connecting\nD1 rescue\nA1 device\n",
       {"A1|online|-|phone"}},
      {"state word must be whole",
       "List of devices attached\nA1 devices model:X\nB1 offline2\nC1 unauthorizedx\n",
       {}},
      {"padded serials and blanks around the line",
       "List of devices attached\n   R58M40ABCDE            device    usb:1-1   model:SM_G9730   \t\n",
       {"R58M40ABCDE|online|SM_G9730|phone"}},
      {"tab after the serial (plain `adb devices`)",
       "List of devices attached\nA1\tdevice\nB1\tunauthorized\n",
       {"A1|online|-|phone", "B1|unauthorized|-|phone"}},
      {"words without a colon are ignored; a later attribute wins",
       "A1 device weird usb:1-1 model:First extra model:Second:Part\n",
       {"A1|online|Second:Part|phone"}},
      {"emulator markers in any letter case",
       "A1 device model:Android_EMULATOR_x86\nA2 device model:Genymotion_Pixel\nA3 device "
       "model:SDK_GPHONE_arm64\n"
       "emulator-5556 offline\nA4 device model:Pixel_7",
       {"A1|online|Android_EMULATOR_x86|emu", "A2|online|Genymotion_Pixel|emu",
        "A3|online|SDK_GPHONE_arm64|emu", "emulator-5556|offline|-|emu", "A4|online|Pixel_7|phone"}},
      {"empty output", "", {}},
      {"only the header", "List of devices attached\n\n", {}},
      {"invalid UTF-8 does not hide the good lines",
       "List of devices attached\n\xff\xfe\x80 device\nA1 device model:M\xc3\n",
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|online|-|phone", "A1|online|M\xEF\xBF\xBD|phone"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(parse_device_lines(c.text)), c.expected) << c.name;
}

// The expected order is not alphabetical, so this also fails if Json sorts its keys instead of
// keeping the order of insertion.
TEST(ParseDeviceLines, RecordMembersInOrder) {
  auto devices = parse_device_lines("A1 device model:M\n");
  ASSERT_EQ(devices.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = devices[0].begin(); it != devices[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"serial", "connection_status", "model", "is_emulator"}));
}

TEST(PickDevice, ReadyPhoneFirstThenOneWithTheAppThenTheFirst) {
  const auto listing = [](std::vector<Json> probes) {
    auto devices = parse_device_lines(
        "emulator-5554 device\nU1 unauthorized\nO1 offline\nP1 device\nP2 device\nP3 device\n");
    for (std::size_t i = 0; i < probes.size(); ++i) devices[3 + i].update(probes[i]);
    return devices;
  };
  const Json no_app = {{"has_target_app", false}, {"has_ime", true}, {"ime_enabled", true}};
  const Json no_ime = {{"has_target_app", true}, {"has_ime", false}};
  const Json ready = {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", true}};
  struct Case {
    const char* name;
    std::vector<Json> probes;  // P1, P2, P3
    std::vector<std::string> ranked;
  } cases[] = {
      {"ready phone wins over earlier ones that cannot collect", {no_app, no_ime, ready}, {"P3", "P2", "P1"}},
      {"undetermined readiness counts as ready", {no_app, no_ime, Json::object()}, {"P3", "P2", "P1"}},
      {"with the app before without", {no_app, no_ime, no_app}, {"P2", "P1", "P3"}},
      {"listing order among equals", {ready, ready, ready}, {"P1", "P2", "P3"}},
      {"none can collect: the first", {no_app, no_app, no_app}, {"P1", "P2", "P3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranked_devices(listing(c.probes)), c.ranked) << c.name;
  EXPECT_TRUE(ranked_devices(parse_device_lines("emulator-5554 device\nU1 unauthorized\n")).empty());
  EXPECT_TRUE(ranked_devices(Json::array()).empty());
}

// Puts a shell script in the place of adb. Each test gets its own folder and log capture, so
// neither the journal nor the log text carries over between tests.
class ListDevices : public ::testing::Test {
 protected:
  // The script writes its arguments to the journal before the body runs, so calls that then fail
  // or hang are recorded too.
  std::filesystem::path script(const std::string& body) {
    auto path = dir.path() / "adb";
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << (dir.path() / "journal").string() << "'\n"
                        << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // One line per call, in the order of the calls; empty if the script has not run.
  std::vector<std::string> journal() {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "journal");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  support::LogCapture logs;
  TempDir dir;
};

TEST_F(ListDevices, MissingAdbGivesAnEmptyListAndAWarning) {
  EXPECT_EQ(list_devices(*adb::process_adb((dir.path() / "no-such-adb").string())), Json::array());
  EXPECT_NE(logs.text().find("WARNING [qox.agent] adb 不可用："), std::string::npos) << logs.text();
}

TEST_F(ListDevices, HangingAdbIsStoppedAtTheTimeLimit) {
  auto adb = script("exec sleep 60\n");
  EXPECT_EQ(list_devices(*adb::process_adb(adb.string()), true, 0.3), Json::array());
  EXPECT_NE(logs.text().find("adb 不可用：命令 " + adb.string() + " devices -l 超过 0.3 秒未结束"),
            std::string::npos)
      << logs.text();
}

TEST_F(ListDevices, AStopEndsAHangingListingAtOnceWithoutBlamingAdb) {
  // Without the stop it would end at the listing's time limit, blaming adb.
  auto adb = script("exec sleep 600\n");
  std::atomic<bool> stopping = false;
  const auto stoppable = adb::with_cancel(adb::process_adb(adb.string()), [&] { return stopping.load(); });
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopping = true;
  });
  EXPECT_EQ(list_devices(*stoppable), Json::array());
  stop.join();
  EXPECT_EQ(logs.text().find("adb 不可用"), std::string::npos) << logs.text();
}

TEST_F(ListDevices, GarbageAroundTheListingIsIgnored) {
  auto adb = script(
      "printf 'adb: \\377\\376 garbage \\001\\002\\nList of devices attached\\n\\377\\377\\377\\377\\n"
      "R58M40ABCDE   unauthorized\\n'\nprintf 'binary noise \\200\\201' >&2\nexit 3\n");
  EXPECT_EQ(summary(list_devices(*adb::process_adb(adb.string()))),
            (std::vector<std::string>{"R58M40ABCDE|unauthorized|-|phone"}));
}

TEST_F(ListDevices, ProbesOnlineNonEmulatorPhonesWithTheImeOfTheMoment) {
  auto adb = script(
      "case \"$*\" in\n"
      "  'devices -l') printf 'List of devices attached\\nR58M40ABCDE  device model:SM_G9730\\n"
      "U1  unauthorized\\nemulator-5554  device model:sdk_gphone64\\nP2  device model:Pixel_7\\n' ;;\n"
      "  '-s R58M40ABCDE shell getprop') printf '[ro.product.model]: [SM-G9730]\\n[ro.product.brand]: "
      "[samsung]\\n' ;;\n"
      "  '-s R58M40ABCDE shell pm list packages') printf "
      "'package:com.shizhuang.duapp\\npackage:com.android.adbkeyboard\\n' ;;\n"
      "  '-s R58M40ABCDE shell settings get secure enabled_input_methods') printf 'com.x/.Y:com.sec/.K' ;;\n"
      "  *) exit 1 ;;\n"
      "esac\n");

  Json devices;
  {
    testing::ScopedEnv ime("ADB_KEYBOARD_IME", "com.x/.Y");
    devices = list_devices(*adb::process_adb(adb.string()));
  }
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0]["model"], "SM-G9730");  // the phone's own model replaces adb's
  EXPECT_EQ(devices[0]["brand"], "samsung");
  EXPECT_EQ(devices[0]["has_target_app"], true);
  EXPECT_EQ(devices[0]["has_ime"], true);
  EXPECT_EQ(devices[0]["ime_enabled"], true);
  EXPECT_FALSE(devices[1].contains("has_ime"));
  EXPECT_FALSE(devices[2].contains("has_ime"));
  // P2's probe calls all fail: it keeps its listing fields and nothing is made up.
  EXPECT_EQ(devices[3]["model"], "Pixel_7");
  EXPECT_FALSE(devices[3].contains("has_target_app"));

  std::vector<std::string> probed;
  for (const auto& line : journal())
    if (line != "devices -l") probed.push_back(line.substr(0, line.find(" shell")));
  EXPECT_EQ(probed, (std::vector<std::string>{"-s R58M40ABCDE", "-s R58M40ABCDE", "-s R58M40ABCDE", "-s P2",
                                              "-s P2"}));

  // The input-method id is read afresh at every listing.
  testing::ScopedEnv ime("ADB_KEYBOARD_IME", nullptr);
  EXPECT_EQ(list_devices(*adb::process_adb(adb.string()))[0]["ime_enabled"], false);

  // Without the probe, the records stay as adb listed them.
  EXPECT_EQ(summary(list_devices(*adb::process_adb(adb.string()), false))[0],
            "R58M40ABCDE|online|SM_G9730|phone");
}

}  // namespace
}  // namespace qox
