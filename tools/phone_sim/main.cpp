// qox-phone-sim: answers the node's adb command lines from a scenario file, keeping the phone's
// state between invocations in a state directory. See README.md in this folder. This file is the
// command line: adb's global options, the choice of device, the journal, faults that act before a
// command runs, and the output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "host_commands.hpp"
#include "scenario.hpp"
#include "shell_commands.hpp"
#include "shell_words.hpp"
#include "simulation.hpp"
#include "state_store.hpp"
#include "timing.hpp"
#include "util.hpp"

using json = nlohmann::json;

namespace qox::phone_sim {
namespace {

// Writes by length, so zero bytes in a screenshot or file get through. With crlf each "\n" gains a
// "\r", which would corrupt binary data; callers turn it off for raw streams.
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

// What a command's redirections do to its output: to /dev/null (or any other file, which the
// phone would write and nobody reads back) it is dropped; "2>&1" and ">&2" move one stream into the
// other.
void apply_redirects(const std::vector<Redirect>& redirects, Output& part) {
  // Works on output that is already complete, one redirection after another. Moved text goes
  // behind what the other stream holds, so the order in which the two were written is not kept.
  for (const Redirect& r : redirects) {
    std::string& from = r.fd == 2 ? part.err : part.out;
    if (r.target == "&1" && r.fd == 2) {
      part.out += part.err;
      part.err.clear();
    } else if (r.target == "&2" && r.fd == 1) {
      part.err += part.out;
      part.out.clear();
    } else {
      from.clear();
    }
  }
}

// Returns the process's exit code. The order of the steps matters: the store is opened before the
// clock, which reads its data; the device is chosen before the journal and the faults, which need
// it; and output is collected in `o` and printed only after the state is saved.
int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Output o;
  Scenario scenario;
  if (const auto error = scenario.load_from_environment()) {
    emit(*error + "\n", stderr, false);
    return 1;
  }
  StateStore store(StateStore::folder_for(scenario.path()));
  Simulation sim(scenario, store);

  // Global options.
  std::optional<std::string> serial_opt;
  std::size_t i = 0;
  // Stops at the first word that is not a global option: "-s X shell ls" leaves "shell" as the
  // command and "ls" as the rest. An option that needs a value but is the last word also stops the
  // loop and is taken as the command.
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
  // The min keeps the start within the list when no command was given; rest is then empty.
  std::vector<std::string> rest(args.begin() + static_cast<long>(std::min(i + 1, args.size())), args.end());

  // Answered before the store is opened and without needing a device. A missing command prints the
  // same text but exits with 1.
  if (command.empty() || command == "version" || command == "--version") {
    std::printf("Android Debug Bridge version 1.0.41\nVersion 35.0.2-qox-phone-sim\nInstalled as %s\n",
                argv[0]);
    return command.empty() ? 1 : 0;
  }

  store.open();
  std::optional<PhoneTime> time;
  try {
    time = PhoneTime::from_environment(scenario.data(), store.data());
  } catch (const std::exception& e) {
    emit(std::string("qox-phone-sim: ") + e.what() + "\n", stderr, false);
    return 1;
  }
  // Without a time profile `time` stays empty, and every later use has to test it first.
  if (time) {
    sim.set_time(&*time);
    time->spend(time->profile().transport);
  }
  std::string daemon_lines;
  // Has to be tested before the flag is set below, or the lines would never appear. They are held
  // back until the end and go to standard error, apart from the command's own output.
  if (scenario.data().value("daemon_start", false) && !store.data().value("daemon_started", false)) {
    daemon_lines = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
  }
  if (command != "kill-server") store.data()["daemon_started"] = true;

  // Which device?
  std::optional<std::string> serial;
  std::string select_error;
  const bool needs_device = command != "devices" && command != "start-server" && command != "kill-server";
  if (needs_device) {
    // "-s" wins over ANDROID_SERIAL, and an empty variable counts as unset. With neither, the
    // scenario must have exactly one device.
    if (!serial_opt) {
      std::string env = env_or("ANDROID_SERIAL", "");
      if (!env.empty()) serial_opt = env;
    }
    if (serial_opt) {
      if (scenario.device(*serial_opt))
        serial = *serial_opt;
      else
        select_error = "adb: device '" + *serial_opt + "' not found";
    } else {
      const json& devs = scenario.data().contains("devices") ? scenario.data()["devices"] : json::array();
      if (devs.empty())
        select_error = "adb: no devices/emulators found";
      else if (devs.size() > 1)
        select_error = "adb: more than one device/emulator";
      else
        serial = devs[0].value("serial", "");
    }
  }

  // Shell line re-splitting. `exec-out` runs a line like `shell` does, but hands back the bytes
  // as they are: no line ends added or translated, standard error in the same stream.
  const bool raw = command == "exec-out";
  std::string shell_line;
  std::optional<ShellLine> shell;
  std::string syntax_error;
  if (command == "shell" || raw) {
    std::size_t k = 0;
    while (k < rest.size() && (rest[k] == "-T" || rest[k] == "-t" || rest[k] == "-x" || rest[k] == "-n")) ++k;
    // The words are joined and then split again by the phone's shell rules, because adb passes a
    // shell command on as one line.
    shell_line = join(rest, k);
    try {
      shell = split_shell_line(shell_line);
    } catch (const ShellSyntaxError& e) {
      syntax_error = std::string("/system/bin/sh: ") + e.what();
      shell = ShellLine{};
      // One empty command keeps commands.front() valid below. The error itself waits until the
      // journal is written and the faults are tested.
      shell->commands.emplace_back();
    }
  }

  // Names the invocation for fire_fault: "shell ls -l" gives "ls", an empty shell line "shell",
  // and "get-state" "other".
  std::string fault_command = shell ? (shell->commands.front().empty() ? "shell" : shell->commands.front()[0])
                              : command == "devices" || command == "pull" || command == "install" ? command
                                                                                                  : "other";
  std::optional<std::string> screen;
  if (serial) screen = sim.current_screen(*serial);
  store.journal(args, serial ? &*serial : nullptr, command, screen, shell ? &*shell : nullptr, shell_line,
                time ? std::optional<double>(time->start()) : std::nullopt);

  // For a shell line, "match" sees only the line itself; for other commands it sees all arguments,
  // global options such as "-s" included.
  const std::string match_text = shell ? shell_line : join(args);
  const bool is_dump = fault_command == "uiautomator";
  const json* fault = nullptr;
  // The listing is left out here because list_devices works out for itself which faults show.
  if (command != "devices") {
    fault = fire_fault(sim, fault_command, match_text, serial ? &*serial : nullptr, is_dump);
    if (fault && fault->value("kind", "") == "hang") {
      // The counters are saved and the lock given up before sleeping, so that other invocations
      // can run meanwhile. Afterwards the fault is cleared and the command runs as usual, only
      // late.
      store.save();
      store.unlock();
      std::this_thread::sleep_for(std::chrono::duration<double>(fault->value("seconds", 3600.0)));
      store.relock();
      fault = nullptr;
    }
  }

  const bool crlf = scenario.crlf_for(serial ? &*serial : nullptr);
  long flood = 0;
  if (command == "devices") {
    o = list_devices(sim, !rest.empty() && rest[0] == "-l");
  } else if (command == "start-server" || command == "kill-server") {
    if (command == "kill-server") store.data()["daemon_started"] = false;
  } else if (!serial) {
    o.err = select_error;
    o.code = 1;
  } else if (fault && (fault->value("kind", "") == "fail" || fault->value("kind", "") == "output")) {
    // These kinds replace the command, so for a shell line none of its commands runs. "fail"
    // defaults to "error: closed" and exit code 1, "output" to no error text and 0. A
    // stdout_base64 member wins over stdout and gives empty output when it cannot be decoded.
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
    // Fault kinds not handled above, such as the dump kinds, do not stop the command;
    // run_shell_command receives them.
    const std::string st = scenario.device(*serial)->value("state", "device");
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
      if (time) time->spend(time->profile().pull);
      o = pull_file(sim, *serial, rest);
    } else if (command == "install") {
      if (time) time->spend(time->profile().install);
      o = install_apk(sim, *serial, rest);
    } else if (shell) {
      if (!syntax_error.empty()) {
        o.err = syntax_error;
        o.code = 1;
      } else {
        try {
          for (std::size_t c = 0; c < shell->commands.size(); ++c) {
            if (c > 0) {
              // Operator c - 1 stands between commands c - 1 and c. A skipped command leaves
              // o.code alone, so in "false && a || b" the 1 from "false" skips a and still lets b
              // run.
              const std::string& op = shell->operators[c - 1];
              if (op == "&&" && o.code != 0) continue;
              if (op == "||" && o.code == 0) continue;
            }
            const std::vector<std::string>& words = shell->commands[c];
            double cost = 0.0;
            if (time && !words.empty()) {
              const auto found = time->profile().program.find(words[0]);
              if (found != time->profile().program.end()) cost = found->second;
            }
            // A dump or a screenshot reads the screen part of the way through; anything else acts
            // at its end.
            const bool capture = !words.empty() && (words[0] == "uiautomator" || words[0] == "screencap");
            // The rest of a capture's cost is spent after the command has run, so both shares add
            // up to the full cost. A program missing from the profile costs nothing.
            if (time) time->spend(capture ? cost * CAPTURE_AT : cost);
            // A later command of the line meets the faults that name its own program.
            const json* own_fault = fault;
            if (c > 0) {
              own_fault = words.empty() ? nullptr
                                        : fire_fault(sim, words[0], join(words), &*serial,
                                                     words[0] == "uiautomator", true, true);
              const std::string kind = own_fault ? own_fault->value("kind", "") : "";
              if (kind == "hang") {
                std::this_thread::sleep_for(
                    std::chrono::duration<double>(own_fault->value("seconds", 3600.0)));
                own_fault = nullptr;
              }
            }
            Output part;
            const std::string own_kind = own_fault ? own_fault->value("kind", "") : "";
            // Only for later commands: when the first one meets such a fault, the whole line has
            // been answered before this loop.
            if (c > 0 && (own_kind == "fail" || own_kind == "output")) {
              part.out = own_fault->value("stdout", "");
              part.err = own_fault->value("stderr", own_kind == "fail" ? "error: closed" : "");
              part.code = own_fault->value("exit", own_kind == "fail" ? 1 : 0);
            } else {
              part = run_shell_command(sim, *serial, words, own_fault);
            }
            if (time && capture) time->spend(cost * (1.0 - CAPTURE_AT));
            if (shell->redirects.size() > c) apply_redirects(shell->redirects[c], part);
            // Programs end their lines; `cat` and `screencap` hand over bytes as they are, which only
            // a raw stream (exec-out) keeps so.
            const bool bytes = raw && !words.empty() && (words[0] == "cat" || words[0] == "screencap");
            // Ending each part's line here keeps the next command's output from running on in the
            // same line.
            if (!bytes && !part.out.empty() && part.out.back() != '\n') part.out += '\n';
            if (!part.err.empty() && part.err.back() != '\n') part.err += '\n';
            o.out += part.out;
            (raw ? o.out : o.err) += part.err;
            // The exit code of the last command that ran becomes the line's, and the next "&&" or
            // "||" tests it.
            o.code = part.code;
          }
        } catch (const std::exception& e) {
          // Output of the commands before the exception is kept and still printed.
          o.err += std::string("qox-phone-sim: ") + e.what() + "\n";
          o.code = 1;
        }
      }
    } else {
      o.err = "adb: unknown command " + command;
      o.code = 1;
    }
  }
  if (time) time->finish();
  // Saving and unlocking come before any output, so a slow reader does not keep other invocations
  // waiting for the state.
  store.save();
  store.unlock();

  if (!raw && !o.out.empty() && o.out.back() != '\n') o.out += '\n';
  if (!o.err.empty() && o.err.back() != '\n') o.err += '\n';
  emit(daemon_lines, stderr, false);
  // exec-out must return the exact bytes, so it overrides the device's CRLF setting.
  emit(o.out, stdout, crlf && !raw);
  if (flood > 0) {
    std::string chunk(65536, 'x');
    // A line end at every hundredth byte gives lines of 100 bytes. The last 36 bytes of a full
    // chunk have none, so the line across two chunks has 136.
    for (std::size_t k = 99; k < chunk.size(); k += 100) chunk[k] = '\n';
    long left = flood;
    while (left > 0) {
      // The last chunk is cut to what is left: a flood of 100000 bytes is written as 65536 and
      // 34464.
      std::size_t n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
      // A short write, as when the reader has closed the pipe, ends the flood instead of looping
      // on.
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

// Turns exceptions that escape run, for instance from the store or a badly typed scenario member,
// into one message and exit code 1. Exceptions from shell commands are caught inside run, which
// still saves the state.
int main(int argc, char** argv) {
  try {
    return qox::phone_sim::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qox-phone-sim: %s\n", e.what());
    return 1;
  }
}
