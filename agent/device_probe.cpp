#include "agent/device_probe.hpp"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <utility>

#include "agent/adb/adb_output.hpp"
#include "agent/support/log.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

constexpr const char* LOGGER = "qox.agent.probe";

// One getprop line: "[name]: [value]". The value is greedy up to the last "]" of the line, so a
// value that itself holds "]" stays whole.
const support::Regex& prop_line() {
  static const support::Regex pattern(R"(^\[([^\]]+)\]:\s*\[(.*)\]$)");
  return pattern;
}

struct WantedProp {
  const char* property;
  const char* field;
};

// Order here is the order of the fields in the device record, whatever order getprop prints.
constexpr std::array<WantedProp, 8> WANTED_PROPS = {{
    {"ro.product.brand", "brand"},
    {"ro.product.manufacturer", "manufacturer"},
    {"ro.product.model", "model"},
    {"ro.product.name", "product_name"},
    {"ro.product.device", "device_code"},
    {"ro.build.version.release", "android_version"},
    {"ro.build.version.sdk", "android_sdk"},  // kept as text: the cloud stores what the phone says
    // The name the phone is sold under ("Redmi K70"), where the maker sets one; staff know their
    // phones by it rather than by the model code.
    {"ro.product.marketname", "market_name"},
}};

// Position of the property in WANTED_PROPS, or its size when the property is not wanted.
std::size_t wanted_index(std::string_view property) {
  for (std::size_t i = 0; i < WANTED_PROPS.size(); ++i) {
    if (property == WANTED_PROPS[i].property) return i;
  }
  return WANTED_PROPS.size();
}

// adb -s serial shell command..., with the time limit in seconds. Standard error is dropped: it
// carries adb's daemon start-up chatter. Property values may hold any bytes a vendor put there; a
// bad byte costs one character, never the whole probe.
std::optional<std::string> shell(adb::Adb& adb, const std::string& serial,
                                 const std::vector<std::string>& command, double timeout) {
  std::vector<std::string> args = {"shell"};
  args.insert(args.end(), command.begin(), command.end());
  std::string failure;
  try {
    const adb::CommandResult result = adb.run(serial, adb::Command{args, timeout});
    if (!result.timed_out) {
      if (result.exit_code != 0) return std::nullopt;
      return result.stdout_text;
    }
    failure = fmt::format("timed out after {} seconds", timeout);
  } catch (const support::ProcessStartError& e) {
    failure = e.what();
  }
  support::get_logger(LOGGER)->debug("设备 {} 上执行 {} 失败：{}", serial, support::join_command(command),
                                     failure);
  return std::nullopt;
}

}  // namespace

Json probe(adb::Adb& adb, const std::string& serial, const std::string& target_package,
           const std::string& ime, const ProbeTimeouts& limits) {
  Json result = Json::object();

  // Each step stands alone: a getprop that hangs must not hide whether the apps are installed.
  if (auto props = shell(adb, serial, {"getprop"}, limits.getprop); props && !props->empty()) {
    result.update(parse_props(*props));
  }

  bool has_ime = false;
  if (auto listing = shell(adb, serial, {"pm", "list", "packages"}, limits.packages)) {
    const std::set<std::string> packages = adb::parse_packages(*listing);
    has_ime = packages.count(ADB_KEYBOARD_PACKAGE) > 0;
    result["has_target_app"] = packages.count(target_package) > 0;
    result["has_ime"] = has_ime;
  }

  // Without ADBKeyBoard there is nothing to be enabled; skipping the read saves one adb call.
  if (has_ime) {
    if (auto enabled =
            shell(adb, serial, {"settings", "get", "secure", "enabled_input_methods"}, limits.enabled_imes)) {
      result["ime_enabled"] = adb::parse_enabled_imes(*enabled).count(ime) > 0;
    }
  }
  return result;
}

Json parse_props(std::string_view text) {
  std::array<std::optional<std::string>, WANTED_PROPS.size()> values;
  for (std::string_view raw : adb::split_lines(text)) {
    const std::string line = support::trim(raw);
    // A phone prints around a thousand properties and we want seven. The name of a matching
    // line is whatever lies between the opening "[" and the first "]", so lines naming other
    // properties are dropped before the (far dearer) pattern match.
    if (!line.starts_with('[')) continue;
    const std::size_t name_end = line.find(']');
    if (name_end == std::string::npos) continue;
    const std::size_t wanted = wanted_index(std::string_view(line).substr(1, name_end - 1));
    if (wanted == WANTED_PROPS.size()) continue;
    auto match = prop_line().full_match(line);
    if (!match) continue;  // warnings, headers, anything that is not a property line
    std::string value = support::trim(match->str(2));
    // An empty value is the same as an unset property on Android.
    if (!value.empty()) values[wanted] = std::move(value);
  }
  Json fields = Json::object();
  for (std::size_t i = 0; i < WANTED_PROPS.size(); ++i) {
    if (values[i]) fields[WANTED_PROPS[i].field] = *values[i];
  }
  return fields;
}

namespace {
// Only an explicit false counts: an absent or null member means the probe could not tell.
bool is_false(const Json& device, const char* member) {
  auto it = device.find(member);
  return it != device.end() && it->is_boolean() && !it->get<bool>();
}
bool is_true(const Json& device, const char* member) {
  auto it = device.find(member);
  return it != device.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

std::vector<std::string> readiness_problems(const Json& device) {
  std::vector<std::string> problems;
  if (!device.is_object()) return problems;
  if (is_true(device, "is_emulator")) problems.emplace_back("模拟器采不到价格");
  if (is_false(device, "has_target_app")) problems.emplace_back("没装目标 App");
  if (is_false(device, "has_ime")) {
    problems.emplace_back("没装 ADBKeyboard，中文搜索词输不进去");
  } else if (is_false(device, "ime_enabled")) {
    problems.emplace_back("ADBKeyboard 装了但没启用");
  }
  return problems;
}

}  // namespace qox
