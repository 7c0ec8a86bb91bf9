/*
 * Drives a phone through adb: an action becomes an argument list, gets the adb program and device
 * id put in front, runs as a child process under a time limit, and comes back as cleaned text with
 * an exit code. The caller decides whether a non-zero code throws or is merely returned.
 * Screenshots and UI trees travel through a fixed path on the phone that is cleared, written,
 * pulled and cleared again. Typing builds on those UI trees: dump, tap the field, replace its
 * text, then dump again and compare. Display sizes are asked for once and cached.
 */
#include "agent/scraper/adb/controller.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "agent/scraper/dump_reader.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/process.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

// Stands in when the physical size can't be read from the phone; without an override line it
// becomes the screen size as well.
constexpr std::pair<int, int> kFallbackDisplaySize{1080, 2400};

// Written to the .error.txt file beside the wanted dump once the attempts run out.
constexpr const char* kDumpGaveUpNote = "uiautomator dump 多次重试后仍失败，远端 XML 未生成。\n";

// "8" for 8.0, "0.5" for 0.5: the shortest text that reads back as the same number.
std::string format_seconds(double seconds) {
  // The finite test and the 1e15 bound come before the cast because converting an infinite or too
  // large double to long long is undefined.
  if (std::isfinite(seconds) && std::nearbyint(seconds) == seconds && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  char buf[64];
  // to_chars writes no terminating zero, so the string is built from the start and end pointers.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(seconds);
}

// adb output as text: invalid bytes become U+FFFD, and line ends are unified the way a
// text-mode reader does it (some phone/adb pairs send "\r\n" or even "\r\r\n").
std::string decode_output(const std::string& raw) {
  // Works through adb's raw bytes in three steps: repair the UTF-8, unify line ends, trim. The
  // trim lets callers test for empty output directly.
  std::string text = support::replace_invalid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Swallows the "\n" of a "\r\n" pair so that it gives one line end. "\r\r\n" gives two: the
      // first "\r" stands alone, the second pairs with the "\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return support::trim(out);
}

void narrate_if(bool verbose, const std::string& line) {
  if (verbose) support::narrate(line);
}

// Pads attempt numbers for file names: 3 gives "03", 12 stays "12", and 100 is left at three
// digits.
std::string two_digits(int n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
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

// Gives nothing unless the whole text is one number that fits an int: empty text, trailing
// characters and overflow all yield nullopt.
std::optional<int> to_int(const std::string& digits) {
  const std::string ascii = support::ascii_digits(digits);
  int value = 0;
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (ec != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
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

// pace_ starts out as the same sleeper as sleeper_. Members are initialised in the order the class
// declares them, so sleeper_ has to be declared before pace_.
ADBController::ADBController(std::string adb_keyboard_ime, std::optional<std::string> device_id, bool verbose,
                             std::optional<std::string> adb_program, AdbTimeouts timeouts,
                             std::shared_ptr<support::Sleeper> sleeper)
    : adb_keyboard_ime_(std::move(adb_keyboard_ime)),
      device_id_(std::move(device_id)),
      verbose_(verbose),
      adb_program_(std::move(adb_program)),
      timeouts_(timeouts),
      sleeper_(sleeper ? std::move(sleeper) : support::real_sleeper()),
      pace_(sleeper_) {}

// Scales from sleeper_, not from the current pace_, so switching fast mode on twice doesn't
// shorten the pauses twice. Waits that call sleeper_ directly, as in fill_text_field and dump_ui,
// keep their full length.
void ADBController::set_fast_pace(bool fast) {
  pace_ = fast ? support::scaled_sleeper(sleeper_, FAST_PACE_SCALE, MIN_FAST_PAUSE_SECONDS) : sleeper_;
}

void ADBController::pause(double seconds) { pace_->sleep(seconds); }

// The program comes from the constructor, else from ADB_PATH, else "adb" is looked up by name; an
// empty value counts as unset. The environment is read anew for each command.
std::vector<std::string> ADBController::command_line(const std::vector<std::string>& args) const {
  std::vector<std::string> cmd;
  cmd.reserve(args.size() + 3);
  if (adb_program_ && !adb_program_->empty()) {
    cmd.push_back(*adb_program_);
  } else {
    const char* adb_path = std::getenv("ADB_PATH");
    cmd.emplace_back(adb_path && *adb_path ? adb_path : "adb");
  }
  // "-s" is an option of adb itself, so it must stand before the subcommand.
  if (device_id_ && !device_id_->empty()) {
    cmd.emplace_back("-s");
    cmd.push_back(*device_id_);
  }
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// With check false, a non-zero exit or a time-out is only reported in the result; with check true,
// both throw AdbCommandError. A program that can't be started throws in either case.
CommandResult ADBController::run(const std::vector<std::string>& args, bool check,
                                 std::optional<double> timeout) {
  const std::vector<std::string> cmd = command_line(args);
  const std::string cmd_text = support::join_command(cmd);
  narrate_if(verbose_, "[ADB] " + cmd_text);

  // No command may wait for ever: one wedged tap would stop the whole node.
  const double limit = timeout.value_or(timeouts_.command);
  support::ProcessOptions options;
  options.timeout_seconds = limit;
  const support::ProcessResult proc = support::run_process(cmd, options);  // start errors pass through

  CommandResult result;
  result.stdout_text = decode_output(proc.out);
  result.stderr_text = decode_output(proc.err);
  if (proc.timed_out) {
    // Being non-zero, -1 makes a time-out count as a failure wherever the return code is tested.
    result.returncode = -1;
    // The trim drops the leading line break when stderr was empty, leaving just "Timed out after
    // 8s" for a limit of 8.0.
    result.stderr_text =
        support::trim(result.stderr_text + "\nTimed out after " + format_seconds(limit) + "s");
  } else {
    result.returncode = proc.exit_code;
  }

  if (!result.stdout_text.empty()) narrate_if(verbose_, "[STDOUT] " + result.stdout_text);
  if (!result.stderr_text.empty()) narrate_if(verbose_, "[STDERR] " + result.stderr_text);

  if (check && result.returncode != 0) {
    throw AdbCommandError("命令执行失败: " + cmd_text + "\n" + result.stderr_text);
  }
  return result;
}

// Unchecked, and "-f" accepts a missing file, so it can be called before a file exists as well as
// after.
void ADBController::remove_remote_file(const std::string& remote) {
  run({"shell", "rm", "-f", remote}, false);
}

// Judged by the exit code of ls alone, so a command that timed out also counts as "not there".
bool ADBController::remote_file_exists(const std::string& remote) {
  return run({"shell", "ls", remote}, false).returncode == 0;
}

// Fills both size caches from one command. "Physical size: 1080x2400" with "Override size:
// 720x1600" gives a display of 1080x2400 and a screen of 720x1600; without the override line both
// are 1080x2400.
void ADBController::ask_display_size() {
  static const support::Regex kPhysicalSize(R"(Physical size:\s*(\d+)x(\d+))");
  static const support::Regex kOverrideSize(R"(Override size:\s*(\d+)x(\d+))");
  const CommandResult r = run({"shell", "wm", "size"}, false);
  const auto read = [&](const support::Regex& pattern) -> std::optional<std::pair<int, int>> {
    auto m = pattern.search(r.stdout_text);
    if (!m) return std::nullopt;
    auto w = to_int(m->str(1));
    auto h = to_int(m->str(2));
    // Zero or unreadable sizes count as no answer, so callers never compute coordinates from them.
    if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    return std::pair<int, int>{*w, *h};
  };
  // Must be set before screen_size_, which falls back to it.
  display_size_ = read(kPhysicalSize).value_or(kFallbackDisplaySize);
  screen_size_ = read(kOverrideSize).value_or(*display_size_);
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
  keyevent({"WAKEUP"});
  keyevent({"82"});
  const auto [width, height] = get_display_size();
  const int x = width / 2;
  // Swipes upwards on the middle line: on 1080x2400 from (540, 2160) to (540, 480) in 300 ms.
  swipe(x, static_cast<int>(height * 0.9), x, static_cast<int>(height * 0.2), 300);
}

void ADBController::force_stop(const std::string& package_name) {
  run({"shell", "am", "force-stop", shell_quote(package_name)}, false);
}

// Lets monkey send one event limited to the package's launcher activity, so the caller needn't
// know the activity's name.
void ADBController::launch_package(const std::string& package_name) {
  run({"shell", "monkey", "-p", shell_quote(package_name), "-c", "android.intent.category.LAUNCHER", "1"},
      true);
}

// The quoting matters most here: an unquoted "&" between query parameters would end the command in
// the phone's shell and cut the link short.
void ADBController::open_deeplink(const std::string& url) {
  run({"shell", "am", "start", "-a", "android.intent.action.VIEW", "-d", shell_quote(url)}, false);
}

void ADBController::enable_input_method(const std::string& ime_id) {
  run({"shell", "ime", "enable", ime_id}, false);
}

void ADBController::set_input_method(const std::string& ime_id) {
  run({"shell", "ime", "set", ime_id}, false);
}

// Base64 carries any text, Chinese and line breaks included, through the phone's shell, and its
// standard alphabet needs no quoting. The keyboard must be enabled before it can be set, and set
// before the broadcast, since it is the one that receives the text. It stays selected afterwards.
void ADBController::send_text_with_adb_keyboard(const std::string& text) {
  const std::string encoded = support::base64_encode(text);
  enable_input_method(adb_keyboard_ime_);
  set_input_method(adb_keyboard_ime_);
  run({"shell", "am", "broadcast", "-a", "ADB_INPUT_B64", "--es", "msg", encoded}, true);
}

// Returns true only after a fresh dump shows exactly the query in the field. A dump that fails,
// before or after typing, uses up the attempt.
bool ADBController::fill_text_field(const std::string& query, const std::filesystem::path& output_dir,
                                    const std::vector<std::string>& field_resource_ids,
                                    const std::string& filename_prefix, int retries) {
  for (int attempt = 1; attempt <= retries; ++attempt) {
    const std::string nn = two_digits(attempt);
    const auto attempt_file = output_dir / (filename_prefix + "_attempt_" + nn + ".xml");
    if (!dump_ui(attempt_file)) continue;

    // Ids are tried in the given order, and the first node with a known centre is tapped to give
    // it the focus.
    for (const auto& id : field_resource_ids) {
      auto node = find_node_by_resource_id(attempt_file, id);
      if (node && node->center) {
        tap(node->center->x, node->center->y);
        sleeper_->sleep(0.5);
        break;
      }
    }
    keycombination({"113", "29"});  // left Ctrl + A: select everything in the field
    sleeper_->sleep(0.2);
    // Deletes the selection made just before, so a retry replaces what the last attempt left
    // instead of adding to it.
    keyevent({"DEL"});
    sleeper_->sleep(0.4);
    send_text_with_adb_keyboard(query);
    sleeper_->sleep(1.0);

    const auto verify_file = output_dir / (filename_prefix + "_verify_" + nn + ".xml");
    if (!dump_ui(verify_file)) continue;
    // Stays empty when none of the ids is in the dump, which then fails the comparison for a
    // non-empty query.
    std::string current;
    for (const auto& id : field_resource_ids) {
      if (auto node = find_node_by_resource_id(verify_file, id)) {
        current = node->text;
        break;
      }
    }
    if (current == query) return true;
    narrate_if(verbose_, "[WARN] 输入校验失败 " + std::to_string(attempt) + "/" + std::to_string(retries) +
                             "：期望 " + quoted_literal(query) + "，实际 " + quoted_literal(current));
  }
  return false;
}

void ADBController::screencap(const std::filesystem::path& filename) {
  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  // The path on the phone is the same for each screenshot, so an older picture is removed before
  // it could be pulled as the new one.
  remove_remote_file(REMOTE_SCREENSHOT);
  try {
    run({"shell", "screencap", "-p", REMOTE_SCREENSHOT}, true);
    run({"pull", REMOTE_SCREENSHOT, filename.string()}, true, timeouts_.pull);
  } catch (...) {
    // The device file goes away whatever happened; the original error still reaches the caller.
    remove_remote_file(REMOTE_SCREENSHOT);
    throw;
  }
  remove_remote_file(REMOTE_SCREENSHOT);
}

// Returns true once a pulled dump passes the XML check. After the last failed attempt it leaves a
// note and returns false; with retries at zero or below it does so at once.
bool ADBController::dump_ui(const std::filesystem::path& filename, int retries, double delay) {
  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  std::filesystem::path note = filename;
  // Swaps the extension, so "a.xml" gets the note "a.error.txt" beside it.
  note.replace_extension(".error.txt");
  // What lies at the path afterwards is this dump or nothing: an older file of the same name (an
  // earlier step, a repeated run id) must never pass for it.
  std::error_code ignored;
  std::filesystem::remove(filename, ignored);
  std::filesystem::remove(note, ignored);
  for (int attempt = 1; attempt <= retries; ++attempt) {
    const std::string of = std::to_string(attempt) + "/" + std::to_string(retries);
    remove_remote_file(REMOTE_UI_DUMP);
    // Unchecked, because success is judged by whether the file appears; the return code only feeds
    // the warning. Clearing the path just before is what makes that test mean something.
    const CommandResult dump =
        run({"shell", "uiautomator", "dump", REMOTE_UI_DUMP}, false, timeouts_.ui_dump);
    if (remote_file_exists(REMOTE_UI_DUMP)) {
      // Checked: a failed pull throws out of the loop and is not retried, whereas invalid XML
      // leads to another attempt.
      run({"pull", REMOTE_UI_DUMP, filename.string()}, true, timeouts_.pull);
      remove_remote_file(REMOTE_UI_DUMP);
      if (is_valid_ui_xml(filename)) return true;
      narrate_if(verbose_, "[WARN] 拉到的 UI XML 不合法 " + of + ": " + filename.string());
    }
    narrate_if(verbose_,
               "[WARN] uiautomator dump 失败 " + of + ": returncode=" + std::to_string(dump.returncode) +
                   ", stderr=" + (dump.stderr_text.empty() ? std::string("<empty>") : dump.stderr_text));
    // The wait grows with each attempt: a delay of 1.0 with three tries waits 1 s, then 2 s, and
    // not after the last.
    if (attempt < retries) sleeper_->sleep(delay * attempt);
  }
  support::write_file(note, kDumpGaveUpNote);
  remove_remote_file(REMOTE_UI_DUMP);
  return false;
}

}  // namespace qox::scraper
