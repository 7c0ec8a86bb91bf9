#pragma once
// The simulated phone with the target app (tests/fixtures/phone_sim/dewu/phone.json), copied into
// a test's temporary folder with its file names made absolute, optionally changed by the test, and
// read back through the simulator's journal.
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox::testing {

inline constexpr const char* kDewuSerial = "SIM8DEWU01";

// The snapshot of the simulated product as its normal pages show it (JSON form, without "raw").
inline const nlohmann::json kDewuTrueSnapshot = nlohmann::json::parse(R"({
  "title": "Dior迪奥 真我香水 女士浓香水 EDP 清新花香", "spu_id": null, "article_number": "C099600459",
  "brand": null, "price": 30900, "market_price": 42900, "sold_count": 32000, "stock_status": "in_stock",
  "image_url": null, "seller": null,
  "skus": [
    {"spec": "30ml", "price": 30900, "sku_id": null, "stock_status": "in_stock", "raw_text": "30ml"},
    {"spec": "50ml", "price": 45900, "sku_id": null, "stock_status": "in_stock", "raw_text": "50ml"},
    {"spec": "100ml", "price": 69900, "sku_id": null, "stock_status": "in_stock", "raw_text": "100ml"}],
  "lowest_price": 30900})");

// The true snapshot with some members replaced ("skus" whole).
inline nlohmann::json dewu_snapshot_with(const nlohmann::json& changes) {
  nlohmann::json snapshot = kDewuTrueSnapshot;
  for (const auto& [key, value] : changes.items()) snapshot[key] = value;
  return snapshot;
}

// One quote in JSON form, its raw text being its spec.
inline nlohmann::json dewu_quote(const std::string& spec, const nlohmann::json& price,
                                 const std::string& stock) {
  return {{"spec", spec}, {"price", price}, {"sku_id", nullptr}, {"stock_status", stock}, {"raw_text", spec}};
}

class DewuScenario {
 public:
  using Json = nlohmann::json;

  // Writes the scenario (after `edit`) as <folder>/scenario.json; the phone's state goes to
  // <folder>/phone_state.
  explicit DewuScenario(const std::filesystem::path& folder, const std::function<void(Json&)>& edit = {})
      : folder_(folder) {
    const std::filesystem::path base = fixture("phone_sim/dewu/phone.json");
    Json scenario = Json::parse(support::read_file(base));
    const auto absolute = [&](Json& member) {
      member = (base.parent_path() / member.get<std::string>()).lexically_normal().string();
    };
    const auto absolute_screens = [&](Json& screens) {
      for (auto& [name, def] : screens.items()) {
        for (const char* key : {"dump", "screenshot"}) {
          if (def.contains(key)) absolute(def[key]);
        }
      }
    };
    absolute_screens(scenario["screens"]);
    for (auto& [name, variant] : scenario["variants"].items()) {
      if (variant.contains("screens")) absolute_screens(variant["screens"]);
    }
    absolute(scenario["default_screenshot"]);
    if (edit) edit(scenario);
    std::filesystem::create_directories(folder_);
    support::write_file(path(), scenario.dump(2));
  }

  std::filesystem::path path() const { return folder_ / "scenario.json"; }
  std::filesystem::path state() const { return folder_ / "phone_state"; }

  // Switches on the named variants of the scenario (its "variants": a tap the app ignores, the
  // app on another screen size, ...), as QOX_PHONE_SIM_VARIANT would.
  static std::function<void(Json&)> variant(const std::vector<std::string>& names) {
    return [names](Json& scenario) { scenario["variant"] = names; };
  }

  // Path of a dump of the dewu fixtures, for a test's edits.
  static std::string dump(const std::string& name) { return fixture("phone_sim/dewu/" + name).string(); }
  static std::string base_dump(const std::string& name) { return fixture("dewu/" + name).string(); }

  std::vector<Json> journal() const {
    std::vector<Json> lines;
    std::ifstream in(state() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  // Every command the phone's shell ran (each command of a shell line, streamed dumps included), as
  // the shell split it, words joined by blanks, in order.
  std::vector<std::string> shell_commands() const {
    std::vector<std::string> out;
    for (const Json& j : journal()) {
      const std::string command = j.value("command", "");
      if (command != "shell" && command != "exec-out") continue;
      const Json commands = j.contains("segments") ? j["segments"] : Json::array({j["words"]});
      for (const Json& words : commands) {
        std::string s;
        for (const auto& w : words) s += (s.empty() ? "" : " ") + w.get<std::string>();
        out.push_back(s);
      }
    }
    return out;
  }
  // How many UI dumps the phone took.
  std::size_t dumps() const { return commands_starting("uiautomator dump").size(); }
  // Shell commands that start with `prefix`.
  std::vector<std::string> commands_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : shell_commands()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace qox::testing
