// qox-phone-sim: answers the node's adb command lines from a scenario file, keeping the phone's
// state between invocations in a state directory. See README.md in this folder.
#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dump.hpp"
#include "scenario.hpp"
#include "shell_words.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace qox::phone_sim {
namespace {

const char* const kLauncherPackage = "com.android.launcher";
const char* const kDefaultAdbKeyboard = "com.android.adbkeyboard/.AdbIME";

struct Output {
  std::string out;
  std::string err;
  int code = 0;
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_bytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string join(const std::vector<std::string>& words, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) s += ' ';
    s += words[i];
  }
  return s;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Drops the last UTF-8 character.
void pop_utf8(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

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

bool parse_int(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return end && *end == '\0';
}

// The built-in grey screenshot, written once per state directory.
bool write_grey_png(const fs::path& path, int width, int height) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3, 0xC8);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(fp) == 0;
}

const char* const kLauncherNodes = R"([
 {"class":"android.widget.FrameLayout","package":"com.android.launcher","bounds":"[0,0][1080,2400]","children":[
  {"class":"android.widget.TextView","package":"com.android.launcher","text":"得物","content-desc":"得物","clickable":true,"bounds":"[60,1900][260,2150]"},
  {"class":"android.widget.TextView","package":"com.android.launcher","text":"设置","content-desc":"设置","clickable":true,"bounds":"[320,1900][520,2150]"}
 ]}])";

class Simulator {
 public:
  int main(int argc, char** argv);

 private:
  // --- scenario and state ---
  bool load_scenario(Output& o);
  void open_state();
  void save_state();
  void unlock();
  void relock();
  json& dev_state(const std::string& serial);
  const json* scenario_device(const std::string& serial) const;
  std::string device_state_text(const json& dev, bool peek_faults);
  std::string current_screen(const std::string& serial);
  const json* screen_def(const std::string& name) const;
  std::string screen_package(const std::string& name) const;
  // The current screen's dump as the device draws it; layout_dump: as the scenario writes it.
  std::string screen_dump(const std::string& serial);
  std::string layout_dump(const std::string& serial);
  fs::path device_path(const std::string& serial, const std::string& remote, bool& ok) const;
  bool crlf_for(const std::string* serial) const;

  // --- journal and faults ---
  void journal(const std::vector<std::string>& args, const std::string* serial, const std::string& command,
               const ShellLine* shell, const std::string& shell_line);
  const json* fire_fault(const std::string& command, const std::string& match_text, const std::string* serial,
                         bool is_dump, bool consume = true);

  // --- events ---
  struct Event {
    std::string on;
    std::string key;
    long x = 0, y = 0;
    std::string url;
    std::string package;
  };
  bool fire_event(const std::string& serial, const Event& ev);
  void type_text(const std::string& serial, const std::string& text);

  // --- commands ---
  Output cmd_devices(bool long_listing);
  Output cmd_shell_words(const std::string& serial, const std::vector<std::string>& w, const json* fault);
  Output cmd_pull(const std::string& serial, const std::vector<std::string>& args);
  Output cmd_uiautomator(const std::string& serial, const std::vector<std::string>& w, const json* fault);
  Output cmd_screencap(const std::string& serial, const std::vector<std::string>& w);
  Output cmd_am(const std::string& serial, const std::vector<std::string>& w);
  Output cmd_input(const std::string& serial, const std::vector<std::string>& w);
  Output cmd_ime(const std::string& serial, const std::vector<std::string>& w);
  Output cmd_settings(const std::string& serial, const std::vector<std::string>& w);

  json scenario_ = json::object();
  fs::path scenario_dir_;
  fs::path state_dir_;
  json state_ = json::object();
  int lock_fd_ = -1;
};

bool Simulator::load_scenario(Output& o) {
  const char* path = std::getenv("QOX_PHONE_SIM_SCENARIO");
  fs::path scenario_path;
  if (path && *path) {
    scenario_path = fs::absolute(path);
    auto bytes = read_bytes(scenario_path);
    if (!bytes) {
      o.err = "qox-phone-sim: cannot read scenario " + scenario_path.string();
      o.code = 1;
      return false;
    }
    try {
      scenario_ = json::parse(*bytes);
    } catch (const std::exception& e) {
      o.err = "qox-phone-sim: scenario " + scenario_path.string() + " is not valid JSON: " + e.what();
      o.code = 1;
      return false;
    }
    scenario_dir_ = scenario_path.parent_path();
    try {
      const std::vector<std::string> variants =
          active_variants(scenario_, env_or("QOX_PHONE_SIM_VARIANT", ""));
      scenario_ = apply_variants(std::move(scenario_), variants);
    } catch (const std::exception& e) {
      o.err = "qox-phone-sim: scenario " + scenario_path.string() + ": " + e.what();
      o.code = 1;
      return false;
    }
  }
  std::string state = env_or("QOX_PHONE_SIM_STATE", "");
  if (state.empty()) {
    std::size_t h = std::hash<std::string>{}(scenario_path.string());
    std::ostringstream name;
    name << "qox-phone-sim-" << getuid() << "-" << std::hex << h;
    state_dir_ = fs::path(env_or("TMPDIR", "/tmp")) / name.str();
  } else {
    state_dir_ = fs::absolute(state);
  }
  return true;
}

void Simulator::open_state() {
  std::error_code ec;
  fs::create_directories(state_dir_, ec);
  lock_fd_ = ::open((state_dir_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  relock();
}

void Simulator::relock() {
  if (lock_fd_ >= 0) {
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  state_ = json::object();
  if (auto bytes = read_bytes(state_dir_ / "state.json")) {
    try {
      state_ = json::parse(*bytes);
    } catch (const std::exception&) {
      state_ = json::object();
    }
  }
}

void Simulator::save_state() {
  fs::path tmp = state_dir_ / "state.json.tmp";
  if (write_bytes(tmp, state_.dump())) {
    std::error_code ec;
    fs::rename(tmp, state_dir_ / "state.json", ec);
  }
}

void Simulator::unlock() {
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_UN);
}

const json* Simulator::scenario_device(const std::string& serial) const {
  auto it = scenario_.find("devices");
  if (it == scenario_.end() || !it->is_array()) return nullptr;
  for (const auto& d : *it) {
    if (d.value("serial", "") == serial) return &d;
  }
  return nullptr;
}

json& Simulator::dev_state(const std::string& serial) {
  json& devices = state_["devices"];
  if (!devices.is_object()) devices = json::object();
  if (!devices.contains(serial)) {
    const json* sd = scenario_device(serial);
    json d = json::object();
    d["screen"] = sd && sd->contains("screen") ? sd->value("screen", "launcher")
                                               : scenario_.value("initial_screen", "launcher");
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

std::string Simulator::current_screen(const std::string& serial) {
  const json& s = dev_state(serial)["screen"];
  return s.is_string() ? s.get<std::string>() : "launcher";
}

const json* Simulator::screen_def(const std::string& name) const {
  auto it = scenario_.find("screens");
  if (it == scenario_.end() || !it->is_object()) return nullptr;
  auto s = it->find(name);
  return s == it->end() ? nullptr : &*s;
}

std::string Simulator::screen_package(const std::string& name) const {
  const json* def = screen_def(name);
  if (def && def->contains("package")) return def->value("package", "");
  if (name == "launcher") return kLauncherPackage;
  return scenario_.value("app_package", "com.shizhuang.duapp");
}

std::string Simulator::screen_dump(const std::string& serial) {
  const auto [fx, fy] = layout_scale(scenario_, scenario_device(serial));
  const std::string xml = layout_dump(serial);
  return fx == 1.0 && fy == 1.0 ? xml : scale_bounds(xml, fx, fy);
}

std::string Simulator::layout_dump(const std::string& serial) {
  const std::string name = current_screen(serial);
  const std::string typed = dev_state(serial).value("typed_text", "");
  const json* def = screen_def(name);
  const std::string package = screen_package(name);
  if (!def) {
    if (name == "launcher") return dump_from_nodes(json::parse(kLauncherNodes), package, typed);
    return dump_from_nodes(json::array(), package, typed);
  }
  if (def->contains("nodes")) return dump_from_nodes((*def)["nodes"], package, typed);
  if (def->contains("xml")) return substitute_typed_text(def->value("xml", ""), typed);
  if (def->contains("dump")) {
    fs::path file = scenario_dir_ / def->value("dump", "");
    auto bytes = read_bytes(file);
    if (!bytes) throw std::runtime_error("scenario dump file missing: " + file.string());
    return substitute_typed_text(*bytes, typed);
  }
  return dump_from_nodes(json::array(), package, typed);
}

fs::path Simulator::device_path(const std::string& serial, const std::string& remote, bool& ok) const {
  fs::path p = fs::path("/") / remote;  // relative paths start at the shell's working folder, "/"
  p = p.lexically_normal();
  ok = p.is_absolute();
  for (const auto& part : p) {
    if (part == "..") ok = false;
  }
  return state_dir_ / "devices" / serial / "fs" / p.relative_path();
}

bool Simulator::crlf_for(const std::string* serial) const {
  if (serial) {
    if (const json* d = scenario_device(*serial); d && d->contains("crlf")) return d->value("crlf", false);
  }
  return scenario_.value("crlf", false);
}

void Simulator::journal(const std::vector<std::string>& args, const std::string* serial,
                        const std::string& command, const ShellLine* shell, const std::string& shell_line) {
  long seq = state_.value("seq", 0L) + 1;
  state_["seq"] = seq;
  ojson line = ojson::object();
  line["seq"] = seq;
  line["argv"] = args;
  if (serial) line["serial"] = *serial;
  line["command"] = command;
  if (serial) line["screen"] = current_screen(*serial);
  if (shell) {
    line["shell_line"] = shell_line;
    line["words"] = shell->commands.front();
    line["unquoted_meta"] = shell->unquoted_meta;
    if (shell->commands.size() > 1) {
      line["segments"] = shell->commands;
      line["operators"] = shell->operators;
    }
  }
  std::ofstream out(state_dir_ / "journal.jsonl", std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, ojson::error_handler_t::replace) << '\n';
}

const json* Simulator::fire_fault(const std::string& command, const std::string& match_text,
                                  const std::string* serial, bool is_dump, bool consume) {
  auto it = scenario_.find("faults");
  if (it == scenario_.end() || !it->is_array()) return nullptr;
  json& counters = state_["fault_counters"];
  if (!counters.is_object()) counters = json::object();
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& f = (*it)[i];
    const std::string want = f.value("command", "*");
    const bool is_shell = command != "devices" && command != "pull" && command != "other";
    if (!(want == "*" || want == command || (want == "shell" && is_shell))) continue;
    if (f.contains("match") && match_text.find(f.value("match", "")) == std::string::npos) continue;
    if (f.contains("serial") && (!serial || f.value("serial", "") != *serial)) continue;
    if (f.contains("screen") && (!serial || f.value("screen", "") != current_screen(*serial))) continue;
    const std::string kind = f.value("kind", "fail");
    const bool dump_kind = kind == "no_dump" || kind == "malformed_dump" || kind == "invalid_utf8_dump";
    if (dump_kind && !is_dump) continue;
    json& c = counters[std::to_string(i)];
    if (!c.is_object()) c = json::object();
    long seen = c.value("seen", 0L);
    long fired = c.value("fired", 0L);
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

std::string Simulator::device_state_text(const json& dev, bool peek_faults) {
  const std::string serial = dev.value("serial", "");
  if (peek_faults) {
    if (const json* f = fire_fault("devices", "devices", &serial, false, false)) {
      std::string kind = f->value("kind", "");
      if (kind == "offline" || kind == "unauthorized") return kind;
    }
  }
  return dev.value("state", "device");
}

std::string sanitize_model(const std::string& model) {
  std::string out = model;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

Output Simulator::cmd_devices(bool long_listing) {
  Output o;
  o.out = "List of devices attached\n";
  auto it = scenario_.find("devices");
  if (it != scenario_.end() && it->is_array()) {
    int position = 0;
    for (const auto& d : *it) {
      ++position;
      const std::string serial = d.value("serial", "");
      const std::string st = device_state_text(d, true);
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
      line += " transport_id:" + std::to_string(d.value("transport_id", position));
      o.out += line + "\n";
    }
  }
  o.out += "\n";
  return o;
}

bool Simulator::fire_event(const std::string& serial, const Event& ev) {
  auto it = scenario_.find("transitions");
  if (it == scenario_.end() || !it->is_array()) return false;
  json& ds = dev_state(serial);
  const std::string screen = current_screen(serial);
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
          const auto [fx, fy] = layout_scale(scenario_, scenario_device(serial));
          const auto edge = [&](std::size_t i, double f) { return std::lround(r[i].get<double>() * f); };
          inside = ev.x >= edge(0, fx) && ev.x <= edge(2, fx) && ev.y >= edge(1, fy) && ev.y <= edge(3, fy);
        }
      } else {
        if (!nodes) {
          try {
            nodes = read_dump_nodes(screen_dump(serial));
          } catch (const std::exception&) {
            nodes.emplace();
          }
        }
        const std::string rid = target.value("resource_id", "");
        const std::string text = target.value("text", "");
        for (const auto& n : *nodes) {
          if (!n.has_bounds) continue;
          bool matches = false;
          if (!rid.empty()) {
            matches = n.resource_id.size() >= rid.size() &&
                      n.resource_id.compare(n.resource_id.size() - rid.size(), rid.size(), rid) == 0;
          } else if (!text.empty()) {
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
    long hits = ds["hits"].value(idx, 0L) + 1;
    ds["hits"][idx] = hits;
    long fires = ds["fires"].value(idx, 0L);
    if (t.contains("min_hits") && hits < t.value("min_hits", 0L)) continue;
    if (t.contains("max_fires") && fires >= t.value("max_fires", 0L)) continue;
    if (t.contains("typed_text") && ds.value("typed_text", "") != t.value("typed_text", "")) continue;
    ds["fires"][idx] = fires + 1;
    if (t.contains("to")) ds["screen"] = t.value("to", screen);
    if (t.value("clear_text", false)) {
      ds["typed_text"] = "";
      ds["selected_all"] = false;
    }
    return true;
  }
  return false;
}

void Simulator::type_text(const std::string& serial, const std::string& text) {
  json& ds = dev_state(serial);
  const json* def = screen_def(current_screen(serial));
  if (!def || !def->value("accepts_text", false)) return;
  std::string typed = ds.value("selected_all", false) ? "" : ds.value("typed_text", "");
  typed += text;
  ds["typed_text"] = typed;
  ds["selected_all"] = false;
}

Output Simulator::cmd_input(const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  const std::string sub = w.size() > 1 ? w[1] : "";
  json& ds = dev_state(serial);
  if (sub == "tap") {
    long x = 0, y = 0;
    if (w.size() != 4 || !parse_int(w[2], x) || !parse_int(w[3], y)) {
      o.err = "Error: Invalid arguments for command: tap";
      o.code = 1;
      return o;
    }
    Event ev;
    ev.on = "tap";
    ev.x = x;
    ev.y = y;
    fire_event(serial, ev);
  } else if (sub == "swipe") {
    long v = 0;
    bool ok = w.size() == 6 || w.size() == 7;
    for (std::size_t i = 2; ok && i < w.size(); ++i) ok = parse_int(w[i], v);
    if (!ok) {
      o.err = "Error: Invalid arguments for command: swipe";
      o.code = 1;
    }
  } else if (sub == "keyevent") {
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::string key = key_name(w[i]);
      if (key == "DEL") {
        if (ds.value("selected_all", false)) {
          ds["typed_text"] = "";
          ds["selected_all"] = false;
        } else {
          std::string t = ds.value("typed_text", "");
          pop_utf8(t);
          ds["typed_text"] = t;
        }
      }
      Event ev;
      ev.on = "key";
      ev.key = key;
      fire_event(serial, ev);
    }
  } else if (sub == "keycombination") {
    bool ctrl = false, a = false;
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::string key = key_name(w[i]);
      ctrl = ctrl || key == "CTRL_LEFT" || key == "CTRL_RIGHT";
      a = a || key == "A";
    }
    if (ctrl && a) ds["selected_all"] = true;
  } else if (sub == "text") {
    type_text(serial, join(w, 2));
  } else {
    o.err = "Error: Unknown command: " + sub;
    o.code = 1;
  }
  return o;
}

Output Simulator::cmd_am(const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  const std::string sub = w.size() > 1 ? w[1] : "";
  if (sub == "force-stop") {
    const std::string pkg = w.size() > 2 ? w[2] : "";
    Event ev;
    ev.on = "force_stop";
    ev.package = pkg;
    bool moved = fire_event(serial, ev);
    if (!moved && screen_package(current_screen(serial)) == pkg) {
      dev_state(serial)["screen"] = "launcher";
      moved = true;
    }
    if (moved) {
      dev_state(serial)["typed_text"] = "";
      dev_state(serial)["selected_all"] = false;
    }
    return o;
  }
  std::string action, data, extra_key, extra_value;
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i] == "-a" && i + 1 < w.size()) {
      action = w[++i];
    } else if (w[i] == "-d" && i + 1 < w.size()) {
      data = w[++i];
    } else if (w[i] == "--es" && i + 2 < w.size()) {
      extra_key = w[i + 1];
      extra_value = w[i + 2];
      i += 2;
    }
  }
  if (sub == "start") {
    o.out = "Starting: Intent { act=" + action + (data.empty() ? "" : " dat=" + data) + " }";
    if (action == "android.intent.action.VIEW" && !data.empty()) {
      Event ev;
      ev.on = "deeplink";
      ev.url = data;
      fire_event(serial, ev);
    }
    return o;
  }
  if (sub == "broadcast") {
    o.out = "Broadcasting: Intent { act=" + action + " flg=0x400000" +
            (extra_key.empty() ? std::string() : " (has extras)") + " }\nBroadcast completed: result=0";
    const json& selected = dev_state(serial)["selected_ime"];
    const std::string keyboard = scenario_.value("adb_keyboard_ime", kDefaultAdbKeyboard);
    const bool keyboard_on = selected.is_string() && selected.get<std::string>() == keyboard;
    if (keyboard_on && extra_key == "msg") {
      if (action == "ADB_INPUT_B64") {
        if (auto text = base64_decode(extra_value)) type_text(serial, *text);
      } else if (action == "ADB_INPUT_TEXT") {
        type_text(serial, extra_value);
      }
    }
    return o;
  }
  o.err = "Error: unknown command '" + sub + "'";
  o.code = 255;
  return o;
}

Output Simulator::cmd_ime(const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  const std::string sub = w.size() > 1 ? w[1] : "";
  const std::string id = w.size() > 2 ? w[2] : "";
  json& ds = dev_state(serial);
  std::vector<std::string> enabled;
  if (ds["enabled_imes"].is_string()) {
    std::string all = ds["enabled_imes"].get<std::string>();
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t colon = all.find(':', start);
      std::string piece = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!piece.empty()) enabled.push_back(piece);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  auto is_enabled = [&](const std::string& ime) {
    for (const auto& e : enabled) {
      if (e == ime || e.rfind(ime + ";", 0) == 0) return true;
    }
    return false;
  };
  auto installed = [&](const std::string& ime) {
    const std::string pkg = ime.substr(0, ime.find('/'));
    const json* sd = scenario_device(serial);
    if (!sd || !sd->contains("packages")) return false;
    for (const auto& p : (*sd)["packages"]) {
      if (p == pkg) return true;
    }
    return false;
  };
  if (sub == "enable") {
    if (!installed(id) || id.find('/') == std::string::npos) {
      o.err = "Unknown input method " + id + " cannot be enabled for user #0";
      o.code = 1;
      return o;
    }
    if (is_enabled(id)) {
      o.out = "Input method " + id + ": already enabled for user #0";
    } else {
      enabled.push_back(id);
      std::string joined;
      for (std::size_t i = 0; i < enabled.size(); ++i) joined += (i ? ":" : "") + enabled[i];
      ds["enabled_imes"] = joined;
      o.out = "Input method " + id + ": now enabled for user #0";
    }
  } else if (sub == "set") {
    if (!is_enabled(id)) {
      o.err = "Unknown input method " + id + " cannot be selected for user #0";
      o.code = 1;
      return o;
    }
    ds["selected_ime"] = id;
    o.out = "Input method " + id + " selected for user #0";
  } else if (sub == "list") {
    for (const auto& e : enabled) o.out += e.substr(0, e.find(';')) + "\n";
  } else {
    o.err = "Unknown command: " + sub;
    o.code = 1;
  }
  return o;
}

Output Simulator::cmd_settings(const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  json& ds = dev_state(serial);
  const std::string sub = w.size() > 1 ? w[1] : "";
  const std::string ns = w.size() > 2 ? w[2] : "";
  const std::string key = w.size() > 3 ? w[3] : "";
  auto slot = [&]() -> json& {
    if (ns == "secure" && key == "enabled_input_methods") return ds["enabled_imes"];
    if (ns == "secure" && key == "default_input_method") return ds["selected_ime"];
    json& settings = ds["settings"];
    if (!settings.is_object()) settings = json::object();
    if (!settings.contains(ns + "/" + key)) {
      const json* sd = scenario_device(serial);
      settings[ns + "/" + key] = sd && sd->contains("settings") && (*sd)["settings"].contains(ns) &&
                                         (*sd)["settings"][ns].contains(key)
                                     ? (*sd)["settings"][ns][key]
                                     : json();
    }
    return settings[ns + "/" + key];
  };
  if (sub == "get" && w.size() == 4) {
    const json& v = slot();
    o.out = v.is_string() ? v.get<std::string>() : "null";
  } else if (sub == "put" && w.size() >= 5) {
    slot() = w[4];
  } else {
    o.err = "Invalid arguments";
    o.code = 1;
  }
  return o;
}

Output Simulator::cmd_uiautomator(const std::string& serial, const std::vector<std::string>& w,
                                  const json* fault) {
  Output o;
  if (w.size() < 2 || w[1] != "dump") {
    o.err = "Unknown command: " + (w.size() > 1 ? w[1] : std::string());
    o.code = 1;
    return o;
  }
  std::string remote = "/sdcard/window_dump.xml";
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i] != "--compressed") remote = w[i];
  }
  const std::string kind = fault ? fault->value("kind", "") : "";
  if (kind == "no_dump") {
    o.out = fault->value("stdout", "ERROR: could not get idle state.");
    return o;
  }
  bool ok = false;
  fs::path local = device_path(serial, remote, ok);
  if (!ok) {
    o.err = "ERROR: could not write to " + remote;
    o.code = 1;
    return o;
  }
  std::string xml = screen_dump(serial);
  if (kind == "malformed_dump") {
    xml = fault->contains("content") ? fault->value("content", "") : xml.substr(0, xml.size() / 2);
  } else if (kind == "invalid_utf8_dump") {
    std::size_t pos = xml.find("text=\"");
    pos = pos == std::string::npos ? xml.size() / 2 : pos + 6;
    xml.insert(pos, "\xFF");
  }
  if (!write_bytes(local, xml)) {
    o.err = "ERROR: could not write to " + remote;
    o.code = 1;
    return o;
  }
  o.out = "UI hierchary dumped to: " + remote;
  // The app goes on drawing after it was dumped: a price that arrives late, a list that shifts.
  Event ev;
  ev.on = "dump";
  fire_event(serial, ev);
  return o;
}

Output Simulator::cmd_screencap(const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  std::string remote;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] != "-p") remote = w[i];
  }
  bool ok = false;
  fs::path local = device_path(serial, remote, ok);
  if (remote.empty() || !ok) {
    o.err = "Error: unable to open output file";
    o.code = 1;
    return o;
  }
  const json* def = screen_def(current_screen(serial));
  std::string source;
  if (def && def->contains("screenshot"))
    source = def->value("screenshot", "");
  else
    source = scenario_.value("default_screenshot", "");
  std::optional<std::string> png;
  if (!source.empty()) png = read_bytes(scenario_dir_ / source);
  if (!png) {
    fs::path grey = state_dir_ / "default_screen.png";
    if (!fs::exists(grey)) write_grey_png(grey, 1080, 2400);
    png = read_bytes(grey);
  }
  if (!png || !write_bytes(local, *png)) {
    o.err = "Error: unable to open output file";
    o.code = 1;
  }
  return o;
}

Output Simulator::cmd_shell_words(const std::string& serial, const std::vector<std::string>& w,
                                  const json* fault) {
  Output o;
  if (w.empty()) return o;
  const std::string& name = w[0];
  const json* sd = scenario_device(serial);
  json& ds = dev_state(serial);
  if (name == "echo") {
    o.out = join(w, 1);
  } else if (name == "getprop") {
    json props = sd && sd->contains("props") ? (*sd)["props"] : json::object();
    if (w.size() > 1) {
      o.out = props.contains(w[1]) && props[w[1]].is_string() ? props[w[1]].get<std::string>() : "";
    } else {
      for (auto it = props.begin(); it != props.end(); ++it) {  // json objects iterate sorted
        o.out += "[" + it.key() + "]: [" +
                 (it.value().is_string() ? it.value().get<std::string>() : it.value().dump()) + "]\n";
      }
    }
  } else if (name == "pm") {
    if (w.size() >= 3 && w[1] == "list" && w[2] == "packages") {
      std::string filter;
      for (std::size_t i = 3; i < w.size(); ++i) {
        if (w[i][0] != '-') filter = w[i];
      }
      if (sd && sd->contains("packages")) {
        for (const auto& p : (*sd)["packages"]) {
          const std::string pkg = p.get<std::string>();
          if (filter.empty() || pkg.find(filter) != std::string::npos) o.out += "package:" + pkg + "\n";
        }
      }
    } else {
      o.err = "Error: unknown command";
      o.code = 1;
    }
  } else if (name == "settings") {
    o = cmd_settings(serial, w);
  } else if (name == "ime") {
    o = cmd_ime(serial, w);
  } else if (name == "wm") {
    if (w.size() >= 2 && w[1] == "size") {
      if (sd && sd->contains("wm_size_output") && (*sd)["wm_size_output"].is_string()) {
        o.out = (*sd)["wm_size_output"].get<std::string>();
      } else {
        json display = sd && sd->contains("display") ? (*sd)["display"] : json::object();
        o.out = "Physical size: " + std::to_string(display.value("width", 1080)) + "x" +
                std::to_string(display.value("height", 2400));
        if (display.contains("override") && display["override"].is_array() &&
            display["override"].size() == 2) {
          o.out += "\nOverride size: " + std::to_string(display["override"][0].get<long>()) + "x" +
                   std::to_string(display["override"][1].get<long>());
        }
      }
    } else {
      o.err = "Error: unknown command";
      o.code = 1;
    }
  } else if (name == "input") {
    o = cmd_input(serial, w);
  } else if (name == "am") {
    o = cmd_am(serial, w);
  } else if (name == "monkey") {
    std::string pkg;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "-p") pkg = w[i + 1];
    }
    for (std::size_t i = 1; i < w.size(); ++i) o.out += "  bash arg: " + w[i] + "\n";
    bool installed = false;
    if (sd && sd->contains("packages")) {
      for (const auto& p : (*sd)["packages"]) installed = installed || p == pkg;
    }
    if (!installed) {
      o.err = "** No activities found to run, monkey aborted.";
      o.code = 252;
    } else {
      ds["typed_text"] = "";
      ds["selected_all"] = false;
      Event ev;
      ev.on = "launch";
      ev.package = pkg;
      fire_event(serial, ev);
      o.out +=
          "Events injected: 1\n## Network stats: elapsed time=12ms (0ms mobile, 0ms wifi, 12ms not "
          "connected)";
    }
  } else if (name == "uiautomator") {
    o = cmd_uiautomator(serial, w, fault);
  } else if (name == "screencap") {
    o = cmd_screencap(serial, w);
  } else if (name == "rm") {
    bool force = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].size() > 1 && w[i][0] == '-') {
        force = force || w[i].find('f') != std::string::npos;
        continue;
      }
      bool ok = false;
      fs::path p = device_path(serial, w[i], ok);
      std::error_code ec;
      if (!ok || !fs::remove(p, ec)) {
        if (!force) {
          o.err += "rm: " + w[i] + ": No such file or directory\n";
          o.code = 1;
        }
      }
    }
  } else if (name == "ls" || name == "cat") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].size() > 1 && w[i][0] == '-') continue;
      bool ok = false;
      fs::path p = device_path(serial, w[i], ok);
      std::error_code ec;
      if (ok && fs::exists(p, ec)) {
        if (name == "ls") {
          o.out += w[i] + "\n";
        } else if (auto bytes = read_bytes(p)) {
          o.out += *bytes;
        }
      } else {
        o.err += name + ": " + w[i] + ": No such file or directory\n";
        o.code = 1;
      }
    }
  } else if (name == "dumpsys") {
    if (w.size() >= 3 && w[1] == "activity" && w[2] == "activities") {
      const std::string screen = current_screen(serial);
      const json* def = screen_def(screen);
      std::string activity = def && def->contains("activity") ? def->value("activity", "")
                                                              : screen_package(screen) + "/.MainActivity";
      std::string record = "ActivityRecord{5d1c2a1 u0 " + activity + " t123}";
      o.out =
          "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\nDisplay #0 (activities from top to "
          "bottom):\n"
          "  * Task{b2c1e0f #123 type=standard A=10234:" +
          screen_package(screen) + " U=0 visible=true mode=fullscreen}\n    mResumedActivity: " + record +
          "\n  ResumedActivity: " + record + "\n";
    } else {
      o.out = "";
    }
  } else {
    o.err = "/system/bin/sh: " + name + ": inaccessible or not found";
    o.code = 127;
  }
  return o;
}

Output Simulator::cmd_pull(const std::string& serial, const std::vector<std::string>& args) {
  Output o;
  if (args.empty()) {
    o.err = "adb: pull requires an argument";
    o.code = 1;
    return o;
  }
  const std::string remote = args[0];
  fs::path local = args.size() > 1 ? fs::path(args[1]) : fs::path(".");
  bool ok = false;
  fs::path src = device_path(serial, remote, ok);
  std::optional<std::string> bytes;
  std::error_code ec;
  if (ok && fs::is_regular_file(src, ec)) bytes = read_bytes(src);
  if (!bytes) {
    o.err = "adb: error: failed to stat remote object '" + remote + "': No such file or directory";
    o.code = 1;
    return o;
  }
  if (fs::is_directory(local, ec)) local /= fs::path(remote).filename();
  if (!write_bytes(local, *bytes)) {
    o.err = "adb: error: cannot create '" + local.string() + "': No such file or directory";
    o.code = 1;
    return o;
  }
  char tail[160];
  std::snprintf(tail, sizeof tail, ": 1 file pulled, 0 skipped. 48.2 MB/s (%zu bytes in 0.001s)",
                bytes->size());
  o.out = remote + tail;
  return o;
}

void emit(const std::string& text, FILE* stream, bool crlf) {
  if (text.empty()) return;
  std::string data;
  if (crlf) {
    data.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n')
        data += "\r\n";
      else
        data.push_back(c);
    }
  }
  const std::string& bytes = crlf ? data : text;
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

int Simulator::main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Output o;
  if (!load_scenario(o)) {
    emit(o.err + "\n", stderr, false);
    return o.code;
  }

  // Global options.
  std::optional<std::string> serial_opt;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-s" && i + 1 < args.size()) {
      serial_opt = args[++i];
    } else if ((args[i] == "-t" || args[i] == "-H" || args[i] == "-P" || args[i] == "-L") &&
               i + 1 < args.size()) {
      ++i;
    } else if (args[i] == "-d" || args[i] == "-e" || args[i] == "-a") {
    } else {
      break;
    }
  }
  const std::string command = i < args.size() ? args[i] : "";
  std::vector<std::string> rest(args.begin() + static_cast<long>(std::min(i + 1, args.size())), args.end());

  if (command.empty() || command == "version" || command == "--version") {
    std::printf("Android Debug Bridge version 1.0.41\nVersion 35.0.2-qox-phone-sim\nInstalled as %s\n",
                argv[0]);
    return command.empty() ? 1 : 0;
  }

  open_state();
  std::string daemon_lines;
  if (scenario_.value("daemon_start", false) && !state_.value("daemon_started", false)) {
    daemon_lines = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
  }
  if (command != "kill-server") state_["daemon_started"] = true;

  // Which device?
  std::optional<std::string> serial;
  std::string select_error;
  const bool needs_device = command != "devices" && command != "start-server" && command != "kill-server";
  if (needs_device) {
    if (!serial_opt) {
      std::string env = env_or("ANDROID_SERIAL", "");
      if (!env.empty()) serial_opt = env;
    }
    if (serial_opt) {
      if (scenario_device(*serial_opt))
        serial = *serial_opt;
      else
        select_error = "adb: device '" + *serial_opt + "' not found";
    } else {
      const json& devs = scenario_.contains("devices") ? scenario_["devices"] : json::array();
      if (devs.empty())
        select_error = "adb: no devices/emulators found";
      else if (devs.size() > 1)
        select_error = "adb: more than one device/emulator";
      else
        serial = devs[0].value("serial", "");
    }
  }

  // Shell line re-splitting.
  std::string shell_line;
  std::optional<ShellLine> shell;
  std::string syntax_error;
  if (command == "shell") {
    std::size_t k = 0;
    while (k < rest.size() && (rest[k] == "-T" || rest[k] == "-t" || rest[k] == "-x" || rest[k] == "-n")) ++k;
    shell_line = join(rest, k);
    try {
      shell = split_shell_line(shell_line);
    } catch (const ShellSyntaxError& e) {
      syntax_error = std::string("/system/bin/sh: ") + e.what();
      shell = ShellLine{};
      shell->commands.emplace_back();
    }
  }

  std::string fault_command = command == "shell"
                                  ? (shell->commands.front().empty() ? "shell" : shell->commands.front()[0])
                              : command == "devices" || command == "pull" ? command
                                                                          : "other";
  journal(args, serial ? &*serial : nullptr, command, shell ? &*shell : nullptr, shell_line);

  const std::string match_text = command == "shell" ? shell_line : join(args);
  const bool is_dump = fault_command == "uiautomator";
  const json* fault = nullptr;
  if (command != "devices") {
    fault = fire_fault(fault_command, match_text, serial ? &*serial : nullptr, is_dump);
    if (fault && fault->value("kind", "") == "hang") {
      save_state();
      unlock();
      std::this_thread::sleep_for(std::chrono::duration<double>(fault->value("seconds", 3600.0)));
      relock();
      fault = nullptr;
    }
  }

  const bool crlf = crlf_for(serial ? &*serial : nullptr);
  long flood = 0;
  if (command == "devices") {
    o = cmd_devices(!rest.empty() && rest[0] == "-l");
  } else if (command == "start-server" || command == "kill-server") {
    if (command == "kill-server") state_["daemon_started"] = false;
  } else if (!serial) {
    o.err = select_error;
    o.code = 1;
  } else if (fault && (fault->value("kind", "") == "fail" || fault->value("kind", "") == "output")) {
    const bool fail = fault->value("kind", "") == "fail";
    o.out = fault->value("stdout", "");
    if (fault->contains("stdout_base64"))
      o.out = base64_decode(fault->value("stdout_base64", "")).value_or("");
    o.err = fault->value("stderr", fail ? "error: closed" : "");
    o.code = fault->value("exit", fail ? 1 : 0);
    flood = fault->value("flood_bytes", 0L);
  } else if (fault && (fault->value("kind", "") == "offline" || fault->value("kind", "") == "unauthorized")) {
    o.err = fault->value("kind", "") == "offline" ? "adb: device offline" : "adb: device unauthorized.";
    o.code = 1;
  } else {
    const std::string st = scenario_device(*serial)->value("state", "device");
    if (st != "device") {
      o.err = st == "unauthorized"
                  ? "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                    "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog "
                    "on your device."
                  : "adb: device " + st;
      o.code = 1;
    } else if (command == "get-state") {
      o.out = "device";
    } else if (command == "pull") {
      o = cmd_pull(*serial, rest);
    } else if (command == "shell") {
      if (!syntax_error.empty()) {
        o.err = syntax_error;
        o.code = 1;
      } else {
        try {
          for (std::size_t c = 0; c < shell->commands.size(); ++c) {
            if (c > 0) {
              const std::string& op = shell->operators[c - 1];
              if (op == "&&" && o.code != 0) continue;
              if (op == "||" && o.code == 0) continue;
            }
            Output part = cmd_shell_words(*serial, shell->commands[c], c == 0 ? fault : nullptr);
            if (!part.out.empty() && part.out.back() != '\n') part.out += '\n';
            if (!part.err.empty() && part.err.back() != '\n') part.err += '\n';
            o.out += part.out;
            o.err += part.err;
            o.code = part.code;
          }
        } catch (const std::exception& e) {
          o.err += std::string("qox-phone-sim: ") + e.what() + "\n";
          o.code = 1;
        }
      }
    } else {
      o.err = "adb: unknown command " + command;
      o.code = 1;
    }
  }
  save_state();
  unlock();

  if (!o.out.empty() && o.out.back() != '\n') o.out += '\n';
  if (!o.err.empty() && o.err.back() != '\n') o.err += '\n';
  emit(daemon_lines, stderr, false);
  emit(o.out, stdout, crlf);
  if (flood > 0) {
    std::string chunk(65536, 'x');
    for (std::size_t k = 99; k < chunk.size(); k += 100) chunk[k] = '\n';
    long left = flood;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
      if (std::fwrite(chunk.data(), 1, n, stdout) != n) break;
      left -= static_cast<long>(n);
    }
  }
  emit(o.err, stderr, false);
  std::fflush(stdout);
  std::fflush(stderr);
  return o.code;
}

}  // namespace
}  // namespace qox::phone_sim

int main(int argc, char** argv) {
  try {
    qox::phone_sim::Simulator sim;
    return sim.main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qox-phone-sim: %s\n", e.what());
    return 1;
  }
}
