/*
 * Finds the fault an invocation meets by filtering the scenario's list in order and consulting two
 * counters per fault. The counters are keyed by list position in the store's data and shared by
 * all devices. The returned pointer points into the scenario's JSON, which must stay unchanged
 * while it is used.
 */
#include "faults.hpp"

using json = nlohmann::json;

namespace qox::phone_sim {

const json* fire_fault(Simulation& sim, const std::string& command, const std::string& match_text,
                       const std::string* serial, bool is_dump, bool consume, bool program_only) {
  const json& scenario = sim.scenario().data();
  auto it = scenario.find("faults");
  if (it == scenario.end() || !it->is_array()) return nullptr;
  json& counters = sim.store().data()["fault_counters"];
  if (!counters.is_object()) counters = json::object();
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& f = (*it)[i];
    const std::string want = f.value("command", "*");
    const bool is_shell = command != "devices" && command != "pull" && command != "other";
    if (!(want == "*" || want == command || (want == "shell" && is_shell))) continue;
    if (program_only && want != command) continue;
    if (f.contains("match") && match_text.find(f.value("match", "")) == std::string::npos) continue;
    if (f.contains("serial") && (!serial || f.value("serial", "") != *serial)) continue;
    if (f.contains("screen") && (!serial || f.value("screen", "") != sim.current_screen(*serial))) continue;
    const std::string kind = f.value("kind", "fail");
    const bool dump_kind = kind == "no_dump" || kind == "malformed_dump" || kind == "invalid_utf8_dump";
    // Comes before the counters, so commands that are not dumps use up neither "skip" nor "count".
    if (dump_kind && !is_dump) continue;
    json& c = counters[std::to_string(i)];
    if (!c.is_object()) c = json::object();
    long seen = c.value("seen", 0L);
    long fired = c.value("fired", 0L);
    // With skip 2 and count 1, the first two applicable invocations pass, the third fires and the
    // fourth finds fired at 1 and passes.
    const bool fires =
        seen + 1 > f.value("skip", 0L) && (!f.contains("count") || fired < f.value("count", 0L));
    if (consume) {
      c["seen"] = seen + 1;
      if (fires) c["fired"] = fired + 1;
    }
    if (fires) return &f;
  }
  return nullptr;
}

}  // namespace qox::phone_sim
