#pragma once
// Scenario variants and screen sizes. A scenario keeps named variants beside its base ("variants":
// one change per case a test or a demo wants to show: a tap the app ignores, a failing screenshot,
// the app on another screen size); a run switches them on by name. Dumps are written for one
// screen size ("layout_size") and drawn at the device's size.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qox::phone_sim {

// The names of a comma-separated list, blanks around them dropped, empty ones skipped.
std::vector<std::string> split_names(std::string_view list);

// The variants to switch on: the scenario's own "variant" (a name or a list of names) followed by
// the names of `env_list` (QOX_PHONE_SIM_VARIANT).
std::vector<std::string> active_variants(const nlohmann::json& scenario, std::string_view env_list);

// The scenario with the named variants applied in order. A variant is a merge patch (RFC 7396) of
// the scenario, except: "transitions" and "faults" go in front of the scenario's own (so they win),
// and "device" is a merge patch of every device. Throws std::runtime_error naming an unknown
// variant.
nlohmann::json apply_variants(nlohmann::json scenario, const std::vector<std::string>& names);

// Factors (x, y) from the scenario's "layout_size" [w, h] to the size the device draws at (its
// display's override when set, else its width and height); (1, 1) without a layout size.
std::pair<double, double> layout_scale(const nlohmann::json& scenario, const nlohmann::json* device);

}  // namespace qox::phone_sim
