#include "scenario.hpp"

#include <stdexcept>

namespace qox::phone_sim {

namespace {

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// `extra` in front of `base[key]`.
void prepend(nlohmann::json& base, const char* key, const nlohmann::json& extra) {
  if (!extra.is_array()) return;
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
    if (it->is_string()) names = split_names(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& name : *it) {
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
    }
  }
  for (std::string& name : split_names(env_list)) names.push_back(std::move(name));
  return names;
}

nlohmann::json apply_variants(nlohmann::json scenario, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const auto variants = scenario.find("variants");
    if (variants == scenario.end() || !variants->is_object() || !variants->contains(name)) {
      throw std::runtime_error("unknown scenario variant: " + name);
    }
    nlohmann::json patch = (*variants)[name];
    if (!patch.is_object()) throw std::runtime_error("scenario variant is not an object: " + name);
    prepend(scenario, "transitions", patch.value("transitions", nlohmann::json()));
    prepend(scenario, "faults", patch.value("faults", nlohmann::json()));
    if (patch.contains("device") && scenario.contains("devices") && scenario["devices"].is_array()) {
      for (auto& device : scenario["devices"]) device.merge_patch(patch["device"]);
    }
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
  if (layout_w <= 0 || layout_h <= 0) return {1.0, 1.0};
  return {width / layout_w, height / layout_h};
}

}  // namespace qox::phone_sim
