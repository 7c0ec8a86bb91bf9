/*
 * Answers device listing, file pulls and APK installs with adb-style text and exit codes in an
 * Output. Listing reads the scenario and lets faults override a device's state, a pull copies a
 * file from the store to the host, and an install checks the file and records a package in the
 * device state. A failure sets err and code 1 and returns before any later step.
 */
#include "host_commands.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "faults.hpp"
#include "util.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace qox::phone_sim {
namespace {

// Peeks with consume false, so listing does not use up a fault's skip or count. Only the first
// fault that fires is considered, and a kind other than offline or unauthorized leaves the state
// the scenario gives.
std::string device_state_text(Simulation& sim, const json& dev, bool peek_faults) {
  const std::string serial = dev.value("serial", "");
  if (peek_faults) {
    if (const json* f = fire_fault(sim, "devices", "devices", &serial, false, false)) {
      std::string kind = f->value("kind", "");
      if (kind == "offline" || kind == "unauthorized") return kind;
    }
  }
  return dev.value("state", "device");
}

std::string sanitize_model(const std::string& model) {
  std::string out = model;
  for (char& c : out) {
    // The cast is needed because isalnum is undefined for negative char values. "Ab 7-x" becomes
    // "Ab_7_x", which keeps the model one word in the space-separated line.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

}  // namespace

Output list_devices(Simulation& sim, bool long_listing) {
  Output o;
  o.out = "List of devices attached\n";
  const json& scenario = sim.scenario().data();
  auto it = scenario.find("devices");
  if (it != scenario.end() && it->is_array()) {
    int position = 0;
    for (const auto& d : *it) {
      ++position;
      const std::string serial = d.value("serial", "");
      const std::string st = device_state_text(sim, d, true);
      if (!long_listing) {
        o.out += serial + "\t" + st + "\n";
        continue;
      }
      char head[512];
      std::snprintf(head, sizeof head, "%-22s %s", serial.c_str(), st.c_str());
      std::string line = head;
      auto attr = [&](const char* key, const std::string& value) {
        if (!value.empty()) line += std::string(" ") + key + value;
      };
      attr("usb:", d.value("usb", ""));
      attr("product:", d.value("product", ""));
      attr("model:", sanitize_model(d.value("model", "")));
      attr("device:", d.value("device", ""));
      // Without a transport_id in the scenario, the device's place in the list is used, counting
      // from 1.
      line += " transport_id:" + std::to_string(d.value("transport_id", position));
      o.out += line + "\n";
    }
  }
  o.out += "\n";
  return o;
}

Output pull_file(Simulation& sim, const std::string& serial, const std::vector<std::string>& args) {
  Output o;
  if (args.empty()) {
    o.err = "adb: pull requires an argument";
    o.code = 1;
    return o;
  }
  const std::string remote = args[0];
  fs::path local = args.size() > 1 ? fs::path(args[1]) : fs::path(".");
  bool ok = false;
  fs::path src = sim.store().device_path(serial, remote, ok);
  std::optional<std::string> bytes;
  std::error_code ec;
  // A path that does not resolve and one that is no regular file both leave bytes empty and end in
  // the same error.
  if (ok && fs::is_regular_file(src, ec)) bytes = read_bytes(src);
  if (!bytes) {
    o.err = "adb: error: failed to stat remote object '" + remote + "': No such file or directory";
    o.code = 1;
    return o;
  }
  // An existing directory receives the file under its remote name: "/sdcard/a.xml" into "." gives
  // "./a.xml".
  if (fs::is_directory(local, ec)) local /= fs::path(remote).filename();
  if (!write_bytes(local, *bytes)) {
    o.err = "adb: error: cannot create '" + local.string() + "': No such file or directory";
    o.code = 1;
    return o;
  }
  char tail[160];
  // The byte count is measured, while time and speed are fixed text. The remote path is joined
  // outside the buffer, so a long one is not cut.
  std::snprintf(tail, sizeof tail, ": 1 file pulled, 0 skipped. 48.2 MB/s (%zu bytes in 0.001s)",
                bytes->size());
  o.out = remote + tail;
  return o;
}

Output install_apk(Simulation& sim, const std::string& serial, const std::vector<std::string>& args) {
  Output o;
  std::string apk;
  // The last word without a leading dash wins, so "-r app.apk" gives "app.apk".
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') apk = a;
  if (apk.empty()) {
    o.err = "adb: install requires an argument";
    o.code = 1;
    return o;
  }
  std::error_code ec;
  const auto bytes = fs::is_regular_file(apk, ec) ? read_bytes(apk) : std::nullopt;
  if (!bytes) {
    o.err = "adb: failed to stat " + apk + ": No such file or directory";
    o.code = 1;
    return o;
  }
  o.out = "Performing Streamed Install\n";
  // An APK is a ZIP archive, which starts with these four bytes; the rest of the content is not
  // examined.
  if (bytes->rfind(std::string("PK\x03\x04", 4), 0) != 0) {
    o.err = "adb: failed to install " + apk + ": Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " +
            apk + ": Failed to read manifest]";
    o.code = 1;
    return o;
  }
  const nlohmann::json* sd = sim.scenario().device(serial);
  // The recorded package comes from the scenario's device entry or the default, not from the APK.
  const std::string package = sd && sd->contains("installs") && (*sd)["installs"].is_string()
                                  ? (*sd)["installs"].get<std::string>()
                                  : "com.android.adbkeyboard";
  nlohmann::json& ds = sim.device_state(serial);
  if (!ds.contains("installed_packages")) ds["installed_packages"] = nlohmann::json::array();
  ds["installed_packages"].push_back(package);
  o.out += "Success";
  return o;
}

}  // namespace qox::phone_sim
