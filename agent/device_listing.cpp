/*
 * Turns the output of `adb devices -l` into JSON records, adds what the probe learns about the
 * phones, and sorts the serials for choosing one. Both list_devices overloads end in the one
 * taking a claim, which parses the listing first and then probes phone by phone, writing into the
 * same records. ranked_devices reads those records later and runs no adb itself, so its order is
 * only as fresh as the listing it is given.
 */
#include "agent/device_listing.hpp"

#include <spdlog/fmt/fmt.h>

#include <cstdlib>
#include <map>

#include "agent/adb/adb_output.hpp"
#include "agent/device_probe.hpp"
#include "agent/platform_support.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/support/json_members.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> agent_logger() { return support::get_logger("qox.agent"); }

// The model is lowercased before the search, so the entries of EMULATOR_MARKERS must be lowercase
// to match. For example "sdk_gphone64_x86_64" contains "sdk_gphone" and counts.
bool is_emulator(const std::string& serial, const std::string& model) {
  if (serial.rfind("emulator-", 0) == 0) return true;
  const std::string lower = support::to_lower(model);
  for (const char* marker : EMULATOR_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

Json parse_device_lines(std::string_view text) {
  Json devices = Json::array();
  for (const adb::DeviceEntry& entry : adb::parse_device_list(text)) {
    Json record = Json::object();
    record["serial"] = entry.serial;
    record["connection_status"] = entry.state == "device" ? "online" : entry.state;
    auto model = entry.attributes.find("model");
    record["model"] = model != entry.attributes.end() ? Json(model->second) : Json(nullptr);
    record["is_emulator"] = is_emulator(entry.serial, model != entry.attributes.end() ? model->second : "");
    devices.push_back(std::move(record));
  }
  return devices;
}

Json list_devices(adb::Adb& adb, bool probe_details, double timeout_seconds) {
  return list_devices(
      adb,
      [probe_details](const std::string&) {
        // Only null or non-null matters here; the int is a dummy token and its value is never
        // read.
        return probe_details ? std::make_shared<int>(0) : std::shared_ptr<int>();
      },
      timeout_seconds);
}

Json list_devices(adb::Adb& adb, const ProbeClaim& claim, double timeout_seconds) {
  adb::CommandResult result;
  try {
    result = adb.run("", adb::Command{{"devices", "-l"}, timeout_seconds});
  } catch (const adb::Cancelled&) {
    return Json::array();
  } catch (const std::exception& e) {
    agent_logger()->warn("adb 不可用：{}", e.what());
    return Json::array();
  }
  // A listing cut off by the time limit is dropped whole, even if some lines had already arrived.
  if (result.timed_out) {
    agent_logger()->warn("adb 不可用：{}", "命令 " +
                                               adb::join_words(adb.command_line("", {"devices", "-l"})) +
                                               " 超过 " + fmt::format("{:g}", timeout_seconds) + " 秒未结束");
    return Json::array();
  }

  Json devices = parse_device_lines(result.stdout_text);

  // Read at every listing: the probe follows the environment, not the Runner's --ime.
  const std::string ime = default_ime();
  for (auto& record : devices) {
    if (record["connection_status"] != "online" || record["is_emulator"] == true) continue;
    const std::string serial = record["serial"].get<std::string>();
    // The token lives until the end of this loop pass, so each phone is released before the next
    // is claimed. An empty `claim` probes nothing.
    const std::shared_ptr<void> held = claim ? claim(serial) : nullptr;
    if (!held) continue;
    try {
      Json found = probe(adb, serial, scraper::app_tables().DEWU_PACKAGE, ime);
      // Probe fields overwrite listing fields of the same name, such as `model`; fields the probe
      // left out keep the listing's value. `is_emulator` is not worked out again from the new
      // model.
      if (found.is_object())
        for (auto it = found.begin(); it != found.end(); ++it) record[it.key()] = it.value();
    } catch (const adb::Cancelled&) {
      // The node is stopping: the phones as listed, without further probing.
      break;
    } catch (const std::exception& e) {
      // A failed probe costs only this phone's extra fields: its record stays in the list and the
      // loop goes on.
      agent_logger()->debug("设备 {} 探测失败 | {}", serial, e.what());
    } catch (...) {
      agent_logger()->debug("设备 {} 探测失败", serial);
    }
  }
  return devices;
}

bool usable_phone(const Json& record) {
  return record.is_object() && support::text_member(record, "connection_status") == "online" &&
         support::bool_member(record, "is_emulator") != true;
}

// A phone that was never probed has no explicit false member, so it ranks as ready. Example: A
// lacks the app, B has the app but no input method, C is unprobed; listed A, B, C, they come back
// as C, B, A.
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
    if (emulator != record.end() && *emulator == true) continue;
    if (serial == record.end() || !serial->is_string()) continue;
    auto app = record.find("has_target_app");
    if (readiness_problems(record).empty())
      ready.push_back(serial->get<std::string>());
    else if (app != record.end() && *app == true)
      with_app.push_back(serial->get<std::string>());
    else
      others.push_back(serial->get<std::string>());
  }
  ready.insert(ready.end(), with_app.begin(), with_app.end());
  ready.insert(ready.end(), others.begin(), others.end());
  return ready;
}

}  // namespace qox
