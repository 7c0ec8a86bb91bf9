#include "agent/command_line.hpp"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app_tables_source.hpp"
#include "agent/client.hpp"
#include "agent/constants.hpp"
#include "agent/platform_support.hpp"
#include "agent/runner.hpp"
#include "agent/scraper/replay.hpp"
#include "agent/support/log.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/text.hpp"
#include "qox/build_config.hpp"

namespace qox {

namespace {

std::shared_ptr<spdlog::logger> agent_logger() { return support::get_logger("qox.agent"); }

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

// What the command line was given (defaults are read from the environment when the parser is
// built, that is at start-up).
struct CliOptions {
  std::string server;
  std::string token;
  std::string token_file;  // a private file holding the token, for unattended runs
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
    "usage: qox-agent [-h] [--server SERVER] [--token TOKEN | --token-file PATH] [--adb ADB] [--data-dir "
    "DATA_DIR] "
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
  options.ime = default_ime();
  options.app_tables = env_or("QOX_APP_TABLES", "");

  app.description("Quillmere Orvex 采集节点");
  app.set_help_flag("-h,--help", "显示这段帮助后退出");
  // Defaults are deliberately not shown in the help: the token's default is a secret. An option
  // given twice takes its last value, as a script that appends an override expects.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("--server", options.server, "云端地址，默认连官方服务器；私有部署才需要填")
      ->multi_option_policy(last);
  auto* token = app.add_option("--token", options.token, "节点令牌")->multi_option_policy(last);
  app.add_option("--token-file", options.token_file,
                 "从文件读取节点令牌（无人值守时用；文件只能由本人读写，如 chmod 600）")
      ->multi_option_policy(last)
      ->excludes(token);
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

  app.add_option(
         "--replay", options.replay,
         "不连手机、不连云端，用正在用的目标应用表重读一个运行目录（runs/<run_id>）或其中的 attempt_NN，"
         "把会上传的快照和每个值的依据打印成 JSON 后退出")
      ->multi_option_policy(last);

  app.set_version_flag("--version", AGENT_VERSION, "显示版本号后退出");
}

// The token a token file holds: its text without a byte-order mark (an editor may write one) and
// the blanks and line breaks around it. Throws std::runtime_error naming `file` when the text is no
// bare token of the form the service issues (its prefix first, as the desktop client checks), and
// says what is in the way; the token itself is never shown.
std::string token_in_file(const std::string& text, const std::string& file) {
  static constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
  std::string_view bytes = text;
  if (bytes.starts_with(UTF8_MARK)) bytes.remove_prefix(UTF8_MARK.size());
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") || !support::is_valid_utf8(bytes))
    throw std::runtime_error(file + " 不是 UTF-8 文本（可能存成了 UTF-16），请存成 UTF-8");
  const std::string token = support::trim(bytes);
  if (token.empty()) throw std::runtime_error(file + " 是空的");
  const std::string prefix = build::NODE_TOKEN_PREFIX;
  if (!token.starts_with(prefix)) {
    // "QOX_AGENT_TOKEN=qoxn_…" (an environment file's line) or "export …": say what is before it.
    if (const std::size_t at = token.find(prefix); at != std::string::npos) {
      throw std::runtime_error(file + " 里应该只有令牌本身（以 " + prefix + " 开头），令牌前面多了“" +
                               support::shorten(support::trim(token.substr(0, at)), 40) + "”，请删掉");
    }
    throw std::runtime_error(file + " 里的令牌格式不对，应该以 " + prefix + " 开头");
  }
  if (auto problem = token_problem(token)) throw std::runtime_error(file + "：" + *problem);
  return token;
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

int run(int argc, char** argv) {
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

  if (!options.token_file.empty()) {
    // The file's token replaces QOX_AGENT_TOKEN; a file that others can read is refused, since
    // the token in it is no longer the node's secret.
    try {
      options.token = token_in_file(read_private_file(options.token_file), options.token_file);
    } catch (const std::exception& e) {
      std::cerr << "令牌文件不能用：" << e.what() << std::endl;
      return 1;
    }
  }

  if (options.token.empty()) {
    std::cerr << "需要 --token（或环境变量 QOX_AGENT_TOKEN）。\n"
              << "令牌在管理后台的「采集节点」页签发。\n"
              << "服务器默认是 " << options.server << "，私有部署用 --server 覆盖。" << std::endl;
    return 1;
  }

  if (auto problem = token_problem(options.token)) {
    std::cerr << *problem << std::endl;
    return 1;
  }

  std::string adb = options.adb;
  if (adb.empty()) adb = adb_executable().value_or("");
  if (adb.empty()) {
    std::cerr << "未找到 adb。请安装 Android Platform Tools，或用 --adb 指定路径。\n"
              << "  macOS:   brew install --cask android-platform-tools\n"
              << "  Windows: 下载 platform-tools 解压后用 --adb 指向 adb.exe\n"
              << "  Linux（Debian/Ubuntu）：sudo apt install adb" << std::endl;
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
  runner_options.sleeper = support::sleeper_from_environment();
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
    agent_logger()->error("退出码 {}：{}（{}）", code, state.value("headline", ""),
                          state.value("last_error", ""));
  }
  agent_logger()->info("节点已退出");
  return code;
}

}  // namespace

int run_command_line(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "启动失败：" << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qox
