/*
 * Keeps each device's state as JSON in the store and works out which screen is visible at a given
 * moment. move_to records a change with its start time and length, shown_screen turns these and
 * the clock into a screen name, and settle_for_capture can run the clock to the end of the change
 * before a dump is read.
 */
#include "simulation.hpp"

#include <algorithm>

#include "dump.hpp"

using json = nlohmann::json;

namespace qox::phone_sim {

json& Simulation::device_state(const std::string& serial) {
  json& devices = store_.data()["devices"];
  if (!devices.is_object()) devices = json::object();
  // The scenario seeds the entry only once; afterwards the stored state counts. Callers get a
  // reference into the store's data, so their writes stay there.
  if (!devices.contains(serial)) {
    const json* sd = scenario_.device(serial);
    json d = json::object();
    d["screen"] = sd && sd->contains("screen") ? sd->value("screen", "launcher")
                                               : scenario_.data().value("initial_screen", "launcher");
    d["typed_text"] = "";
    d["selected_all"] = false;
    d["enabled_imes"] = sd && sd->contains("enabled_input_methods") ? (*sd)["enabled_input_methods"] : json();
    d["selected_ime"] = sd && sd->contains("selected_input_method") ? (*sd)["selected_input_method"] : json();
    d["hits"] = json::object();
    d["fires"] = json::object();
    devices[serial] = d;
  }
  return devices[serial];
}

std::string Simulation::current_screen(const std::string& serial) {
  const json& s = device_state(serial)["screen"];
  return s.is_string() ? s.get<std::string>() : "launcher";
}

std::string Simulation::shown_screen(const std::string& serial) {
  const std::string screen = current_screen(serial);
  const json& ds = device_state(serial);
  // With no clock, or before any recorded change, a move takes effect at once.
  if (!time_ || !ds.contains("changed_at")) return screen;
  const double appear = ds.value("appear", 0.0);
  const double elapsed = time_->now() - ds.value("changed_at", 0.0);
  if (appear <= 0.0 || elapsed >= appear) return screen;
  // The first third of the change still shows the screen before it; the rest is shared by the
  // drawing stages, in order.
  const double fraction = elapsed / appear;
  const json* def = scenario_.screen(screen);
  const json drawing = def ? def->value("drawing", json::array()) : json::array();
  if (fraction < 1.0 / 3.0 || !drawing.is_array() || drawing.empty()) return ds.value("shown_before", screen);
  // Maps the last two thirds onto the stages. With appear 3.0, elapsed 2.25 and two stages, the
  // fraction is 0.75 and 0.625 * 2 = 1.25 selects stage 1.
  const auto stage =
      static_cast<std::size_t>((fraction - 1.0 / 3.0) / (2.0 / 3.0) * static_cast<double>(drawing.size()));
  // The min keeps rounding near the end from indexing past the last stage.
  const json& name = drawing[std::min(stage, drawing.size() - 1)];
  return name.is_string() ? name.get<std::string>() : screen;
}

void Simulation::move_to(const std::string& serial, const std::string& to, double appear) {
  // Must be read before "screen" is overwritten. If a change is still running, this keeps what was
  // visible then, not its target.
  const std::string before = shown_screen(serial);
  json& ds = device_state(serial);
  ds["screen"] = to;
  if (time_) {
    ds["shown_before"] = before;
    ds["changed_at"] = time_->now();
    ds["appear"] = appear;
  }
}

void Simulation::settle_for_capture(const std::string& serial) {
  // Only an ideal clock is moved forward; with any other, a capture can land in the middle of a
  // change.
  if (!time_ || !time_->ideal()) return;
  const json& ds = device_state(serial);
  if (!ds.contains("changed_at")) return;
  const double ready = ds.value("changed_at", 0.0) + ds.value("appear", 0.0);
  if (ready > time_->now()) time_->spend(ready - time_->now());
}

std::pair<double, double> Simulation::scale(const std::string& serial) const {
  return layout_scale(scenario_.data(), scenario_.device(serial));
}

std::string Simulation::screen_dump(const std::string& serial) {
  const auto [fx, fy] = scale(serial);
  const std::string name = shown_screen(serial);
  const std::string xml = scenario_.layout_dump(name, device_state(serial).value("typed_text", ""));
  // At scale 1 the layout is returned unchanged, without rewriting its bounds.
  return fx == 1.0 && fy == 1.0 ? xml : scale_bounds(xml, fx, fy);
}

std::vector<std::string> Simulation::packages(const std::string& serial) {
  std::vector<std::string> out;
  const nlohmann::json* sd = scenario_.device(serial);
  if (sd && sd->contains("packages"))
    for (const auto& p : (*sd)["packages"])
      if (p.is_string()) out.push_back(p.get<std::string>());
  // Packages installed during the simulation follow the scenario's own, and one already listed is
  // not added again.
  const nlohmann::json& ds = device_state(serial);
  if (ds.contains("installed_packages"))
    for (const auto& p : ds["installed_packages"])
      if (p.is_string() && std::find(out.begin(), out.end(), p.get<std::string>()) == out.end())
        out.push_back(p.get<std::string>());
  return out;
}

}  // namespace qox::phone_sim
