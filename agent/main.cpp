#include "agent/main.hpp"

#include <spdlog/fmt/fmt.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

#include "agent/app_tables_source.hpp"
#include "agent/device_probe.hpp"
#include "agent/platform_support.hpp"
#include "agent/runner.hpp"
#include "agent/scraper/replay.hpp"
#include "agent/scraper/runner.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/log.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> agent_logger() { return support::get_logger("qox.agent"); }

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

bool is_emulator(const std::string& serial, const std::string& model) {
  if (serial.rfind("emulator-", 0) == 0) return true;
  const std::string lower = support::to_lower(model);
  for (const char* marker : EMULATOR_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// What the command line was given (defaults are read from the environment when the parser is
// built, that is at start-up).
struct CliOptions {
  std::string server;
  std::string token;
  std::string adb;
  std::string data_dir;
  std::string ime;
  bool insecure = false;
  bool parallel = false;
  std::string app_tables;        // override file of the target app's tables
  std::string check_app_tables;  // a file to validate, then exit
  bool print_app_tables = false;
  std::string replay;  // a kept run or attempt folder to read again, then exit
};

constexpr const char* USAGE =
    "usage: qox-agent [-h] [--server SERVER] [--token TOKEN] [--adb ADB] [--data-dir DATA_DIR] "
    "[--ime IME] [--insecure] [--parallel] [--app-tables PATH] [--print-app-tables] "
    "[--check-app-tables PATH] [--replay FOLDER] [--version]";

// A yes/no environment variable: nothing when unset or empty; throws for a value that is neither.
std::optional<bool> env_switch(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  const std::string text = support::to_lower(support::trim(value));
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  throw std::invalid_argument(std::string(name) + " 无效：" + value + "（可用 1 或 0）");
}

void build_parser(CLI::App& app, CliOptions& options) {
  const char* server = std::getenv("QOX_SERVER");
  options.server = server && *server ? server : default_server();
  options.token = env_or("QOX_AGENT_TOKEN", "");
  options.adb = env_or("ADB_PATH", "");
  options.ime = env_or("ADB_KEYBOARD_IME", DEFAULT_IME);
  options.app_tables = env_or("QOX_APP_TABLES", "");

  app.description("Quillmere Orvex 采集节点");
  app.set_help_flag("-h,--help", "显示这段帮助后退出");
  // Defaults are deliberately not shown in the help: the token's default is a secret. An option
  // given twice takes its last value, as a script that appends an override expects.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("--server", options.server, "云端地址，默认连官方服务器；私有部署才需要填")
      ->multi_option_policy(last);
  app.add_option("--token", options.token, "节点令牌")->multi_option_policy(last);
  app.add_option("--adb", options.adb, "adb 可执行文件路径")->multi_option_policy(last);
  app.add_option("--data-dir", options.data_dir, "本地数据目录")->multi_option_policy(last);
  app.add_option("--ime", options.ime, "ADBKeyboard 输入法 id，中文搜索词依赖它")->multi_option_policy(last);
  app.add_flag("--insecure", options.insecure, "跳过 TLS 校验（仅自签证书时用）");
  app.add_flag("--parallel", options.parallel, "每台能用的手机同时各采一个任务（默认一次只用一台）");
  app.add_option(
         "--app-tables", options.app_tables,
         "目标应用表文件（App 改了 id 或文字时用），默认用数据目录里的 target-app.json，没有就用内置表")
      ->multi_option_policy(last);
  app.add_flag("--print-app-tables", options.print_app_tables, "打印正在用的目标应用表（JSON）后退出");
  app.add_option("--check-app-tables", options.check_app_tables, "检查一个目标应用表文件能不能用后退出")
      ->multi_option_policy(last);

  app.add_option("--replay", options.replay,
                 "不连手机、不连云端，用正在用的目标应用表重读一个运行目录（runs/<run_id>）或其中的 attempt_NN，"
                 "把会上传的快照和每个值的依据打印成 JSON 后退出")
      ->multi_option_policy(last);

  app.set_version_flag("--version", AGENT_VERSION, "显示版本号后退出");
}

// Writes a refused tables file's problems to standard error, one a line.
void report_refused_tables(const scraper::AppTablesError& e) {
  std::cerr << "目标应用表不能用：" << e.where() << "\n";
  for (const std::string& problem : e.problems()) std::cerr << "  " << problem << "\n";
  std::cerr << std::flush;
}

int check_app_tables(const std::string& path) {
  try {
    const scraper::AppTables tables = scraper::load_app_tables(path);
    std::cout << "目标应用表可以用：" << path << "（版本 " << tables.version << "）" << std::endl;
    return 0;
  } catch (const scraper::AppTablesError& e) {
    report_refused_tables(e);
    return 1;
  }
}

// The tables source of the command line (see AppTablesSource::open), or nothing after reporting a
// refused override. `output_root` is the data directory when known.
std::shared_ptr<AppTablesSource> open_app_tables(
    const CliOptions& options, std::optional<std::filesystem::path> output_root = std::nullopt) {
  try {
    if (!output_root && options.app_tables.empty())
      output_root = options.data_dir.empty() ? data_dir() : std::filesystem::path(options.data_dir);
    return AppTablesSource::open(options.app_tables, output_root.value_or(std::filesystem::path()));
  } catch (const scraper::AppTablesError& e) {
    report_refused_tables(e);
    return nullptr;
  }
}

// Reads a kept run again and prints {"snapshot", "evidence"} (0) or {"error", "evidence"} (1) on
// standard output; the scraper's narration goes to standard error so the output is only the JSON.
int replay(const CliOptions& options) {
  const auto source = open_app_tables(options);
  if (!source) return 1;
  support::set_narration_sink([](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
  const scraper::ReplayOutcome outcome = scraper::replay_folder(options.replay, source->current());
  std::cout << scraper::replay_json(outcome).dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
  return outcome.snapshot ? 0 : 1;
}

int run_command_line(int argc, char** argv) {
  force_utf8_output();

  const char* level = std::getenv("LOG_LEVEL");
  try {
    support::init_logging(level ? level : "INFO");
  } catch (const std::exception&) {
    std::cerr << "LOG_LEVEL 无效：" << (level ? level : "")
              << "（可用 DEBUG、INFO、WARNING、ERROR、CRITICAL）" << std::endl;
    return 1;
  }

  CliOptions options;
  try {
    options.parallel = env_switch("QOX_PARALLEL").value_or(false);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  CLI::App app("Quillmere Orvex 采集节点", "qox-agent");
  build_parser(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(e);  // --help, --version
    std::cerr << USAGE << "\n"
              << "qox-agent: error: " << e.what() << std::endl;
    return 2;
  }

  if (!options.check_app_tables.empty()) return check_app_tables(options.check_app_tables);
  if (!options.replay.empty()) return replay(options);
  if (options.print_app_tables) {
    const auto source = open_app_tables(options);
    if (!source) return 1;
    std::cout << scraper::app_tables_text(*source->current()) << std::flush;
    return 0;
  }

  if (options.token.empty()) {
    std::cerr << "需要 --token（或环境变量 QOX_AGENT_TOKEN）。\n"
              << "令牌在管理后台的「采集节点」页签发。\n"
              << "服务器默认是 " << options.server << "，私有部署用 --server 覆盖。" << std::endl;
    return 1;
  }

  std::string adb = options.adb;
  if (adb.empty()) adb = adb_executable().value_or("");
  if (adb.empty()) {
    std::cerr << "未找到 adb。请安装 Android Platform Tools，或用 --adb 指定路径。\n"
              << "  macOS:   brew install --cask android-platform-tools\n"
              << "  Windows: 下载 platform-tools 解压后用 --adb 指向 adb.exe" << std::endl;
    return 1;
  }

  std::filesystem::path output_root;
  if (!options.data_dir.empty()) {
    output_root = options.data_dir;
  } else {
    try {
      output_root = data_dir();
    } catch (const std::exception& e) {
      std::cerr << "无法创建数据目录：" << e.what() << std::endl;
      return 1;
    }
  }

  // An override the user put in place but that cannot be used stops the node: collecting with the
  // built-in tables would fail every task the override was meant to fix.
  const auto tables = open_app_tables(options, output_root);
  if (!tables) return 1;

  agent_logger()->info("节点启动 v{} | 平台 {} | adb {} | 数据目录 {} | 目标应用表 {}", AGENT_VERSION,
                       platform_release(), adb, output_root.string(), tables->current()->version);
  if (options.parallel) agent_logger()->info("并行采集：每台能用的手机各开一个采集线程");

  RunnerOptions runner_options;
  runner_options.server = options.server;
  runner_options.token = options.token;
  runner_options.adb_path = adb;
  runner_options.output_root = output_root;
  runner_options.ime = options.ime;
  runner_options.agent_version = AGENT_VERSION;
  runner_options.insecure = options.insecure;
  runner_options.parallel = options.parallel;
  runner_options.app_tables = tables;
  auto runner = Runner::create(std::move(runner_options));

  // A signal may come before the loop runs; start() clears the stop flag, so the request is
  // remembered here and honoured once the loop has started.
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Runner> weak = runner;
  install_signal_handlers([weak, stop_requested] {
    stop_requested->store(true);
    if (auto r = weak.lock()) r->stop();
  });

  int code = 0;
  try {
    runner->start();
    if (stop_requested->load()) runner->stop();
    code = runner->wait();
  } catch (...) {
    agent_logger()->info("节点已退出");
    throw;
  }
  if (code != 0) {
    const Json state = runner->snapshot();
    agent_logger()->error("退出码 {}：{}（{}）", code, state.value("headline", ""), state.value("last_error", ""));
  }
  agent_logger()->info("节点已退出");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "启动失败：" << e.what() << std::endl;
    return 1;
  }
}

Json parse_device_lines(std::string_view text) {
  // `adb devices -l`: "<serial padded to 22> <state> key:value ...". Serials and attributes
  // never hold blanks; states such as "no permissions (...)" are several words and so never
  // match the state word, which is how they (and daemon lines) drop out.
  static const support::Regex line_re(R"(^(\S+)\s+(device|offline|unauthorized)\b(.*)$)");
  const std::string valid = support::replace_invalid_utf8(text);

  Json devices = Json::array();
  std::size_t pos = 0;
  while (pos <= valid.size()) {
    // Any line-break convention: "\n", "\r\n", and the "\r\r\n" some phone and adb pairs write.
    auto end = valid.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = valid.size();
    const std::string line = support::trim(std::string_view(valid).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.rfind("List of devices", 0) == 0) continue;

    auto match = line_re.search(line);
    if (!match) continue;
    std::map<std::string, std::string> attributes;
    for (const auto& word : support::split_whitespace(match->str(3))) {
      auto colon = word.find(':');
      if (colon != std::string::npos) attributes[word.substr(0, colon)] = word.substr(colon + 1);
    }

    Json record = Json::object();
    const std::string serial = match->str(1);
    const std::string state = match->str(2);
    record["serial"] = serial;
    record["connection_status"] = state == "device" ? "online" : state;
    auto model = attributes.find("model");
    record["model"] = model != attributes.end() ? Json(model->second) : Json(nullptr);
    record["is_emulator"] = is_emulator(serial, model != attributes.end() ? model->second : "");
    devices.push_back(std::move(record));
  }
  return devices;
}

Json list_devices(const std::string& adb_path, bool probe_details, double timeout_seconds) {
  return list_devices(
      adb_path,
      [probe_details](const std::string&) { return probe_details ? std::make_shared<int>(0) : std::shared_ptr<int>(); },
      timeout_seconds);
}

Json list_devices(const std::string& adb_path, const ProbeClaim& claim, double timeout_seconds) {
  const std::vector<std::string> argv{adb_path, "devices", "-l"};
  support::ProcessOptions process_options;
  process_options.timeout_seconds = timeout_seconds;
  support::ProcessResult result;
  try {
    result = support::run_process(argv, process_options);
  } catch (const std::exception& e) {
    agent_logger()->warn("adb 不可用：{}", e.what());
    return Json::array();
  }
  if (result.timed_out) {
    agent_logger()->warn("adb 不可用：{}", "命令 " + support::join_command(argv) + " 超过 " +
                                               fmt::format("{:g}", timeout_seconds) + " 秒未结束");
    return Json::array();
  }

  Json devices = parse_device_lines(result.out);

  // Read at every listing: the probe follows the environment, not the Runner's --ime.
  const std::string ime = env_or("ADB_KEYBOARD_IME", DEFAULT_IME);
  for (auto& record : devices) {
    if (record["connection_status"] != "online" || record["is_emulator"] == true) continue;
    const std::string serial = record["serial"].get<std::string>();
    const std::shared_ptr<void> held = claim ? claim(serial) : nullptr;
    if (!held) continue;
    try {
      Json found = probe(adb_path, serial, scraper::app_tables().DEWU_PACKAGE, ime);
      if (found.is_object())
        for (auto it = found.begin(); it != found.end(); ++it) record[it.key()] = it.value();
    } catch (const std::exception& e) {
      agent_logger()->debug("设备 {} 探测失败\n{}", serial, e.what());
    } catch (...) {
      agent_logger()->debug("设备 {} 探测失败", serial);
    }
  }
  return devices;
}

std::vector<std::string> ranked_devices(const Json& devices) {
  // A phone that cannot collect (no target app, no input method) would fail every task while a
  // ready phone sits idle, so the ready ones come first; the rest keep today's order.
  std::vector<std::string> ready, with_app, others;
  if (!devices.is_array()) return {};
  for (const auto& record : devices) {
    if (!record.is_object()) continue;
    auto status = record.find("connection_status");
    auto emulator = record.find("is_emulator");
    auto serial = record.find("serial");
    if (status == record.end() || *status != "online") continue;
    if (emulator != record.end() && *emulator == true) continue;
    if (serial == record.end() || !serial->is_string()) continue;
    auto app = record.find("has_target_app");
    if (readiness_problems(record).empty())
      ready.push_back(serial->get<std::string>());
    else if (app != record.end() && *app == true)
      with_app.push_back(serial->get<std::string>());
    else
      others.push_back(serial->get<std::string>());
  }
  ready.insert(ready.end(), with_app.begin(), with_app.end());
  ready.insert(ready.end(), others.begin(), others.end());
  return ready;
}

std::optional<std::string> pick_device(const Json& devices) {
  auto ranked = ranked_devices(devices);
  if (ranked.empty()) return std::nullopt;
  return ranked.front();
}

namespace {
FreeSpaceProbe& current_free_space_probe() {
  static FreeSpaceProbe probe = [](const std::filesystem::path& path) -> std::optional<std::uintmax_t> {
    std::error_code ec;
    const auto info = std::filesystem::space(path, ec);
    if (ec) return std::nullopt;
    return info.available;
  };
  return probe;
}
}  // namespace

const FreeSpaceProbe& free_space_probe() { return current_free_space_probe(); }

FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe) {
  FreeSpaceProbe previous = current_free_space_probe();
  current_free_space_probe() = std::move(probe);
  return previous;
}

bool usable_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id == "." || run_id == "..") return false;
  // A NUL would cut the folder name short at the system call, so two run ids could share a
  // folder; on Windows a colon would make the name a drive-relative path outside runs/.
  if (run_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
#ifdef _WIN32
  if (run_id.find(':') != std::string_view::npos) return false;
#endif
  return true;
}

TaskOutcome run_task(const Json& task, const std::string& adb_path, const std::filesystem::path& output_root,
                     const std::string& device_serial, const std::string& ime, support::Clock* clock,
                     std::shared_ptr<const scraper::AppTables> tables) {
  std::shared_ptr<support::Clock> real;
  if (!clock) {
    real = support::system_clock();
    clock = real.get();
  }
  auto text_of = [&task](const char* name) -> std::optional<std::string> {
    if (!task.is_object()) return std::nullopt;
    auto it = task.find(name);
    if (it == task.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  TaskOutcome outcome;
  const std::string run_id = text_of("run_id").value_or("");
  if (!usable_run_id(run_id)) {
    outcome.error = BAD_RUN_ID_ERROR;
    return outcome;
  }
  const std::filesystem::path run_folder = output_root / "runs" / run_id;
  try {
    std::filesystem::create_directories(run_folder);
  } catch (const std::exception& e) {
    outcome.error = std::string("无法创建运行目录：") + e.what();
    return outcome;
  }

  // A full disk shows up deep in the scrape as a file that "does not exist"; name the real cause.
  const auto low_space = [&run_folder]() -> std::optional<std::string> {
    const auto available = free_space_probe()(run_folder);
    if (!available || *available >= MIN_FREE_BYTES) return std::nullopt;
    return "数据目录所在的磁盘快满了（只剩 " + std::to_string(*available / (1024 * 1024)) + " MB），存不下采集现场：" +
           run_folder.string();
  };
  if (auto full = low_space()) {
    outcome.error = *full;
    return outcome;
  }

  const double start = clock->monotonic();
  try {
    auto entry_type = text_of("entry_type");
    auto entry_value = text_of("entry_value");
    if (!entry_type) throw std::runtime_error("任务缺少 entry_type");
    if (!entry_value) throw std::runtime_error("任务缺少 entry_value");
    scraper::ScrapeRequest request;
    request.entry_type = *entry_type;
    request.entry_value = *entry_value;
    request.output_dir = run_folder;
    request.device_id = device_serial;
    // The adb the node was started with, whatever ADB_PATH says.
    if (!adb_path.empty()) request.adb_path = adb_path;
    request.adb_keyboard_ime = ime;
    request.attempts = TASK_ATTEMPTS;
    request.app_tables = std::move(tables);
    outcome.snapshot = scraper::snapshot_to_dict(scraper::run_scrape(request));
  } catch (const std::exception& e) {
    outcome.error = e.what();
  } catch (...) {
    outcome.error = "";
  }
  if (outcome.error) {
    if (auto full = low_space()) outcome.error = *full + "（" + *outcome.error + "）";
  }
  const double elapsed = std::trunc(clock->monotonic() - start);
  outcome.duration_seconds = static_cast<int>(std::clamp(elapsed, 0.0, 2147483647.0));
  return outcome;
}

}  // namespace qox
