#include "agent/scraper/adb/controller.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

#include "agent/adb/adb_output.hpp"
#include "agent/scraper/attempt_files.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

namespace fs = std::filesystem;

// Stands in when the physical size can't be read from the phone; without an override line it
// becomes the screen size as well.
constexpr std::pair<int, int> kFallbackDisplaySize{1080, 2400};

// Written to the .error.txt file beside the wanted dump once the attempts run out.
constexpr const char* kDumpGaveUpNote = "uiautomator dump 多次重试后仍失败，远端 XML 未生成。\n";

// One command on the phone: dump the screen to its file, print the file, remove it. The file is
// removed first too, so an older dump left by an interrupted call can never pass for this one.
const std::string kStreamedDumpLine = std::string("rm -f ") + REMOTE_UI_DUMP + "; uiautomator dump " +
                                      REMOTE_UI_DUMP + "; cat " + REMOTE_UI_DUMP + " 2>/dev/null; rm -f " +
                                      REMOTE_UI_DUMP;

// The system's own windows: its bars are thin strips at the screen's edges; a window of it that
// covers half the screen or more (the notification shade pulled down, the power menu) lies over the
// app and takes every tap.
constexpr std::string_view SYSTEM_UI_PACKAGE = "com.android.systemui";
constexpr int SYSTEM_OVERLAY_BACKS = 2;

bool system_overlay_open(const fs::path& look) {
  DumpReading dump;
  try {
    dump = read_dump_once(look);
  } catch (const DumpError&) {
    return false;  // the caller's own reading says what is wrong with the dump
  }
  std::map<int, std::pair<std::int64_t, std::int64_t>> spans;  // window: top and bottom
  std::int64_t screen_bottom = 0;
  for (const NodePtr& node : dump.bounded) {
    if (node->bounds.size() != 4) continue;
    screen_bottom = std::max<std::int64_t>(screen_bottom, node->y2());
    if (node->package != SYSTEM_UI_PACKAGE) continue;
    auto [it, added] = spans.try_emplace(node->window, node->y1(), node->y2());
    if (!added) it->second = {std::min<std::int64_t>(it->second.first, node->y1()),
                              std::max<std::int64_t>(it->second.second, node->y2())};
  }
  return std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
    return 2 * (span.second.second - span.second.first) >= screen_bottom && screen_bottom > 0;
  });
}

// A text as a quoted literal for warning lines: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for the backslash, that quote and control
// characters.
std::string quoted_literal(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // The high and low half of the byte each pick one hex digit: 0x1B gives "\x1b".
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      const unsigned char cp = static_cast<unsigned char>(text[i + 1]);
      // For these characters the second UTF-8 byte equals the code point, so C2 85 prints as
      // "\x85". The extra step of i then skips that second byte.
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
      ++i;
    } else {
      // Other bytes pass through unchanged, multi-byte UTF-8 included, so Chinese text stays
      // readable in the warning.
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values, not negative ones;
// they fall to the default case and force quoting.
bool is_shell_safe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

// Commands joined into one line for the phone's shell: each runs after the one before, and the
// line's status is the last one's.
std::string shell_line(const std::vector<std::string>& commands) {
  std::string line;
  for (const std::string& command : commands) {
    if (!line.empty()) line += "; ";
    line += command;
  }
  return line;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// adb joins the arguments after "shell" into one line that the phone's shell parses again, so text
// with special characters needs its own quotes. Plain words pass unchanged, "a&b" becomes 'a&b',
// and an empty argument becomes '' so that it doesn't vanish from the line.
std::string shell_quote(const std::string& arg) {
  if (arg.empty()) return "''";
  bool safe = true;
  for (unsigned char c : arg) safe = safe && is_shell_safe(c);
  if (safe) return arg;
  std::string out = "'";
  for (char c : arg) {
    // A single quote can't be escaped inside single quotes: close them, add the quote inside
    // double quotes, and open them again.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

ADBController::ADBController(std::string adb_keyboard_ime, std::optional<std::string> device_id, bool verbose,
                             std::optional<std::string> adb_program, AdbTimeouts timeouts,
                             std::shared_ptr<support::Sleeper> sleeper, std::shared_ptr<adb::Adb> adb)
    : adb_(adb ? std::move(adb) : adb::process_adb(adb_program.value_or(""))),
      adb_keyboard_ime_(std::move(adb_keyboard_ime)),
      device_id_(std::move(device_id)),
      verbose_(verbose),
      timeouts_(timeouts),
      sleeper_(sleeper ? std::move(sleeper) : support::real_sleeper()),
      pace_(sleeper_) {}

// Scales from sleeper_, not from the current pace_, so switching fast mode on twice doesn't
// shorten the pauses twice. Waits that call sleeper_ directly, as in fill_text_field and dump_ui,
// keep their full length.
void ADBController::set_fast_pace(bool fast) {
  pace_ = fast ? support::scaled_sleeper(sleeper_, FAST_PACE_SCALE, MIN_FAST_PAUSE_SECONDS) : sleeper_;
}

void ADBController::pause(double seconds) {
  screen_touched();
  pace_->sleep(seconds);
}

double ADBController::now() { return sleeper_->now(); }

std::string ADBController::serial() const { return device_id_.value_or(""); }

void ADBController::narrate(const std::string& line) const {
  if (verbose_) support::narrate(line);
}

CommandResult ADBController::execute(const std::vector<std::string>& args, bool check, double timeout,
                                     bool raw) {
  const std::string cmd_text = adb::join_words(adb_->command_line(serial(), args));
  narrate("[ADB] " + cmd_text);
  adb::Command command;
  command.args = args;
  command.timeout_seconds = timeout;
  command.raw_stdout = raw;
  CommandResult result = adb_->run(serial(), command);  // start errors pass through
  if (!result.stdout_text.empty()) narrate("[STDOUT] " + result.stdout_text);
  if (!result.stderr_text.empty()) narrate("[STDERR] " + result.stderr_text);
  if (check && result.exit_code != 0) {
    throw AdbCommandError("命令执行失败: " + cmd_text + "\n" + result.stderr_text);
  }
  return result;
}

CommandResult ADBController::run(const std::vector<std::string>& args, bool check,
                                 std::optional<double> timeout) {
  screen_touched();
  return execute(args, check, timeout.value_or(timeouts_.command), false);
}

CommandResult ADBController::query(const std::vector<std::string>& args, bool check,
                                   std::optional<double> timeout) {
  return execute(args, check, timeout.value_or(timeouts_.command), false);
}

void ADBController::remove_remote_file(const std::string& remote) { query({"shell", "rm", "-f", remote}); }

bool ADBController::remote_file_exists(const std::string& remote) {
  return query({"shell", "ls", remote}).exit_code == 0;
}

void ADBController::ask_display_size() {
  const adb::ScreenSizes sizes = adb::parse_wm_size(query({"shell", "wm", "size"}).stdout_text);
  display_size_ = sizes.physical.value_or(kFallbackDisplaySize);
  screen_size_ = sizes.override_size.value_or(*display_size_);
}

std::pair<int, int> ADBController::get_display_size() {
  if (!display_size_) ask_display_size();
  return *display_size_;
}

std::pair<int, int> ADBController::get_screen_size() {
  if (!screen_size_) ask_display_size();
  return *screen_size_;
}

// Checked, unlike swipes and key events: a tap that fails throws.
void ADBController::tap(int x, int y) {
  run({"shell", "input", "tap", std::to_string(x), std::to_string(y)}, true);
}

void ADBController::swipe(int x1, int y1, int x2, int y2, int duration_ms) {
  run({"shell", "input", "swipe", std::to_string(x1), std::to_string(y1), std::to_string(x2),
       std::to_string(y2), std::to_string(duration_ms)},
      false);
}

// Sends the keys in a single input call, one after the other; keycombination presses them
// together.
void ADBController::keyevent(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"shell", "input", "keyevent"};
  args.insert(args.end(), keys.begin(), keys.end());
  run(args, false);
}

void ADBController::keycombination(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"shell", "input", "keycombination"};
  args.insert(args.end(), keys.begin(), keys.end());
  run(args, false);
}

void ADBController::back() { keyevent({"BACK"}); }

void ADBController::wake_and_unlock() {
  const auto [width, height] = get_display_size();
  const int x = width / 2;
  const std::string swipe = "input swipe " + std::to_string(x) + " " +
                            std::to_string(static_cast<int>(height * 0.9)) + " " + std::to_string(x) + " " +
                            std::to_string(static_cast<int>(height * 0.2)) + " 300";
  run({"shell", shell_line({"input keyevent WAKEUP", "input keyevent 82", swipe})}, false);
}

void ADBController::force_stop(const std::string& package_name) {
  run({"shell", "am", "force-stop", shell_quote(package_name)}, false);
}

void ADBController::restart_package(const std::string& package_name) {
  const std::string package = shell_quote(package_name);
  run({"shell", shell_line({"am force-stop " + package,
                            "monkey -p " + package + " -c android.intent.category.LAUNCHER 1"})},
      true);
}

bool ADBController::open_deeplink(const std::string& url) {
  const CommandResult result =
      run({"shell", "am", "start", "-W", "-a", "android.intent.action.VIEW", "-d", shell_quote(url)}, false);
  // "Error: Activity not started, unable to resolve Intent ..." when no app takes the link.
  return result.stdout_text.find("Error:") == std::string::npos &&
         result.stderr_text.find("Error:") == std::string::npos;
}

bool ADBController::fill_text_field(const std::string& query_text, const fs::path& output_dir,
                                    const std::vector<std::string>& field_resource_ids,
                                    const std::string& filename_prefix, int retries) {
  for (int attempt = 1; attempt <= retries; ++attempt) {
    const std::string nn = two_digits(attempt);
    // The screen the search page's wait just read serves for the first attempt.
    const std::optional<fs::path> attempt_file =
        look(output_dir / (filename_prefix + "_attempt_" + nn + ".xml"), /*fresh=*/attempt > 1);
    if (!attempt_file) continue;

    for (const auto& id : field_resource_ids) {
      auto node = find_node_by_resource_id(*attempt_file, id);
      if (node && node->center) {
        if (!node->focused) {
          tap(node->center->x, node->center->y);
          pause(FIELD_FOCUS_PAUSE_SECONDS);
        }
        break;
      }
    }
    // Select everything in the field (left Ctrl + A), delete it, then type through ADBKeyBoard.
    run({"shell",
         shell_line({"input keycombination 113 29", "input keyevent DEL", "ime enable " + adb_keyboard_ime_,
                     "ime set " + adb_keyboard_ime_,
                     "am broadcast -a ADB_INPUT_B64 --es msg " + support::base64_encode(query_text)})},
        true);

    const std::optional<fs::path> verify_file =
        look(output_dir / (filename_prefix + "_verify_" + nn + ".xml"));
    if (!verify_file) continue;
    std::string current;
    for (const auto& id : field_resource_ids) {
      if (auto node = find_node_by_resource_id(*verify_file, id)) {
        current = node->text;
        break;
      }
    }
    if (current == query_text) return true;
    narrate("[WARN] 输入校验失败 " + std::to_string(attempt) + "/" + std::to_string(retries) + "：期望 " +
            quoted_literal(query_text) + "，实际 " + quoted_literal(current));
  }
  return false;
}

void ADBController::screencap(const fs::path& filename) {
  if (filename.has_parent_path()) fs::create_directories(filename.parent_path());
  if (screenshot_mode_ == TransferMode::streamed) {
    const CommandResult result =
        execute({"exec-out", "screencap", "-p"}, false, timeouts_.pull, /*raw=*/true);
    if (result.exit_code == 0 && adb::looks_like_png(result.raw_stdout)) {
      narrate("[STDOUT] PNG " + std::to_string(result.raw_stdout.size()) + " 字节");
      support::write_file(filename, result.raw_stdout);
      return;
    }
    // No PNG came back: the older way through a file on the phone, kept for this phone when it
    // works (its error is the one that counts when it does not).
    screencap_via_file(filename);
    narrate("[WARN] 这台手机的截图不能直接传回，改用先存到手机再拉回的方式");
    screenshot_mode_ = TransferMode::file;
    return;
  }
  screencap_via_file(filename);
}

void ADBController::screencap_via_file(const fs::path& filename) {
  remove_remote_file(REMOTE_SCREENSHOT);
  try {
    query({"shell", "screencap", "-p", REMOTE_SCREENSHOT}, true);
    query({"pull", REMOTE_SCREENSHOT, filename.string()}, true, timeouts_.pull);
  } catch (...) {
    // The device file goes away whatever happened; the original error still reaches the caller.
    remove_remote_file(REMOTE_SCREENSHOT);
    throw;
  }
  remove_remote_file(REMOTE_SCREENSHOT);
}

ADBController::DumpTry ADBController::dump_streamed(const fs::path& filename) {
  DumpTry attempt;
  const CommandResult result =
      execute({"exec-out", kStreamedDumpLine}, false, timeouts_.ui_dump, /*raw=*/true);
  const adb::StreamedDump streamed = adb::split_streamed_dump(result.raw_stdout);
  if (!streamed.message.empty() || !streamed.xml.empty()) {
    narrate("[STDOUT] " + streamed.message +
            (streamed.xml.empty() ? std::string()
                                  : "（UI XML " + std::to_string(streamed.xml.size()) + " 字节）"));
  }
  attempt.exit_code = result.exit_code;
  attempt.stderr_text = result.stderr_text.empty() ? streamed.message : result.stderr_text;
  if (streamed.xml.empty()) return attempt;
  support::write_file(filename, streamed.xml);
  attempt.ok = is_valid_ui_xml(filename);  // bytes that are not UTF-8 throw DumpError
  attempt.invalid_xml = !attempt.ok;
  return attempt;
}

ADBController::DumpTry ADBController::dump_via_file(const fs::path& filename) {
  DumpTry attempt;
  remove_remote_file(REMOTE_UI_DUMP);
  const CommandResult dump =
      query({"shell", "uiautomator", "dump", REMOTE_UI_DUMP}, false, timeouts_.ui_dump);
  attempt.exit_code = dump.exit_code;
  attempt.stderr_text = dump.stderr_text;
  if (remote_file_exists(REMOTE_UI_DUMP)) {
    query({"pull", REMOTE_UI_DUMP, filename.string()}, true, timeouts_.pull);
    remove_remote_file(REMOTE_UI_DUMP);
    attempt.ok = is_valid_ui_xml(filename);
    attempt.invalid_xml = !attempt.ok;
  }
  return attempt;
}

bool ADBController::dump_ui(const fs::path& filename, int retries, double delay) {
  if (filename.has_parent_path()) fs::create_directories(filename.parent_path());
  fs::path note = filename;
  note.replace_extension(".error.txt");
  // What lies at the path afterwards is this dump or nothing: an older file of the same name (an
  // earlier step, a repeated run id) must never pass for it.
  remove_quietly(filename);
  remove_quietly(note);
  screen_touched();
  for (int attempt = 1; attempt <= retries; ++attempt) {
    const std::string of = std::to_string(attempt) + "/" + std::to_string(retries);
    DumpTry dumped = mode_ == TransferMode::streamed ? dump_streamed(filename) : dump_via_file(filename);
    if (!dumped.ok && !dumped.invalid_xml && mode_ == TransferMode::streamed && dumped.exit_code != 0 &&
        dumped.stderr_text.find("uiautomator") == std::string::npos &&
        dumped.stderr_text.find("ERROR") == std::string::npos) {
      // adb itself refused the streamed command (an old adbd without exec-out): try the older
      // way, and keep it for this phone when it works.
      const DumpTry by_file = dump_via_file(filename);
      if (by_file.ok) {
        narrate("[WARN] 这台手机不支持直接传回 UI XML，改用先存到手机再拉回的方式");
        mode_ = TransferMode::file;
      }
      dumped = by_file;
    }
    if (dumped.ok) {
      screen_seen(filename);
      return true;
    }
    if (dumped.invalid_xml) narrate("[WARN] 拉到的 UI XML 不合法 " + of + ": " + filename.string());
    narrate("[WARN] uiautomator dump 失败 " + of + ": returncode=" + std::to_string(dumped.exit_code) +
            ", stderr=" + (dumped.stderr_text.empty() ? std::string("<empty>") : dumped.stderr_text));
    if (attempt < retries) sleeper_->sleep(delay * attempt);
  }
  support::write_file(note, kDumpGaveUpNote);
  if (mode_ == TransferMode::file) remove_remote_file(REMOTE_UI_DUMP);
  return false;
}

fs::path ADBController::reuse_look(const fs::path& from, const fs::path& to) {
  if (from != to) {
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
  return to;
}

std::optional<fs::path> ADBController::look(const fs::path& filename, bool fresh) {
  if (!fresh && current_look_) {
    const fs::path held = reuse_look(*current_look_, filename);
    current_look_ = held;
    last_look_ = held;
    return held;
  }
  if (!dump_ui(filename)) return std::nullopt;
  last_look_ = filename;
  // The shade pulled down over the app (a notification arriving, a finger on the status bar): BACK
  // folds it up and the screen is looked at again under the same name, since a tap meant for the
  // app would hit the shade. The look that showed the shade is kept beside it.
  for (int back = 1; system_overlay_open(filename); ++back) {
    if (back > SYSTEM_OVERLAY_BACKS) return std::nullopt;
    support::narrate("[WARN] 系统通知栏（或系统的其他窗口）盖住了得物，按返回键收起");
    const fs::path covered = filename.parent_path() / (filename.stem().string() + "_system_window_" +
                                                       two_digits(back) + filename.extension().string());
    std::error_code ignored;
    fs::rename(filename, covered, ignored);
    keyevent({"BACK"});
    if (!dump_ui(filename)) return std::nullopt;
  }
  return filename;
}

}  // namespace qox::scraper
