#pragma once
// The scenario: what the phones are (devices, screens, transitions, faults; see README "Scenario
// format"), read once per invocation. A scenario keeps named variants beside its base ("variants":
// one change per case a test or a demo wants to show: a tap the app ignores, a failing screenshot,
// the app on another screen size); a run switches them on by name. Dumps are written for one
// screen size ("layout_size") and drawn at the device's size.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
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

// The scenario an invocation plays, its variants switched on, with the folder its relative file
// names are resolved against. Without a scenario file it is empty: no devices attached.
class Scenario {
 public:
  // Reads the file QOX_PHONE_SIM_SCENARIO names, when it is set, and switches on its variants and
  // those QOX_PHONE_SIM_VARIANT names. Returns the message to print when the file cannot be read,
  // is not JSON or names an unknown variant.
  std::optional<std::string> load_from_environment();

  // The scenario's JSON with the variants applied.
  const nlohmann::json& data() const { return data_; }
  // The scenario file's absolute path; empty without one.
  const std::filesystem::path& path() const { return path_; }
  // A file the scenario names (a dump, a screenshot), relative to the scenario's folder.
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  // The device with this serial in "devices", or null.
  const nlohmann::json* device(const std::string& serial) const;
  // The screen with this name in "screens", or null.
  const nlohmann::json* screen(const std::string& name) const;
  // The package a screen belongs to: its own "package", else the launcher's for "launcher", else
  // the scenario's "app_package".
  std::string screen_package(const std::string& name) const;
  // Whether standard output lines end in CRLF: the device's "crlf", else the scenario's.
  bool crlf_for(const std::string* serial) const;
  // The screen's dump as the scenario writes it (at the layout size), "{{typed_text}}" filled in;
  // "launcher" without a definition is a small built-in launcher. Throws std::runtime_error when
  // the dump file it names is missing.
  std::string layout_dump(const std::string& name, const std::string& typed_text) const;

 private:
  nlohmann::json data_ = nlohmann::json::object();
  std::filesystem::path path_;
  std::filesystem::path dir_;
};

}  // namespace qox::phone_sim
