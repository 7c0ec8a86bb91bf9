/*
 * Answers one phone shell command, already split into words, with output text, error text and an
 * exit code. run_shell_command picks a branch or a helper by the first word, and the helpers read
 * their subcommand from the second. What must outlast one command, such as typed text, the
 * selection flag and the input methods, sits in the JSON object that device_state returns for the
 * serial, so one command sees what an earlier one left there. Taps, keys, launches and the like go
 * to fire_event as an Event, and its result tells cmd_am whether the screen moved. Captures settle
 * the clock first, then read the screen, then write the file.
 */
#include "shell_commands.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "events.hpp"
#include "util.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace qox::phone_sim {
namespace {

// Used by the broadcast branch of cmd_am when the scenario data has no adb_keyboard_ime. It is
// compared as a whole string with selected_ime, so package and class must both match.
const char* const kDefaultAdbKeyboard = "com.android.adbkeyboard/.AdbIME";

// Drops the last UTF-8 character.
void pop_utf8(std::string& s) {
  // Without this return, size() - 1 below would wrap around on an empty string.
  if (s.empty()) return;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. For the bytes 61 C3 A9, i goes
  // from 2 to 1 and erase(1) leaves 61.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

// Accepts a decimal number only if strtol consumes the whole string, so "12px" fails. Leading
// white space and a sign pass, and a value out of range comes back as LONG_MIN or LONG_MAX and
// still counts as parsed. An empty string leaves out untouched, while other failures may have
// written to it.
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
  // libpng reports errors by jumping back to this setjmp, which then returns nonzero, so failed
  // creation and later write errors share one cleanup. The null tests must come first, because
  // png_jmpbuf needs a valid png.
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
  // One row of three bytes per pixel, 3240 bytes for a width of 1080, is written again for each
  // line of the picture.
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3, 0xC8);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed write.
  return std::fclose(fp) == 0;
}

// Checks the arguments of tap and swipe in full before it fires an event, so a bad call changes
// nothing. Key presses and typed text also edit typed_text and selected_all in the device state.
Output cmd_input(Simulation& sim, const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  const std::string sub = w.size() > 1 ? w[1] : "";
  json& ds = sim.device_state(serial);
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
    fire_event(sim, serial, ev);
  } else if (sub == "swipe") {
    long v = 0;
    bool ok = w.size() == 6 || w.size() == 7;
    // This pass only validates, and v is thrown away. It covers the four coordinates and the
    // optional seventh word alike.
    for (std::size_t i = 2; ok && i < w.size(); ++i) ok = parse_int(w[i], v);
    if (!ok) {
      o.err = "Error: Invalid arguments for command: swipe";
      o.code = 1;
    } else {
      // Words 2 to 5 are x1 y1 x2 y2, and only the heights decide the direction. For "input swipe
      // 500 1500 500 400", y2 = 400 is less than y1 = 1500, which gives "up".
      long y1 = 0, y2 = 0;
      parse_int(w[3], y1);
      parse_int(w[5], y2);
      Event ev;
      ev.on = "swipe";
      ev.key = y2 < y1 ? "up" : "down";
      fire_event(sim, serial, ev);
    }
  } else if (sub == "keyevent") {
    // Several keys in one call act in turn, each with its own event. DEL edits the text before its
    // event fires.
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::string key = key_name(w[i]);
      if (key == "DEL") {
        // After Ctrl+A one DEL clears the whole text and drops the selection; otherwise it removes
        // a single character.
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
      fire_event(sim, serial, ev);
    }
  } else if (sub == "keycombination") {
    // Only the presence of both keys counts, not their order. The flag waits in the device state
    // until a later DEL uses it, and no event is fired.
    bool ctrl = false, a = false;
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::string key = key_name(w[i]);
      ctrl = ctrl || key == "CTRL_LEFT" || key == "CTRL_RIGHT";
      a = a || key == "A";
    }
    if (ctrl && a) ds["selected_all"] = true;
  } else if (sub == "text") {
    type_text(sim, serial, join(w, 2));
  } else {
    o.err = "Error: Unknown command: " + sub;
    o.code = 1;
  }
  return o;
}

// Handles force-stop, start and broadcast. Force-stop returns before the intent options are
// parsed, since its third word is a package name.
Output cmd_am(Simulation& sim, const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  const std::string sub = w.size() > 1 ? w[1] : "";
  if (sub == "force-stop") {
    const std::string pkg = w.size() > 2 ? w[2] : "";
    Event ev;
    ev.on = "force_stop";
    ev.package = pkg;
    bool moved = fire_event(sim, serial, ev);
    // If no event moved the screen, stopping the package that owns the current screen still leads
    // to the launcher, at once because appear is 0. Stopping a package in the background changes
    // neither screen nor text.
    if (!moved && sim.scenario().screen_package(sim.current_screen(serial)) == pkg) {
      sim.move_to(serial, "launcher", 0.0);
      moved = true;
    }
    if (moved) {
      sim.device_state(serial)["typed_text"] = "";
      sim.device_state(serial)["selected_all"] = false;
    }
    return o;
  }
  std::string action, data, extra_key, extra_value;
  // An option is taken only if its values are present, so the index never runs past the end. Words
  // not recognised are skipped, and a repeated option overwrites the earlier one, so just the last
  // --es pair is kept.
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
    const bool wait = std::find(w.begin(), w.end(), "-W") != w.end();
    o.out = "Starting: Intent { act=" + action + (data.empty() ? "" : " dat=" + data) + " }";
    bool moved = false;
    // Only a VIEW intent with data can move the screen here. Other starts print the same
    // "Starting" line and fire nothing.
    if (action == "android.intent.action.VIEW" && !data.empty()) {
      Event ev;
      ev.on = "deeplink";
      ev.url = data;
      moved = fire_event(sim, serial, ev);
    }
    // The stored appear may belong to an earlier change, so it is used only if this start moved
    // the screen and a clock exists. Otherwise the wait is 0.
    if (wait) {
      // -W returns once the activity has drawn its first frame: a third of the screen change.
      const double appear = moved && sim.time() ? sim.device_state(serial).value("appear", 0.0) : 0.0;
      // With appear = 0.9 this spends 0.3, and the report below gives TotalTime 300 and WaitTime
      // 305. It is the same third during which shown_screen still returns the earlier screen.
      if (sim.time()) sim.time()->spend(appear / 3.0);
      const std::string activity =
          sim.scenario().screen_package(sim.current_screen(serial)) + "/.MainActivity";
      const long ms = std::lround(appear / 3.0 * 1000.0);
      o.out += "\nStatus: ok\nLaunchState: WARM\nActivity: " + activity +
               "\nTotalTime: " + std::to_string(ms) + "\nWaitTime: " + std::to_string(ms + 5) + "\nComplete";
    }
    return o;
  }
  if (sub == "broadcast") {
    // The broadcast is reported as completed whether or not a keyboard takes it, so the caller
    // can't tell from this output that no text was typed.
    o.out = "Broadcasting: Intent { act=" + action + " flg=0x400000" +
            (extra_key.empty() ? std::string() : " (has extras)") + " }\nBroadcast completed: result=0";
    const json& selected = sim.device_state(serial)["selected_ime"];
    const std::string keyboard = sim.scenario().data().value("adb_keyboard_ime", kDefaultAdbKeyboard);
    // Text arrives only while the expected keyboard is the selected one, which "ime set" or
    // "settings put secure default_input_method" arranges beforehand.
    const bool keyboard_on = selected.is_string() && selected.get<std::string>() == keyboard;
    if (keyboard_on && extra_key == "msg") {
      if (action == "ADB_INPUT_B64") {
        // If decoding yields no value, nothing is typed and the output stays the same.
        if (auto text = base64_decode(extra_value)) type_text(sim, serial, *text);
      } else if (action == "ADB_INPUT_TEXT") {
        type_text(sim, serial, extra_value);
      }
    }
    return o;
  }
  o.err = "Error: unknown command '" + sub + "'";
  o.code = 255;
  return o;
}

// Works on enabled_imes, one string of input method ids joined by colons, where an id may be
// followed by ";" and more text. The string is split on entry and written back only when enable
// adds an id.
Output cmd_ime(Simulation& sim, const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  const std::string sub = w.size() > 1 ? w[1] : "";
  const std::string id = w.size() > 2 ? w[2] : "";
  json& ds = sim.device_state(serial);
  std::vector<std::string> enabled;
  if (ds["enabled_imes"].is_string()) {
    std::string all = ds["enabled_imes"].get<std::string>();
    std::size_t start = 0;
    // Splits at colons and drops empty pieces, so "p/.A;1:q/.B:" gives "p/.A;1" and "q/.B". The
    // last round, with no colon left, ends the loop.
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
      // The added ";" keeps a longer id from matching: "p/.A" matches "p/.A;1" but not "p/.AB".
      if (e == ime || e.rfind(ime + ";", 0) == 0) return true;
    }
    return false;
  };
  auto installed = [&](const std::string& ime) {
    const std::string pkg = ime.substr(0, ime.find('/'));
    for (const auto& p : sim.packages(serial)) {
      if (p == pkg) return true;
    }
    return false;
  };
  if (sub == "enable") {
    // The slash needs its own test, because for an id without one installed() compares the whole
    // id and would accept a bare package name.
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
      // Uses the same colon format that the loop above splits, with no colon before the first id.
      for (std::size_t i = 0; i < enabled.size(); ++i) joined += (i ? ":" : "") + enabled[i];
      ds["enabled_imes"] = joined;
      o.out = "Input method " + id + ": now enabled for user #0";
    }
  } else if (sub == "set") {
    // A method must be enabled before it can be selected, so "ime enable" has to come before "ime
    // set".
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

// Both get and put go through slot(), which returns a reference into the device state, so put is a
// plain assignment to it.
Output cmd_settings(Simulation& sim, const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  json& ds = sim.device_state(serial);
  const std::string sub = w.size() > 1 ? w[1] : "";
  const std::string ns = w.size() > 2 ? w[2] : "";
  const std::string key = w.size() > 3 ? w[3] : "";
  auto slot = [&]() -> json& {
    // These two secure settings are the very fields that cmd_ime uses, so a change made through
    // either command shows in the other. A put here skips the checks that cmd_ime makes.
    if (ns == "secure" && key == "enabled_input_methods") return ds["enabled_imes"];
    if (ns == "secure" && key == "default_input_method") return ds["selected_ime"];
    json& settings = ds["settings"];
    if (!settings.is_object()) settings = json::object();
    // The first access copies the scenario's value, or null, under a joined key such as
    // "global/name". From then on the stored entry is used, so a put outlives the scenario's
    // value.
    if (!settings.contains(ns + "/" + key)) {
      const json* sd = sim.scenario().device(serial);
      settings[ns + "/" + key] = sd && sd->contains("settings") && (*sd)["settings"].contains(ns) &&
                                         (*sd)["settings"][ns].contains(key)
                                     ? (*sd)["settings"][ns][key]
                                     : json();
    }
    return settings[ns + "/" + key];
  };
  if (sub == "get" && w.size() == 4) {
    const json& v = slot();
    // Anything but a string prints as "null", which is also the answer for a setting that was
    // never given.
    o.out = v.is_string() ? v.get<std::string>() : "null";
  } else if (sub == "put" && w.size() >= 5) {
    slot() = w[4];
  } else {
    o.err = "Invalid arguments";
    o.code = 1;
  }
  return o;
}

// Writes the visible screen's layout to a file on the device. The fault kinds no_dump,
// malformed_dump and invalid_utf8_dump change the result; any other kind leaves the dump as it is.
Output cmd_uiautomator(Simulation& sim, const std::string& serial, const std::vector<std::string>& w,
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
  // This fault reports on standard output and leaves the exit code alone. It returns before any
  // write, so a file from an earlier dump stays in place and can still be read.
  if (kind == "no_dump") {
    o.out = fault->value("stdout", "ERROR: could not get idle state.");
    return o;
  }
  bool ok = false;
  fs::path local = sim.store().device_path(serial, remote, ok);
  if (!ok) {
    o.err = "ERROR: could not write to " + remote;
    o.code = 1;
    return o;
  }
  // Must come before screen_dump, which reads the screen visible at the current time; otherwise a
  // dump could catch a change halfway.
  sim.settle_for_capture(serial);
  std::string xml = sim.screen_dump(serial);
  if (kind == "malformed_dump") {
    // Without its own content the fault keeps the first half of the bytes, so 1000 bytes become
    // 500 and the closing tags are lost.
    xml = fault->contains("content") ? fault->value("content", "") : xml.substr(0, xml.size() / 2);
  } else if (kind == "invalid_utf8_dump") {
    std::size_t pos = xml.find("text=\"");
    // The 6 is the length of text=" and puts the byte just inside the first such value, or in the
    // middle if there is none. 0xFF can't occur in valid UTF-8.
    pos = pos == std::string::npos ? xml.size() / 2 : pos + 6;
    xml.insert(pos, "\xFF");
  }
  // The file is written before the dump event fires, so a screen change caused by that event shows
  // only in a later capture. If the write fails, no event fires.
  if (!write_bytes(local, xml)) {
    o.err = "ERROR: could not write to " + remote;
    o.code = 1;
    return o;
  }
  o.out = "UI hierchary dumped to: " + remote;
  // The app goes on drawing after it was dumped: a price that arrives late, a list that shifts.
  Event ev;
  ev.on = "dump";
  fire_event(sim, serial, ev);
  return o;
}

Output cmd_screencap(Simulation& sim, const std::string& serial, const std::vector<std::string>& w) {
  Output o;
  std::string remote;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] != "-p") remote = w[i];
  }
  // Without a file the PNG goes to standard output (`adb exec-out screencap -p`).
  bool ok = remote.empty();
  // With no file named, ok is already true and device_path isn't called. A path it refuses ends
  // the command before the clock moves.
  fs::path local = remote.empty() ? fs::path() : sim.store().device_path(serial, remote, ok);
  if (!ok) {
    o.err = "Error: unable to open output file";
    o.code = 1;
    return o;
  }
  sim.settle_for_capture(serial);
  // Uses the visible screen, not the target, so a capture during a change can show the earlier
  // screen or a drawing stage.
  const json* def = sim.scenario().screen(sim.shown_screen(serial));
  std::string source;
  if (def && def->contains("screenshot"))
    source = def->value("screenshot", "");
  else
    source = sim.scenario().data().value("default_screenshot", "");
  std::optional<std::string> png;
  // A screen's own screenshot entry takes the place of default_screenshot even if its file can't
  // be read; the next fallback is then the grey picture.
  if (!source.empty()) png = read_bytes(sim.scenario().file(source));
  if (!png) {
    fs::path grey = sim.store().folder() / "default_screen.png";
    // The grey file lies in the store's folder and is made only if absent, so all devices share
    // one picture of 1080 x 2400, whatever their display entry says.
    if (!fs::exists(grey)) write_grey_png(grey, 1080, 2400);
    png = read_bytes(grey);
  }
  if (png && remote.empty()) {
    o.out = std::move(*png);
  } else if (!png || !write_bytes(local, *png)) {
    o.err = "Error: unable to open output file";
    o.code = 1;
  }
  return o;
}

}  // namespace

// Dispatches on w[0]. Calling device_state up front creates the device's entry on its first
// command, even if that command needs no state. Only uiautomator receives the fault.
Output run_shell_command(Simulation& sim, const std::string& serial, const std::vector<std::string>& w,
                         const json* fault) {
  Output o;
  if (w.empty()) return o;
  const std::string& name = w[0];
  const json* sd = sim.scenario().device(serial);
  json& ds = sim.device_state(serial);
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
        // Words starting with "-" are skipped and the last other word becomes the filter, matched
        // anywhere in the package name. An empty word is harmless: its [0] reads the terminating
        // null and the empty filter lists everything.
        if (w[i][0] != '-') filter = w[i];
      }
      for (const auto& pkg : sim.packages(serial)) {
        if (filter.empty() || pkg.find(filter) != std::string::npos) o.out += "package:" + pkg + "\n";
      }
    } else {
      o.err = "Error: unknown command";
      o.code = 1;
    }
  } else if (name == "settings") {
    o = cmd_settings(sim, serial, w);
  } else if (name == "ime") {
    o = cmd_ime(sim, serial, w);
  } else if (name == "wm") {
    if (w.size() >= 2 && w[1] == "size") {
      // A string given by the scenario is printed as it stands and takes precedence over the
      // display sizes.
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
    o = cmd_input(sim, serial, w);
  } else if (name == "am") {
    o = cmd_am(sim, serial, w);
  } else if (name == "monkey") {
    std::string pkg;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "-p") pkg = w[i + 1];
    }
    // The arguments are echoed before the package is checked, so they appear in the output of a
    // failed launch too.
    for (std::size_t i = 1; i < w.size(); ++i) o.out += "  bash arg: " + w[i] + "\n";
    bool installed = false;
    for (const auto& p : sim.packages(serial)) installed = installed || p == pkg;
    if (!installed) {
      o.err = "** No activities found to run, monkey aborted.";
      o.code = 252;
    } else {
      // The text is cleared before the launch event, so anything that event does starts from an
      // empty field.
      ds["typed_text"] = "";
      ds["selected_all"] = false;
      Event ev;
      ev.on = "launch";
      ev.package = pkg;
      fire_event(sim, serial, ev);
      o.out +=
          "Events injected: 1\n## Network stats: elapsed time=12ms (0ms mobile, 0ms wifi, 12ms not "
          "connected)";
    }
  } else if (name == "uiautomator") {
    o = cmd_uiautomator(sim, serial, w, fault);
  } else if (name == "screencap") {
    o = cmd_screencap(sim, serial, w);
  } else if (name == "rm") {
    bool force = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      // A lone "-" counts as a path. The force flag holds from its word onward, so it has to stand
      // before the paths it should cover.
      if (w[i].size() > 1 && w[i][0] == '-') {
        force = force || w[i].find('f') != std::string::npos;
        continue;
      }
      bool ok = false;
      fs::path p = sim.store().device_path(serial, w[i], ok);
      std::error_code ec;
      // The error_code form returns false instead of throwing, both for an absent file and for a
      // failed removal. The loop then goes on with the next path.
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
      fs::path p = sim.store().device_path(serial, w[i], ok);
      std::error_code ec;
      // A missing path sets the exit code but doesn't stop the loop, so output from the other
      // paths is kept beside the error.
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
      // Takes the target screen rather than the visible one, so during a change the new activity
      // is already reported as resumed.
      const std::string screen = sim.current_screen(serial);
      const json* def = sim.scenario().screen(screen);
      std::string activity = def && def->contains("activity")
                                 ? def->value("activity", "")
                                 : sim.scenario().screen_package(screen) + "/.MainActivity";
      std::string record = "ActivityRecord{5d1c2a1 u0 " + activity + " t123}";
      o.out =
          "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\nDisplay #0 (activities from top to "
          "bottom):\n"
          "  * Task{b2c1e0f #123 type=standard A=10234:" +
          sim.scenario().screen_package(screen) +
          " U=0 visible=true mode=fullscreen}\n    mResumedActivity: " + record +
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

}  // namespace qox::phone_sim
