/*
 * Matches an event on a device against the scenario's transition list and carries out the first
 * one that fits, moving the device to another screen or clearing its typed text. fire_event
 * filters each transition by trigger, then counts the hit and only then tests the conditions, so a
 * refused transition keeps its raised count while the search goes on. Counters, typed text and the
 * selection flag sit in the JSON that sim.device_state hands out by reference, so fire_event and
 * type_text change the stored state in place.
 */
#include "events.hpp"

#include <cmath>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include "dump.hpp"

using json = nlohmann::json;

namespace qox::phone_sim {

// "KEYCODE_BACK", "BACK" and "4" all come out as "BACK", while a key missing from the table is
// returned as it is. fire_event passes only the transition's key through here, so the caller has
// to put ev.key in this form first.
std::string key_name(std::string key) {
  if (key.rfind("KEYCODE_", 0) == 0) key = key.substr(8);
  static const std::pair<const char*, const char*> numbers[] = {
      {"3", "HOME"}, {"4", "BACK"},  {"26", "POWER"},      {"29", "A"},       {"66", "ENTER"},
      {"67", "DEL"}, {"82", "MENU"}, {"113", "CTRL_LEFT"}, {"224", "WAKEUP"}, {"187", "APP_SWITCH"}};
  for (const auto& [num, name] : numbers) {
    if (key == num) return name;
  }
  return key;
}

namespace {

// How long a screen change takes when its transition does not say (timing.hpp).
json default_appear(const std::string& on) {
  if (on == "launch") return "launch";
  if (on == "deeplink") return "page";
  if (on == "key") return "key";
  if (on == "tap" || on == "swipe") return "tap";
  return 0.0;  // force_stop, dump: at once
}

}  // namespace

bool fire_event(Simulation& sim, const std::string& serial, const Event& ev) {
  const json& scenario = sim.scenario().data();
  auto it = scenario.find("transitions");
  if (it == scenario.end() || !it->is_array()) return false;
  json& ds = sim.device_state(serial);
  const std::string screen = sim.current_screen(serial);
  // Filled by the first tap target that needs nodes and kept for the transitions after it, so one
  // event parses the dump at most once.
  std::optional<std::vector<DumpNode>> nodes;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& t = (*it)[i];
    if (t.value("on", "") != ev.on) continue;
    // from
    if (t.contains("from")) {
      const json& from = t["from"];
      bool ok = false;
      if (from.is_string()) ok = from == "*" || from == screen;
      if (from.is_array()) {
        for (const auto& f : from) ok = ok || f == screen || f == "*";
      }
      if (!ok) continue;
    }
    if (ev.on == "key" && key_name(t.value("key", "")) != ev.key) continue;
    // swipe: "up" moves the content up (what lies below comes into view), "down" back.
    if (ev.on == "swipe" && t.contains("direction") && t.value("direction", "") != ev.key) continue;
    if ((ev.on == "launch" || ev.on == "force_stop") && t.contains("package") &&
        t.value("package", "") != ev.package) {
      continue;
    }
    if (ev.on == "deeplink") {
      if (t.contains("url") && t.value("url", "") != ev.url) continue;
      if (t.contains("url_contains") && ev.url.find(t.value("url_contains", "")) == std::string::npos)
        continue;
      if (t.contains("url_regex")) {
        try {
          if (!std::regex_search(ev.url, std::regex(t.value("url_regex", "")))) continue;
        } catch (const std::regex_error&) {
          continue;
        }
      }
    }
    if (ev.on == "tap" && t.contains("target")) {
      const json& target = t["target"];
      bool inside = false;
      if (target.contains("rect")) {
        const json& r = target["rect"];
        if (r.is_array() && r.size() == 4) {
          // Rectangles are written for the layout size, like the dumps.
          const auto [fx, fy] = sim.scale(serial);
          // Rounds to the nearest pixel: with fx 1.5 a left edge of 101 becomes 152. Points on the
          // edges count as inside.
          const auto edge = [&](std::size_t i, double f) { return std::lround(r[i].get<double>() * f); };
          inside = ev.x >= edge(0, fx) && ev.x <= edge(2, fx) && ev.y >= edge(1, fy) && ev.y <= edge(3, fy);
        }
      } else {
        if (!nodes) {
          try {
            nodes = read_dump_nodes(sim.screen_dump(serial));
          } catch (const std::exception&) {
            // An empty list, unlike an unset one, stops later transitions from trying the dump
            // again; no node target can then match.
            nodes.emplace();
          }
        }
        const std::string rid = target.value("resource_id", "");
        const std::string text = target.value("text", "");
        for (const auto& n : *nodes) {
          if (!n.has_bounds) continue;
          bool matches = false;
          if (!rid.empty()) {
            // Compares the end of the id, so a target "id/send" matches "com.example:id/send"
            // whatever the package.
            matches = n.resource_id.size() >= rid.size() &&
                      n.resource_id.compare(n.resource_id.size() - rid.size(), rid.size(), rid) == 0;
          } else if (!text.empty()) {
            // The text counts only when the target gives no resource_id, and a content description
            // stands in only for a node without text.
            matches = n.text == text || (n.text.empty() && n.content_desc == text);
          }
          if (matches && ev.x >= n.x1 && ev.x <= n.x2 && ev.y >= n.y1 && ev.y <= n.y2) {
            inside = true;
            break;
          }
        }
      }
      if (!inside) continue;
    }
    // The trigger matched: count it, then test the conditions.
    const std::string idx = std::to_string(i);
    // Keyed by the transition's position in the list. With min_hits 3, the first two matches raise
    // hits to 1 and 2 and fall through to later transitions; the third can fire.
    long hits = ds["hits"].value(idx, 0L) + 1;
    ds["hits"][idx] = hits;
    long fires = ds["fires"].value(idx, 0L);
    if (t.contains("min_hits") && hits < t.value("min_hits", 0L)) continue;
    // fires does not include this attempt yet, so max_fires 1 allows one firing and refuses from
    // then on.
    if (t.contains("max_fires") && fires >= t.value("max_fires", 0L)) continue;
    if (t.contains("typed_text") && ds.value("typed_text", "") != t.value("typed_text", "")) continue;
    ds["fires"][idx] = fires + 1;
    // A transition without "to" leaves the screen alone but still counts as fired and ends the
    // search.
    if (t.contains("to")) {
      const double appear = sim.time() ? sim.time()->appear(t.value("appear", default_appear(ev.on))) : 0.0;
      sim.move_to(serial, t.value("to", screen), appear);
    }
    if (t.value("clear_text", false)) {
      ds["typed_text"] = "";
      ds["selected_all"] = false;
    }
    return true;
  }
  return false;
}

// Text for a screen that is undefined or does not accept text is dropped silently. With "abc"
// stored, typing "d" gives "abcd", or just "d" when selected_all is set; the flag is then cleared
// so that the next text is appended.
void type_text(Simulation& sim, const std::string& serial, const std::string& text) {
  json& ds = sim.device_state(serial);
  const json* def = sim.scenario().screen(sim.current_screen(serial));
  if (!def || !def->value("accepts_text", false)) return;
  std::string typed = ds.value("selected_all", false) ? "" : ds.value("typed_text", "");
  typed += text;
  ds["typed_text"] = typed;
  ds["selected_all"] = false;
}

}  // namespace qox::phone_sim
