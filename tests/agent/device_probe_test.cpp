// Readiness probe: the three parsers and readiness_problems as tables, and the probe itself
// against the simulated phone (real child processes, the simulator's journal as witness).
#include "agent/device_probe.hpp"

#include <gtest/gtest.h>

#include "agent/constants.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/log.hpp"
#include "sim_phone.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// parse_props

struct PropsCase {
  // Streamed into the failure text; the loops use EXPECT, so one failing row does not hide the
  // rows after it.
  const char* name;
  std::string text;
  const char* expected;  // JSON object, fields in device-record order
};

// A line counts only as a bracketed key, a colon and a bracketed value, with blanks around the
// whole line ignored. Line ends may be LF, a bare CR, or CRs before an LF. The value runs from its
// opening bracket to the last ] of the line, so "[a] [b]" gives "a] [b". A value that is blank
// after trimming leaves its field out instead of storing "".
const PropsCase PROPS_CASES[] = {
    {"single line", "[ro.product.brand]: [google]", R"({"brand":"google"})"},
    {"all seven as getprop prints them (sorted, with neighbours)",
     "[persist.sys.timezone]: [Asia/Shanghai]\n"
     "[ro.build.version.release]: [14]\n"
     "[ro.build.version.sdk]: [34]\n"
     "[ro.product.brand]: [HUAWEI]\n"
     "[ro.product.device]: [HWELS]\n"
     "[ro.product.manufacturer]: [HUAWEI]\n"
     "[ro.product.model]: [ELS-AN00]\n"
     "[ro.product.name]: [ELS-AN00]\n",
     R"({"brand":"HUAWEI","manufacturer":"HUAWEI","model":"ELS-AN00","product_name":"ELS-AN00",
         "device_code":"HWELS","android_version":"14","android_sdk":"34"})"},
    {"CRLF and CRCRLF line ends, no final line break",
     "[ro.product.brand]: [samsung]\r\n[ro.product.model]: [SM-G9730]\r\r\n[ro.build.version.sdk]: [31]",
     R"({"brand":"samsung","model":"SM-G9730","android_sdk":"31"})"},
    {"bare CR line ends", "[ro.product.brand]: [a]\r[ro.product.model]: [b]\r",
     R"({"brand":"a","model":"b"})"},
    {"warnings, blanks and junk mixed in",
     "WARNING: linker: libfoo.so has text relocations\n\n"
     "[ro.product.brand]: [xiaomi]\n"
     "getprop: failed to read ro.secure\n"
     "  [ro.product.model]: [2211133C]   \n"
     "ro.product.device: cupid\n"
     "[ro.product.device] [cupid]\n"
     "[]: [nameless]\n",
     R"({"brand":"xiaomi","model":"2211133C"})"},
    {"value holding ] is taken up to the last ]",
     "[ro.product.name]: [foo]bar]\n[ro.product.model]: [Mate [Pro]]\n[ro.product.brand]: [a] [b]",
     R"({"brand":"a] [b","model":"Mate [Pro]","product_name":"foo]bar"})"},
    {"non-ASCII values, trimmed of Unicode blanks",
     "[ro.product.brand]: [华为]\n[ro.product.model]: [\u3000P40 Pro\u3000]\n[ro.product.name]: [  ELS ]",
     R"({"brand":"华为","model":"P40 Pro","product_name":"ELS"})"},
    {"empty and blank values are left out",
     "[ro.product.brand]: []\n[ro.product.model]: [   ]\n[ro.product.device]: [x]", R"({"device_code":"x"})"},
    {"unknown properties are ignored",
     "[ro.product.cpu.abi]: [arm64-v8a]\n[ro.build.version.incremental]: [V14]", R"({})"},
    {"no blank after the colon", "[ro.product.brand]:[oppo]", R"({"brand":"oppo"})"},
    {"a later line replaces an earlier one", "[ro.product.model]: [old]\n[ro.product.model]: [new]",
     R"({"model":"new"})"},
    {"sdk stays text", "[ro.build.version.sdk]: [033]", R"({"android_sdk":"033"})"},
    {"empty text", "", R"({})"},
};

// The expected text is parsed as JSON, so its spacing is irrelevant but value types are not: "033"
// must stay a string, and the number 33 would fail the row.
TEST(ParseProps, Table) {
  for (const auto& c : PROPS_CASES) {
    EXPECT_EQ(parse_props(c.text), Json::parse(c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// readiness_problems

constexpr const char* EMULATOR = "模拟器采不到价格";
// These texts are compared whole, so a change of wording in readiness_problems has to be repeated
// here.
constexpr const char* NO_APP = "没装目标 App";
constexpr const char* NO_IME = "没装 ADBKeyboard，中文搜索词输不进去";
constexpr const char* IME_OFF = "ADBKeyboard 装了但没启用";

// The device text is a partial record: a member left out means that the probe could not determine
// it. The expected messages are a vector, so their order is checked too.
struct ProblemsCase {
  const char* name;
  const char* device;
  std::vector<std::string> expected;
};

// Only a real JSON boolean triggers a rule; an absent member, null, 0 or "false" yields no
// problem. The three rows with ime_enabled false and no emulator flag differ in has_ime: false
// reports only the missing keyboard, while true or absent reports the disabled one. A missing
// keyboard is thus never also reported as switched off.
const ProblemsCase PROBLEM_CASES[] = {
    {"nothing determined", R"({"serial":"A","connection_status":"online","is_emulator":false})", {}},
    {"ready phone", R"({"is_emulator":false,"has_target_app":true,"has_ime":true,"ime_enabled":true})", {}},
    {"emulator", R"({"is_emulator":true})", {EMULATOR}},
    {"null members are undetermined", R"({"has_target_app":null,"has_ime":null,"ime_enabled":null})", {}},
    {"app and keyboard missing: the disabled rule gives way",
     R"({"has_target_app":false,"has_ime":false,"ime_enabled":false})",
     {NO_APP, NO_IME}},
    {"keyboard installed but off",
     R"({"has_target_app":true,"has_ime":true,"ime_enabled":false})",
     {IME_OFF}},
    {"keyboard state unknown but off", R"({"ime_enabled":false})", {IME_OFF}},
    {"everything at once, in order",
     R"({"is_emulator":true,"has_target_app":false,"has_ime":true,"ime_enabled":false})",
     {EMULATOR, NO_APP, IME_OFF}},
    {"not a boolean is not false", R"({"has_target_app":0,"has_ime":"false"})", {}},
};

TEST(ReadinessProblems, Table) {
  for (const auto& c : PROBLEM_CASES) {
    EXPECT_EQ(readiness_problems(Json::parse(c.device)), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// probe against the simulated phone

constexpr const char* SERIAL = "R58M40ABCDE";
constexpr const char* TARGET = "com.shizhuang.duapp";

using SimPhone = testing::SimulatedPhone;

// Builds a scenario with one online device. The extras are merged over the defaults and may
// replace them, while faults sit beside the device list, not inside the device. In calls with a
// braced fault, the outermost braces make the array and the next pair makes the fault object.
Json phone(Json device_extras, Json faults = Json::array()) {
  Json device = {{"serial", SERIAL}, {"state", "device"}, {"model", "SM_G9730"}};
  device.update(device_extras);
  return Json{{"devices", Json::array({device})}, {"faults", faults}};
}

// Holds the seven properties that the parser maps plus ro.product.cpu.abi, which it must ignore;
// that is why ALL_FIELDS has one entry fewer.
const Json ALL_PROPS = {
    {"ro.product.brand", "samsung"},   {"ro.product.manufacturer", "samsung"},
    {"ro.product.model", "SM-G9730"},  {"ro.product.name", "beyond1qltezc"},
    {"ro.product.device", "beyond1q"}, {"ro.build.version.release", "12"},
    {"ro.build.version.sdk", "31"},    {"ro.product.cpu.abi", "arm64-v8a"},
};
const Json ALL_FIELDS = {
    {"brand", "samsung"},        {"manufacturer", "samsung"},
    {"model", "SM-G9730"},       {"product_name", "beyond1qltezc"},
    {"device_code", "beyond1q"}, {"android_version", "12"},
    {"android_sdk", "31"},
};
// Includes an unrelated package, so the flags must come from looking up names and not from the
// list being non-empty.
const Json BOTH_APPS = Json::array({"com.android.settings", TARGET, ADB_KEYBOARD_PACKAGE});

// These three are the exact lines expected in the simulator's journal, in the order in which the
// probe runs them.
const char* const GETPROP = "getprop";
const char* const PM = "pm list packages";
const char* const SETTINGS = "settings get secure enabled_input_methods";

// Takes the base by value, so shared constants stay unchanged. The merge is shallow: a member in
// extra replaces the whole member of the same name, so giving "packages" swaps the complete list
// and adds nothing to it.
Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

struct ProbeCase {
  const char* name;
  Json scenario;
  // Compared as a whole object, so a flag that could not be determined must be absent; null or
  // false in its place would fail the row.
  Json expected;
  // Also shows what was not run: a command that the probe should have skipped would appear here as
  // an extra line.
  std::vector<std::string> shell_lines;
};

std::vector<ProbeCase> probe_cases() {
  // The keyboard is the second of two enabled ids, so the probe has to search the list; comparing
  // the whole setting with the wanted id would fail.
  const Json enabled = {
      {"enabled_input_methods", "com.sec.android.inputmethod/.SamsungKeypad:" + std::string(DEFAULT_IME)}};
  // A fully ready phone, from which most rows depart in a single respect, so that a wrong result
  // points to one cause.
  const Json base = with({{"props", ALL_PROPS}, {"packages", BOTH_APPS}}, enabled);
  // Getprop and the listing run in each row, whatever getprop does; settings are read only after a
  // listing that succeeded and contained the keyboard. Failure and emptiness differ: a failed
  // listing leaves both flags out, while an empty but successful one sets both to false. Likewise
  // a failed settings read leaves ime_enabled out, but a list without the keyboard gives false.
  // The crlf switch belongs to the scenario and not the device, hence with() around phone() in
  // that row.
  return {
      {"all present",
       phone(base),
       with(ALL_FIELDS, {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", true}}),
       {GETPROP, PM, SETTINGS}},
      {"all present over CRLF",
       with(phone(base), {{"crlf", true}}),
       with(ALL_FIELDS, {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", true}}),
       {GETPROP, PM, SETTINGS}},
      {"package listing fails: neither flag, no settings read",
       phone(base,
             {{{"command", "pm"}, {"kind", "fail"}, {"exit", 255}, {"stderr", "Error: could not access"}}}),
       ALL_FIELDS,
       {GETPROP, PM}},
      {"keyboard installed but the settings read fails",
       phone(base, {{{"command", "settings"}, {"kind", "fail"}}}),
       with(ALL_FIELDS, {{"has_target_app", true}, {"has_ime", true}}),
       {GETPROP, PM, SETTINGS}},
      {"keyboard installed, other ids enabled",
       phone(with(base, {{"enabled_input_methods", "com.a/.A:com.b/.B"}})),
       with(ALL_FIELDS, {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", false}}),
       {GETPROP, PM, SETTINGS}},
      {"keyboard installed, setting never set (prints null)",
       phone({{"props", ALL_PROPS}, {"packages", BOTH_APPS}}),
       with(ALL_FIELDS, {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", false}}),
       {GETPROP, PM, SETTINGS}},
      {"no keyboard: two calls only",
       phone(with(base, {{"packages", Json::array({TARGET})}})),
       with(ALL_FIELDS, {{"has_target_app", true}, {"has_ime", false}}),
       {GETPROP, PM}},
      {"empty package listing",
       phone(with(base, {{"packages", Json::array()}})),
       with(ALL_FIELDS, {{"has_target_app", false}, {"has_ime", false}}),
       {GETPROP, PM}},
      {"getprop refused: the rest still runs",
       phone(base, {{{"command", "getprop"}, {"kind", "fail"}}}),
       {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", true}},
       {GETPROP, PM, SETTINGS}},
      {"getprop hangs: the package listing still follows",
       phone(base, {{{"command", "getprop"}, {"kind", "hang"}, {"seconds", 20}}}),
       {{"has_target_app", true}, {"has_ime", true}, {"ime_enabled", true}},
       {GETPROP, PM, SETTINGS}},
      {"package listing hangs",
       phone(base, {{{"command", "pm"}, {"kind", "hang"}, {"seconds", 20}}}),
       ALL_FIELDS,
       {GETPROP, PM}},
      {"phone offline for every command",
       phone(base, {{{"command", "*"}, {"kind", "offline"}}}),
       Json::object(),
       {GETPROP, PM}},
  };
}

// Short limits so a hanging command costs a fraction of a second; the simulator hangs far longer.
const ProbeTimeouts SHORT = {0.5, 0.5, 0.5};

TEST(Probe, AgainstSimulatedPhone) {
  for (const auto& c : probe_cases()) {
    SimPhone sim(c.scenario);
    const Json result = probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME, SHORT);
    EXPECT_EQ(result, c.expected) << c.name << "\n got: " << result.dump();
    EXPECT_EQ(sim.shell_lines(), c.shell_lines) << c.name;
  }
}

TEST(Probe, LogsStartFailuresAndTimeOutsButNotRefusals) {
  support::init_logging("DEBUG");
  {
    // adb missing: every call fails, one debug line per call; the listing step skips the third.
    TempDir dir;
    support::LogCapture log;
    EXPECT_EQ(probe(*adb::process_adb((dir.path() / "no-adb").string()), SERIAL, TARGET, DEFAULT_IME, SHORT),
              Json::object());
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG [qox.agent.probe] 设备 R58M40ABCDE 上执行 getprop 失败："), std::string::npos)
        << text;
    EXPECT_NE(text.find("[qox.agent.probe] 设备 R58M40ABCDE 上执行 pm list packages 失败："),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("settings"), std::string::npos) << text;
  }
  {
    SimPhone sim(phone({{"props", ALL_PROPS}, {"packages", BOTH_APPS}},
                       {{{"command", "getprop"}, {"kind", "hang"}, {"seconds", 20}},
                        {{"command", "pm"}, {"kind", "fail"}, {"exit", 1}}}));
    support::LogCapture log;
    probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME, SHORT);
    const std::string text = log.text();
    EXPECT_NE(text.find("设备 R58M40ABCDE 上执行 getprop 失败：timed out after 0.5 seconds"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("pm list packages"), std::string::npos) << "a refusal is silent\n" << text;
  }
  support::init_logging("INFO");
}

TEST(Probe, ReadsStandardOutputOnly) {
  // adb's daemon chatter and a vendor's warnings arrive on standard error; they are never read as
  // properties.
  SimPhone sim(phone(Json::object(), {{{"command", "getprop"},
                                       {"kind", "output"},
                                       {"stdout", "[ro.product.brand]: [OPPO]\n"},
                                       {"stderr", "[ro.product.model]: [noise]"}}}));
  EXPECT_EQ(probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME, SHORT).value("model", "-"), "-");
  EXPECT_EQ(probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME, SHORT).value("brand", "-"),
            "OPPO");
}

// getprop output that is not UTF-8: a Latin-1 brand from an old vendor ROM and a stray 0xFF.
TEST(Probe, InvalidUtf8InGetpropDoesNotFailTheProbe) {
  const std::string raw =
      "[ro.product.brand]: [Caf\xE9]\n[ro.product.model]: [P40\xFF]\n[ro.product.device]: [ok]\n";
  SimPhone sim(
      phone({{"packages", Json::array({TARGET})}},
            {{{"command", "getprop"}, {"kind", "output"}, {"stdout_base64", support::base64_encode(raw)}}}));
  const Json result = probe(*adb::process_adb(sim.adb()), SERIAL, TARGET, DEFAULT_IME, SHORT);
  EXPECT_EQ(result, Json({{"brand", "Caf\uFFFD"},
                          {"model", "P40\uFFFD"},
                          {"device_code", "ok"},
                          {"has_target_app", true},
                          {"has_ime", false}}))
      << result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace
}  // namespace qox
