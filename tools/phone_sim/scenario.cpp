/*
 * Loads the scenario JSON, folds the chosen variants into it and answers lookups on the result.
 * load_from_environment must run first: it parses the file, gathers variant names from the file
 * and the environment, and replaces data_ with the patched document. Until then, or without a
 * file, the lookups work on an empty object. device() and screen() return pointers into data_, so
 * these stay valid only while it is unchanged. layout_dump builds on screen() and screen_package()
 * to turn a screen's definition into dump text.
 */
#include "scenario.hpp"

#include <cstdlib>
#include <stdexcept>

#include "dump.hpp"
#include "util.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace qox::phone_sim {

namespace {

// Package of the "launcher" screen when the scenario gives that screen no package of its own.
const char* const kLauncherPackage = "com.android.launcher";

// Coordinates assume a 1080 by 2400 layout. The text must stay valid JSON, since layout_dump
// parses it each time it is used.
const char* const kLauncherNodes = R"([
 {"class":"android.widget.FrameLayout","package":"com.android.launcher","bounds":"[0,0][1080,2400]","children":[
  {"class":"android.widget.TextView","package":"com.android.launcher","text":"得物","content-desc":"得物","clickable":true,"bounds":"[60,1900][260,2150]"},
  {"class":"android.widget.TextView","package":"com.android.launcher","text":"设置","content-desc":"设置","clickable":true,"bounds":"[320,1900][520,2150]"}
 ]}])";

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// `extra` in front of `base[key]`.
void prepend(nlohmann::json& base, const char* key, const nlohmann::json& extra) {
  // A variant without this list passes null, which leaves the base as it was.
  if (!extra.is_array()) return;
  // With extra [V] and base [B] the result is [V, B]. A base value that is missing or not an array
  // is replaced by extra alone.
  nlohmann::json merged = extra;
  if (base.contains(key) && base[key].is_array()) {
    for (const auto& item : base[key]) merged.push_back(item);
  }
  base[key] = std::move(merged);
}

}  // namespace

std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The bound includes list.size() because a trailing comma puts start exactly there: for "a," the
  // second round sees an empty piece, skips it and stops. " a, ,b" gives "a" and "b".
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name =
        trimmed(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (!name.empty()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

std::vector<std::string> active_variants(const nlohmann::json& scenario, std::string_view env_list) {
  std::vector<std::string> names;
  if (auto it = scenario.find("variant"); it != scenario.end()) {
    // A string may hold several names separated by commas, while entries of an array are taken
    // whole, without splitting or trimming.
    if (it->is_string()) names = split_names(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& name : *it) {
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
    }
  }
  // Environment names come last, so their patches override the scenario's own choice. A name given
  // twice is applied twice.
  for (std::string& name : split_names(env_list)) names.push_back(std::move(name));
  return names;
}

nlohmann::json apply_variants(nlohmann::json scenario, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Looked up anew for each name, because the merge at the end of the loop changes the scenario
    // and may even patch "variants".
    const auto variants = scenario.find("variants");
    if (variants == scenario.end() || !variants->is_object() || !variants->contains(name)) {
      throw std::runtime_error("unknown scenario variant: " + name);
    }
    // A copy, since the steps below modify the scenario that holds the original.
    nlohmann::json patch = (*variants)[name];
    if (!patch.is_object()) throw std::runtime_error("scenario variant is not an object: " + name);
    // Each later variant goes in front of the earlier ones: names a, b give b's entries, then a's,
    // then the base's.
    prepend(scenario, "transitions", patch.value("transitions", nlohmann::json()));
    prepend(scenario, "faults", patch.value("faults", nlohmann::json()));
    // Runs before the general merge, so a "devices" list in the same patch replaces the devices
    // patched here.
    if (patch.contains("device") && scenario.contains("devices") && scenario["devices"].is_array()) {
      for (auto& device : scenario["devices"]) device.merge_patch(patch["device"]);
    }
    // These three are already handled. Left in, the merge would overwrite the joined lists with
    // the variant's own, as a merge patch replaces arrays whole.
    patch.erase("transitions");
    patch.erase("faults");
    patch.erase("device");
    scenario.merge_patch(patch);
  }
  return scenario;
}

std::pair<double, double> layout_scale(const nlohmann::json& scenario, const nlohmann::json* device) {
  const auto layout = scenario.find("layout_size");
  if (layout == scenario.end() || !layout->is_array() || layout->size() != 2 || !(*layout)[0].is_number() ||
      !(*layout)[1].is_number()) {
    return {1.0, 1.0};
  }
  // For a layout of [1080, 2400] and an override of [720, 1600] both factors come to about 0.667.
  const double layout_w = (*layout)[0].get<double>();
  const double layout_h = (*layout)[1].get<double>();
  double width = 1080, height = 2400;
  if (device && device->contains("display") && (*device)["display"].is_object()) {
    const nlohmann::json& display = (*device)["display"];
    width = display.value("width", width);
    height = display.value("height", height);
    if (display.contains("override") && display["override"].is_array() && display["override"].size() == 2) {
      width = display["override"][0].get<double>();
      height = display["override"][1].get<double>();
    }
  }
  // Rules out a division by zero or a negative scale.
  if (layout_w <= 0 || layout_h <= 0) return {1.0, 1.0};
  return {width / layout_w, height / layout_h};
}

std::optional<std::string> Scenario::load_from_environment() {
  const char* path = std::getenv("QOX_PHONE_SIM_SCENARIO");
  // An unset or empty variable is no error; data_ keeps its initial empty object.
  if (!path || !*path) return std::nullopt;
  path_ = fs::absolute(path);
  auto bytes = read_bytes(path_);
  if (!bytes) return "qox-phone-sim: cannot read scenario " + path_.string();
  try {
    data_ = json::parse(*bytes);
  } catch (const std::exception& e) {
    return "qox-phone-sim: scenario " + path_.string() + " is not valid JSON: " + e.what();
  }
  dir_ = path_.parent_path();
  try {
    // Must be finished before data_ is moved from in the next statement, because the names are
    // read out of it.
    const std::vector<std::string> variants = active_variants(data_, env_or("QOX_PHONE_SIM_VARIANT", ""));
    data_ = apply_variants(std::move(data_), variants);
  } catch (const std::exception& e) {
    return "qox-phone-sim: scenario " + path_.string() + ": " + e.what();
  }
  return std::nullopt;
}

const json* Scenario::device(const std::string& serial) const {
  auto it = data_.find("devices");
  if (it == data_.end() || !it->is_array()) return nullptr;
  // If two devices share a serial, the first one wins.
  for (const auto& d : *it) {
    if (d.value("serial", "") == serial) return &d;
  }
  return nullptr;
}

const json* Scenario::screen(const std::string& name) const {
  auto it = data_.find("screens");
  if (it == data_.end() || !it->is_object()) return nullptr;
  auto s = it->find(name);
  return s == it->end() ? nullptr : &*s;
}

std::string Scenario::screen_package(const std::string& name) const {
  const json* def = screen(name);
  if (def && def->contains("package")) return def->value("package", "");
  if (name == "launcher") return kLauncherPackage;
  return data_.value("app_package", "com.shizhuang.duapp");
}

bool Scenario::crlf_for(const std::string* serial) const {
  if (serial) {
    // A device's own "crlf": false overrides a true at scenario level.
    if (const json* d = device(*serial); d && d->contains("crlf")) return d->value("crlf", false);
  }
  return data_.value("crlf", false);
}

std::string Scenario::layout_dump(const std::string& name, const std::string& typed) const {
  const json* def = screen(name);
  const std::string package = screen_package(name);
  if (!def) {
    if (name == "launcher") return dump_from_nodes(json::parse(kLauncherNodes), package, typed);
    return dump_from_nodes(json::array(), package, typed);
  }
  // The first of "nodes", "xml" and "dump" that is present decides. A screen with none of them
  // gets a dump without nodes.
  if (def->contains("nodes")) return dump_from_nodes((*def)["nodes"], package, typed);
  if (def->contains("xml")) return substitute_typed_text(def->value("xml", ""), typed);
  if (def->contains("dump")) {
    fs::path dump_file = file(def->value("dump", ""));
    auto bytes = read_bytes(dump_file);
    if (!bytes) throw std::runtime_error("scenario dump file missing: " + dump_file.string());
    return substitute_typed_text(*bytes, typed);
  }
  return dump_from_nodes(json::array(), package, typed);
}

}  // namespace qox::phone_sim
