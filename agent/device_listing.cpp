/*
 * Runs adb's device listing, turns its text into JSON records, enriches some of them and ranks the
 * phones a caller may use. list_devices passes standard output to parse_device_lines, asks the
 * claim for each online phone that is not an emulator, and merges what probe found into its
 * record. ranked_devices and pick_device work on finished records without calling adb, so their
 * answer is only as fresh as the listing they are given.
 */
#include "agent/device_listing.hpp"

#include <spdlog/fmt/fmt.h>

#include <cstdlib>
#include <map>

#include "agent/constants.hpp"
#include "agent/device_probe.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> agent_logger() { return support::get_logger("qox.agent"); }

bool is_emulator(const std::string& serial, const std::string& model) {
  if (serial.rfind("emulator-", 0) == 0) return true;
  // The markers are lower case, so the model is lowered before the search. A marker may sit
  // anywhere in it: "sdk_gphone64_x86_64" matches "sdk_gphone".
  const std::string lower = support::to_lower(model);
  for (const char* marker : EMULATOR_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

Json parse_device_lines(std::string_view text) {
  // `adb devices -l`: "<serial padded to 22> <state> key:value ...". Serials and attributes
  // never hold blanks; states such as "no permissions (...)" are several words and so never
  // match the state word, which is how they (and daemon lines) drop out.
  static const support::Regex line_re(R"(^(\S+)\s+(device|offline|unauthorized)\b(.*)$)");
  // Repaired before matching, so the serials and models copied into the records are valid UTF-8.
  const std::string valid = support::replace_invalid_utf8(text);

  Json devices = Json::array();
  std::size_t pos = 0;
  while (pos <= valid.size()) {
    // Any line-break convention: "\n", "\r\n", and the "\r\r\n" some phone and adb pairs write.
    auto end = valid.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = valid.size();
    const std::string line = support::trim(std::string_view(valid).substr(pos, end - pos));
    // Steps over one break character. "\r\n" thus gives an empty line between its two characters,
    // which the next test drops; after the last line pos becomes size + 1, which ends the loop.
    pos = end + 1;
    if (line.empty() || line.rfind("List of devices", 0) == 0) continue;

    auto match = line_re.search(line);
    if (!match) continue;
    std::map<std::string, std::string> attributes;
    for (const auto& word : support::split_whitespace(match->str(3))) {
      // Splits at the first colon, so a value may hold colons of its own. Words without a colon
      // are ignored.
      auto colon = word.find(':');
      if (colon != std::string::npos) attributes[word.substr(0, colon)] = word.substr(colon + 1);
    }

    Json record = Json::object();
    const std::string serial = match->str(1);
    const std::string state = match->str(2);
    record["serial"] = serial;
    // Only adb's "device" is renamed; "offline" and "unauthorized" pass through as they are.
    record["connection_status"] = state == "device" ? "online" : state;
    auto model = attributes.find("model");
    record["model"] = model != attributes.end() ? Json(model->second) : Json(nullptr);
    record["is_emulator"] = is_emulator(serial, model != attributes.end() ? model->second : "");
    devices.push_back(std::move(record));
  }
  return devices;
}

Json list_devices(const std::string& adb_path, bool probe_details, double timeout_seconds) {
  return list_devices(
      adb_path,
      [probe_details](const std::string&) {
        // The token guards nothing here; only whether it is null matters. A pointer to a dummy int
        // lets the probe go ahead, an empty pointer skips it.
        return probe_details ? std::make_shared<int>(0) : std::shared_ptr<int>();
      },
      timeout_seconds);
}

Json list_devices(const std::string& adb_path, const ProbeClaim& claim, double timeout_seconds) {
  const std::vector<std::string> argv{adb_path, "devices", "-l"};
  support::ProcessOptions process_options;
  process_options.timeout_seconds = timeout_seconds;
  support::ProcessResult result;
  try {
    result = support::run_process(argv, process_options);
  } catch (const std::exception& e) {
    agent_logger()->warn("adb 不可用：{}", e.what());
    return Json::array();
  }
  if (result.timed_out) {
    agent_logger()->warn("adb 不可用：{}", "命令 " + support::join_command(argv) + " 超过 " +
                                               fmt::format("{:g}", timeout_seconds) + " 秒未结束");
    return Json::array();
  }

  Json devices = parse_device_lines(result.out);

  // Read at every listing: the probe follows the environment, not the Runner's --ime.
  const char* ime_variable = std::getenv("ADB_KEYBOARD_IME");
  const std::string ime = ime_variable ? std::string(ime_variable) : std::string(DEFAULT_IME);
  for (auto& record : devices) {
    if (record["connection_status"] != "online" || record["is_emulator"] == true) continue;
    const std::string serial = record["serial"].get<std::string>();
    // Declared inside the loop body so that the claim lasts through this phone's probe and merge
    // and is dropped before the next phone is claimed. An empty claim function counts as a
    // refusal.
    const std::shared_ptr<void> held = claim ? claim(serial) : nullptr;
    if (!held) continue;
    try {
      Json found = probe(adb_path, serial, scraper::app_tables().DEWU_PACKAGE, ime);
      // Probed fields overwrite listed ones of the same name, so model becomes the getprop value
      // when the phone gave one. is_emulator was settled from the listing and is not worked out
      // again.
      if (found.is_object())
        for (auto it = found.begin(); it != found.end(); ++it) record[it.key()] = it.value();
    } catch (const std::exception& e) {
      // One phone's failure leaves its record as listed, and the loop goes on to the next phone.
      agent_logger()->debug("设备 {} 探测失败 | {}", serial, e.what());
    } catch (...) {
      agent_logger()->debug("设备 {} 探测失败", serial);
    }
  }
  return devices;
}

bool usable_phone(const Json& record) {
  // The object test comes first, so the members are read only from an object.
  return record.is_object() && support::text_member(record, "connection_status") == "online" &&
         support::bool_member(record, "is_emulator") != true;
}

std::vector<std::string> ranked_devices(const Json& devices) {
  // A phone that cannot collect (no target app, no input method) would fail every task while a
  // ready phone sits idle, so the ready ones come first; the rest keep today's order.
  std::vector<std::string> ready, with_app, others;
  if (!devices.is_array()) return {};
  for (const auto& record : devices) {
    if (!record.is_object()) continue;
    auto status = record.find("connection_status");
    auto emulator = record.find("is_emulator");
    auto serial = record.find("serial");
    if (status == record.end() || *status != "online") continue;
    // Only an explicit true excludes the phone; a record without is_emulator stays in.
    if (emulator != record.end() && *emulator == true) continue;
    if (serial == record.end() || !serial->is_string()) continue;
    auto app = record.find("has_target_app");
    // An undetermined field raises no problem, so a phone that was not probed ranks with the ready
    // ones. One with has_target_app true and ime_enabled false goes to with_app.
    if (readiness_problems(record).empty())
      ready.push_back(serial->get<std::string>());
    else if (app != record.end() && *app == true)
      with_app.push_back(serial->get<std::string>());
    else
      others.push_back(serial->get<std::string>());
  }
  // Appending keeps listing order within each group: phones listed as no app, app without input
  // method, ready come out in reverse.
  ready.insert(ready.end(), with_app.begin(), with_app.end());
  ready.insert(ready.end(), others.begin(), others.end());
  return ready;
}

std::optional<std::string> pick_device(const Json& devices) {
  auto ranked = ranked_devices(devices);
  // front() on an empty vector is undefined, so this test must stay ahead of it.
  if (ranked.empty()) return std::nullopt;
  return ranked.front();
}

}  // namespace qox
