#include "agent/gui/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "agent/activity_store.hpp"
#include "agent/app_tables_source.hpp"
#include "agent/client.hpp"
#include "agent/constants.hpp"
#include "agent/device_setup.hpp"
#include "agent/gui/single_instance.hpp"
#include "agent/platform_support.hpp"
#include "agent/runner.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/support/process.hpp"
#include "agent/support/stop_flag.hpp"
#include "agent/support/text.hpp"
#include "qox/build_config.hpp"

namespace qox::gui {

const char* const ADB_MISSING_TEXT =
    "没找到 adb。它是驱动安卓手机的工具，需要先装：\n"
    "macOS：终端里执行 brew install --cask android-platform-tools\n"
    "Windows：下载 Android Platform Tools，解压后把目录加进 PATH\n"
    "Linux（Debian/Ubuntu）：sudo apt install adb";

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui"); }

// The bare success record has no "error" key, while outcome() carries one even on success, as an
// empty string.
Json ok_record() { return Json{{"ok", true}}; }
Json failed(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
Json outcome(bool ok, const std::string& error) { return Json{{"ok", ok}, {"error", error}}; }

// The first word is the program; open_with appends the target after whatever words stand here.
std::vector<std::string> default_opener() {
  const std::string platform = platform_name();
  if (platform::is_macos(platform)) return {"open"};
  if (platform::is_windows(platform)) return {"explorer"};
  return {"xdg-open"};
}

// How long the opener may take: it hands the target over to the browser or the file manager and
// ends; one that hangs is not waited for beyond this.
constexpr double OPENER_SECONDS = 30.0;

// What the system's opener could not open: the sentence for the page (what()) and, as its detail,
// the opener's own output and status.
class OpenFailed : public std::runtime_error {
 public:
  OpenFailed(const std::string& sentence, std::string detail)
      : std::runtime_error(sentence), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Starts the system's opener with `target` as its one argument (never through a shell) and
// waits for it. Throws OpenFailed, saying in words what could not be opened (`what`: "文件夹",
// "网址") and why: the opener missing, hanging, or ending with a non-zero status (xdg-open does
// when no program is set up for the target).
void open_with(const std::vector<std::string>& opener, const std::string& target, const std::string& what) {
  std::vector<std::string> argv = opener;
  argv.push_back(target);
  const std::string program = opener.empty() ? "" : opener.front();
  support::ProcessOptions options;
  options.timeout_seconds = OPENER_SECONDS;
  support::ProcessResult result;
  try {
    result = support::run_process(argv, options);
  } catch (const std::exception& e) {
    throw OpenFailed("这台电脑上找不到打开" + what + "的程序", support::replace_invalid_utf8(e.what()));
  }
  if (result.timed_out)
    throw OpenFailed("打开" + what + "的程序过了 30 秒还没有反应", program + " 过了 30 秒没有反应");
  // explorer answers 1 even when it opened the folder; its status says nothing.
  if (result.exit_code != 0 && program != "explorer") {
    std::string output = support::trim(support::replace_invalid_utf8(result.err + result.out));
    output = support::char_prefix(output, 200);
    throw OpenFailed(
        "这台电脑没有设置用哪个程序打开" + what,
        program + " 退出码 " + std::to_string(result.exit_code) + (output.empty() ? "" : "：" + output));
  }
}

// The page's answer to a failed open.
Json open_failure(const OpenFailed& e) {
  return Json{{"ok", false}, {"error", e.what()}, {"detail", e.detail()}};
}

// The argument at `index` as text: absent or null is "", anything else but text is refused.
std::string text_arg(const Json& args, std::size_t index) {
  // The index counts from 0 but the message counts from 1, so a number passed at index 1 is
  // reported as argument 2. Treating absent as "" is what lets the page leave out trailing
  // arguments, such as the server of a connect.
  if (index >= args.size() || args[index].is_null()) return "";
  if (!args[index].is_string())
    throw std::invalid_argument("第 " + std::to_string(index + 1) + " 个参数应该是文本");
  return args[index].get<std::string>();
}

}  // namespace

// Fills in only the members the caller left empty, so a supplied one is never replaced. The order
// matters in one place: data_dir has to be filled before the activity store is built from it.
Api::Api(ApiOptions options) : options_(std::move(options)) {
  if (options_.agent_version.empty()) options_.agent_version = AGENT_VERSION;
  if (!options_.config) options_.config = ClientConfig::system();
  if (!options_.data_dir) options_.data_dir = [] { return data_dir(); };
  if (!options_.find_adb) options_.find_adb = [] { return adb_executable(); };
  if (options_.opener.empty()) options_.opener = default_opener();
  if (!options_.make_runner)
    options_.make_runner = [](RunnerOptions o) { return Runner::create(std::move(o)); };
  if (!options_.sleeper) options_.sleeper = support::sleeper_from_environment();
  if (!options_.activity) {
    // Finding the data folder may throw, and that must not keep the window from opening. The
    // activity pointer then stays null, which get_state answers with an empty feed and a count of
    // 0.
    try {
      options_.activity = std::make_shared<ActivityStore>(options_.data_dir() / "activity.json");
    } catch (const std::exception& e) {
      logger()->warn("找不到数据文件夹，今天的记录只留在内存里：{}", e.what());
    }
  }
  if (!options_.autostart) options_.autostart = system_autostart(detail::program_path());
  if (!options_.download_dir) options_.download_dir = [] { return detail::download_dir(); };
}

Api::~Api() {
  // A Runner nobody shut down is told to stop; its own thread keeps it alive until it has.
  std::lock_guard lock(mutex_);
  if (runner_) runner_->stop(0);
  for (auto& runner : retired_) runner->stop(0);
}

// Accepts null, in which case only the sweep at the end runs. The wait in stop() happens with
// mutex_ held, so other calls needing that lock wait too, for up to stop_seconds.
void Api::retire(std::shared_ptr<Runner> runner) {
  if (runner) {
    runner->stop(options_.stop_seconds);
    if (runner->is_running()) {
      logger()->warn("采集循环 {} 秒内没有停下，让它做完手上的任务", options_.stop_seconds);
      retired_.push_back(std::move(runner));
    }
  }
  // Also drops Runners retired by earlier calls that have finished since, which keeps the list
  // from growing over many reconnects.
  std::erase_if(retired_, [](const auto& r) { return !r->is_running(); });
}

Json Api::get_state() {
  const ConfigRecord config = options_.config->load();
  std::shared_ptr<Runner> runner;
  std::shared_ptr<Runner> finishing;  // let go at a pause, still doing its task in hand
  std::string setup_error;
  std::string close_pending;
  {
    std::lock_guard lock(mutex_);
    runner = runner_;
    setup_error = setup_error_;
    close_pending = close_pending_;
    for (const auto& r : retired_)
      if (r->is_running()) finishing = r;
  }
  const std::string fallback_server = default_server();
  const std::string override_server = config.server.value_or("");
  Json state = Json::object();
  state["version"] = options_.agent_version;
  state["configured"] = config.token && !config.token->empty();
  state["default_server"] = fallback_server;
  state["server_override"] = override_server;
  state["setup_error"] = setup_error;
  // The client's own keys go after the twelve of the state (those above and the Runner's), which
  // keep their order whether or not a Runner exists.
  Json extras = Json::object();
  extras["server_address"] = override_server.empty() ? fallback_server : override_server;
  extras["token_prefix"] = build::NODE_TOKEN_PREFIX;
  extras["close_pending"] = !close_pending.empty();
  extras["close_kind"] = close_pending;  // "collecting", "background" or ""
  extras["background"] = background_.load();
  extras["autostart"] = Json{{"supported", options_.autostart->supported()},
                             {"enabled", options_.autostart->supported() && options_.autostart->enabled()}};
  // Paused: a token is saved and nothing collects. A pause in the middle of a task lets the
  // Runner finish it; the page shows that task until it is done.
  // Blocked: a token is saved but collecting could not start (no adb, unusable tables); that is
  // not a pause staff made, and the state says which it is.
  extras["blocked"] = !runner && state["configured"].get<bool>() && !setup_error.empty();
  extras["paused"] = !runner && state["configured"].get<bool>() && setup_error.empty();
  extras["finishing"] = !runner && finishing != nullptr;
  const ActivityStore* activity = options_.activity.get();
  if (!runner) {
    state["connection"] = "idle";
    state["headline"] = extras["blocked"].get<bool>()  ? "还不能采集"
                        : extras["paused"].get<bool>() ? "已暂停"
                                                       : "未连接";
    state["server"] = server_label(override_server.empty() ? fallback_server : override_server);
    state["devices"] = finishing ? finishing->snapshot()["devices"] : Json::array();
    state["events"] = activity ? activity->events() : Json::array();
    state["completed_today"] =
        activity ? activity->completed(support::system_clock()->local_now().date_text()) : 0;
    state["last_error"] = "";
    state["last_error_words"] = "";
    state["problem"] = "";
    const auto answered =
        activity ? activity->answered_at(extras["server_address"].get<std::string>()) : std::nullopt;
    state["server_answered_at"] = answered ? Json(*answered) : Json(nullptr);
    extras["installs"] = installs_for(state["devices"]);
    state.update(extras);
    return state;
  }
  Json snapshot = runner->snapshot();  // outside the Api lock; takes the Runner's own
  for (const char* key : {"connection", "headline", "server", "devices", "events", "completed_today",
                          "last_error", "last_error_words", "problem", "server_answered_at"})
    state[key] = std::move(snapshot[key]);
  extras["installs"] = installs_for(state["devices"]);
  state.update(extras);
  return state;
}

namespace {

// The fix code of the phone in a device list, or nothing when the phone is not listed.
std::optional<std::string> fixable_of(const Json& devices, const std::string& serial) {
  if (!devices.is_array()) return std::nullopt;
  for (const auto& d : devices)
    if (d.is_object() && d.value("serial", "") == serial) return d.value("fixable", "");
  return std::nullopt;
}

}  // namespace

Json Api::installs_for(const Json& devices) {
  std::lock_guard lock(install_mutex_);
  // An install's outcome belongs to the phone as it was when the install ended: once the phone
  // shows another state (ADBKeyBoard found and on, or gone again, or the phone unplugged), the
  // old words would describe a phone that is no longer there.
  std::erase_if(installs_, [&](const auto& entry) {
    const InstallProgress& p = entry.second;
    return !p.running && p.state_then != fixable_of(devices, entry.first);
  });
  Json installs = Json::object();
  for (const auto& [serial, p] : installs_)
    installs[serial] = Json{{"running", p.running}, {"step", p.step}, {"steps", INSTALL_STEPS},
                            {"text", p.text},       {"ok", p.ok},     {"error", p.error}};
  return installs;
}

std::optional<std::string> Api::phone_fix(const std::string& serial) {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard lock(mutex_);
    runner = runner_;
  }
  if (!runner) return std::nullopt;
  return fixable_of(runner->snapshot()["devices"], serial);
}

Json Api::connect(const std::string& token_text, const std::string& server_text) {
  // Either field may hold the admin console's whole command line: each keeps the value it stands
  // for, and a value one field lacks comes from a command pasted into the other.
  const TokenField token_field = read_token_field(token_text);
  const ServerField server_field = read_server_field(server_text);
  std::string token = token_field.token;
  if (token.empty() && !token_field.from_command) token = server_field.token;
  std::string server = server_field.server;
  if (server.empty() && server_field.problem.empty()) server = support::trim(token_field.server);
  if (token.empty() && token_field.from_command)
    return outcome(false,
                   std::string("粘贴的内容里没有令牌（以 ") + build::NODE_TOKEN_PREFIX + " 开头的那段）");
  // The token's own checks come first; then a server field that holds no address is refused
  // rather than replaced by the default.
  if (!token.empty() && token.rfind(build::NODE_TOKEN_PREFIX, 0) == 0 && !server_field.problem.empty())
    return outcome(false, server_field.problem);
  return connect_checked(token, server);
}

Json Api::connect_checked(const std::string& token, std::string server) {
  if (token.empty()) return outcome(false, "请填写令牌");
  const std::string prefix = build::NODE_TOKEN_PREFIX;
  if (token.rfind(prefix, 0) != 0) return outcome(false, "令牌格式不对，应该以 " + prefix + " 开头");
  // Refused before anything is saved: the credential store would keep such a token cut short (at a
  // NUL) or the cloud would never accept it.
  if (auto problem = token_problem(token)) return outcome(false, *problem);
  if (token.find(' ') != std::string::npos)
    return outcome(false, "令牌里不能有空格：请只粘贴令牌，或者粘贴管理后台的整条启动命令");
  const std::string fallback_server = default_server();
  if (server.empty()) server = fallback_server;
  // Only an address is ever saved as the server (client.json), never a token or a command line.
  if (server != fallback_server)
    if (auto problem = address_problem(server)) return outcome(false, *problem);
  const std::optional<std::string> adb = options_.find_adb();
  if (!adb) {
    std::lock_guard lock(mutex_);
    setup_error_ = ADB_MISSING_TEXT;
    return outcome(false, ADB_MISSING_TEXT);
  }
  const std::filesystem::path output_root = options_.data_dir();
  // The override in the data directory is checked before anything changes: one the user put there
  // but that cannot be used is shown as the setup error, and no Runner starts on the wrong tables.
  std::shared_ptr<AppTablesSource> tables;
  try {
    tables = AppTablesSource::open("", output_root);
  } catch (const scraper::AppTablesError& e) {
    const std::string message = "目标应用表不能用：" + std::string(e.what());
    std::lock_guard lock(mutex_);
    setup_error_ = message;
    return outcome(false, message);
  }
  // A storage error leaves this call here: nothing else has changed.
  options_.config->save(token, server != fallback_server ? std::optional<std::string>(server) : std::nullopt);

  RunnerOptions runner_options;
  runner_options.server = server;
  runner_options.token = token;
  runner_options.adb_path = *adb;
  runner_options.output_root = output_root;
  runner_options.ime = default_ime();
  runner_options.agent_version = options_.agent_version;
  runner_options.insecure = false;
  runner_options.app_tables = std::move(tables);
  runner_options.sleeper = options_.sleeper;
  runner_options.activity = options_.activity;

  std::lock_guard lock(mutex_);
  setup_error_.clear();
  retire(std::exchange(runner_, nullptr));
  auto runner = options_.make_runner(std::move(runner_options));
  runner->start();
  runner_ = std::move(runner);
  return outcome(true, "");
}

Json Api::resume() {
  const ConfigRecord config = options_.config->load_fresh();
  if (!config.token || config.token->empty()) return outcome(false, "还没有保存的令牌");
  return connect_checked(*config.token, config.server.value_or(""));
}

// Harmless without a Runner: the exchange yields null and retire only sweeps the list.
Json Api::disconnect() {
  std::lock_guard lock(mutex_);
  retire(std::exchange(runner_, nullptr));
  return ok_record();
}

// The Runner is stopped before its token is removed. disconnect() takes and releases mutex_
// itself, so it must be called without the lock: std::mutex cannot be locked twice by one thread.
Json Api::forget() {
  disconnect();
  options_.config->clear();
  {
    std::lock_guard lock(mutex_);
    setup_error_.clear();
  }
  return ok_record();
}

Json Api::change_server(const std::string& text) {
  // A pasted command line gives its server; its token is not what this field is for.
  const ServerField field = read_server_field(text);
  if (!field.problem.empty()) return outcome(false, field.problem);
  const std::string server = field.server;
  if (server.empty()) return outcome(false, "请填写服务器地址");
  const ConfigRecord config = options_.config->load_fresh();
  if (!config.token || config.token->empty()) return outcome(false, "还没有保存的令牌");
  return connect_checked(*config.token, server);
}

Json Api::change_token(const std::string& text) {
  // A pasted command line gives its token; the server stays the one saved.
  const TokenField field = read_token_field(text);
  if (field.token.empty() && field.from_command)
    return outcome(false,
                   std::string("粘贴的内容里没有令牌（以 ") + build::NODE_TOKEN_PREFIX + " 开头的那段）");
  const ConfigRecord config = options_.config->load_fresh();
  return connect_checked(field.token, config.server.value_or(""));
}

// Replaces the whole record in one step, so get_state never sees a new step number beside an old
// text. Takes install_mutex_ itself; callers must not hold it.
void Api::set_install(const std::string& serial, const InstallProgress& progress) {
  std::lock_guard lock(install_mutex_);
  installs_[serial] = progress;
}

Json Api::install_ime(const std::string& serial, const std::string& apk_text) {
  return install(serial, apk_text, [](std::string error) { return error; });
}

Json Api::install(const std::string& serial, const std::string& apk_text,
                  const std::function<std::string(std::string)>& in_words) {
  {
    std::lock_guard lock(install_mutex_);
    auto it = installs_.find(serial);
    if (it != installs_.end() && it->second.running) return outcome(false, "这台手机正在安装，请等它装完");
  }
  InstallProgress progress;
  progress.running = true;
  progress.step = 1;
  progress.text = "正在找安装包";
  set_install(serial, progress);
  const auto finish = [&](bool ok, const std::string& failure) {
    const std::string error = ok ? failure : in_words(failure);
    progress.running = false;
    progress.ok = ok;
    progress.error = error;
    progress.text = ok ? "ADBKeyboard 已装好并启用。手机状态约 30 秒内刷新。" : error;
    progress.state_then = phone_fix(serial);
    set_install(serial, progress);
    return outcome(ok, error);
  };
  const std::optional<std::string> adb = options_.find_adb();
  if (!adb) return finish(false, "没找到 adb");
  std::filesystem::path apk = apk_text;
  if (apk.empty()) {
    std::filesystem::path downloads;
    try {
      downloads = options_.download_dir();
    } catch (const std::exception& e) {
      return finish(false, std::string("找不到下载文件夹：") + e.what());
    }
    auto found = newest_adb_keyboard_apk(downloads);
    if (!found)
      return finish(
          false,
          "下载文件夹 " + downloads.string() +
              " 里没有 ADBKeyboard*.apk。先点「下载 ADBKeyboard」，下载完再点「安装已下载的 ADBKeyBoard」；"
              "或者点「选择文件…」选安装包。");
    apk = *found;
  }
  try {
    install_ime_apk(*adb::process_adb(*adb), serial, apk, default_ime(), [&](const InstallStep& step) {
      progress.step = step.number;
      progress.text = step.text;
      set_install(serial, progress);
    });
  } catch (const SetupFailed& e) {
    return finish(false, e.what());
  }
  return finish(true, "");
}

Json Api::install_ime_file(const std::string& serial, const std::string& name, const std::string& base64) {
  // Checked before decoding: a file this big is refused without holding it twice in memory.
  if (base64.size() / 4 * 3 >= MAX_APK_BYTES)
    return outcome(false, "这个文件太大（20 MB 以上），不像 ADBKeyboard 的安装包：" + name);
  const std::optional<std::string> bytes = support::base64_decode(base64);
  if (!bytes) return outcome(false, "读不了选中的文件：" + name);
  std::filesystem::path copy;
  try {
    const auto folder = options_.data_dir() / "tmp";
    std::filesystem::create_directories(folder);
    // The copy's name is ours: the picked file's name only shows in messages.
    copy = folder / ("adbkeyboard-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".apk");
    support::write_file(copy, *bytes);
  } catch (const std::exception& e) {
    return outcome(false, std::string("没能保存选中的文件：") + e.what());
  }
  // Messages name the user's file, not our temporary copy.
  const std::string copy_text = copy.string();
  Json answer = install(serial, copy_text, [&](std::string error) {
    for (auto at = error.find(copy_text); at != std::string::npos;
         at = error.find(copy_text, at + name.size()))
      error.replace(at, copy_text.size(), name);
    return error;
  });
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  return answer;
}

// Failures of the system's autostart become an answer with the reason instead of an exception.
Json Api::set_autostart(bool on) {
  if (!options_.autostart->supported()) return outcome(false, "这个系统上还不能从窗口里设置开机自动启动");
  try {
    options_.autostart->set(on);
  } catch (const std::exception& e) {
    return outcome(false, e.what());
  }
  return outcome(true, "");
}

// Looks at retired Runners too, because a paused one may still be finishing a task. The list is
// copied under the lock and the snapshots are taken outside it. A device counts only when it is
// busy and has progress that is not null.
bool Api::collecting() {
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard lock(mutex_);
    if (runner_) runners.push_back(runner_);
    for (const auto& r : retired_) runners.push_back(r);
  }
  for (const auto& r : runners) {
    if (!r->is_running()) continue;
    const Json snapshot = r->snapshot();
    for (const auto& d : snapshot["devices"])
      if (d.value("state", "") == "busy" && d.contains("progress") && !d["progress"].is_null()) return true;
  }
  return false;
}

CloseAnswer Api::request_close() {
  std::string pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(close_pending_, std::string());
  }
  // Asked once already: a second close is the answer (collecting: close; background: understood).
  if (pending == "background") {
    mark_background_notice_seen();
    return CloseAnswer::hide;
  }
  if (pending == "collecting") return CloseAnswer::close;
  // With the status icon on screen the client goes on in the background: the window only leaves
  // the screen, and the first time staff are told so.
  if (background_.load()) {
    if (background_notice_seen()) return CloseAnswer::hide;
    std::lock_guard lock(mutex_);
    close_pending_ = "background";
    return CloseAnswer::stay;
  }
  if (!collecting()) return CloseAnswer::close;
  std::lock_guard lock(mutex_);
  close_pending_ = "collecting";
  return CloseAnswer::stay;
}

void Api::set_quit(std::function<void()> quit) {
  std::lock_guard lock(mutex_);
  quit_ = std::move(quit);
}

void Api::set_hide(std::function<void()> hide) {
  std::lock_guard lock(mutex_);
  hide_ = std::move(hide);
}

void Api::set_background(bool on) {
  if (background_.exchange(on) != on)
    logger()->info(on ? "状态栏图标在：关掉窗口后采集在后台继续" : "没有状态栏图标：关掉窗口就结束采集");
}

bool Api::background_notice_seen() {
  {
    std::lock_guard lock(mutex_);
    if (notice_seen_) return true;
  }
  bool seen = false;
  try {
    std::error_code ec;
    seen = std::filesystem::exists(options_.data_dir() / BACKGROUND_NOTICE_FILE, ec);
  } catch (const std::exception&) {
    seen = false;
  }
  std::lock_guard lock(mutex_);
  notice_seen_ = notice_seen_ || seen;
  return notice_seen_;
}

void Api::mark_background_notice_seen() {
  {
    std::lock_guard lock(mutex_);
    notice_seen_ = true;
  }
  // Remembered across restarts: staff are told once, not at every start.
  try {
    support::write_file(options_.data_dir() / BACKGROUND_NOTICE_FILE, "1");
  } catch (const std::exception& e) {
    logger()->warn("没能记下已经说过后台采集：{}", e.what());
  }
}

Json Api::close_window() {
  std::function<void()> act;
  std::string pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(close_pending_, std::string());
    act = pending == "background" ? hide_ : quit_;
  }
  if (pending == "background") mark_background_notice_seen();
  if (act) act();
  return ok_record();
}

Json Api::quit() {
  {
    std::lock_guard lock(mutex_);
    close_pending_.clear();
  }
  shutdown();
  std::function<void()> quit;
  {
    std::lock_guard lock(mutex_);
    quit = quit_;
  }
  if (quit) quit();
  return ok_record();
}

Json Api::cancel_close() {
  std::lock_guard lock(mutex_);
  close_pending_.clear();
  return ok_record();
}

Json Api::enable_ime(const std::string& serial) {
  const std::optional<std::string> adb = options_.find_adb();
  if (!adb) return outcome(false, "没找到 adb");
  try {
    qox::enable_ime(*adb::process_adb(*adb), serial, default_ime());
  } catch (const SetupFailed& e) {
    return outcome(false, e.what());
  }
  return outcome(true, "");
}

Json Api::install_hint() {
  return Json{{"text", qox::install_hint()}, {"url", ADB_KEYBOARD_HOME}, {"apk", ADB_KEYBOARD_APK}};
}

Json Api::open_url(const std::string& url) {
  if (url != ADB_KEYBOARD_HOME && url != ADB_KEYBOARD_APK) return failed("不允许的地址");
  try {
    open_with(options_.opener, url, "网址");
  } catch (const OpenFailed& e) {
    return open_failure(e);
  }
  return ok_record();
}

Json Api::parse_command(const std::string& text) {
  const CommandValues values = parse_command_line(text);
  return Json{{"server", values.server}, {"token", values.token}};
}

Json Api::open_data_dir() {
  std::filesystem::path dir;
  try {
    dir = options_.data_dir();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  try {
    open_with(options_.opener, dir.string(), "文件夹");
  } catch (const OpenFailed& e) {
    Json answer = open_failure(e);
    answer["error"] = std::string(e.what()) + "。文件夹在：" + dir.string();
    answer["path"] = dir.string();
    return answer;
  }
  return ok_record();
}

// Asks about the current Runner only; one let go at a pause does not count here but does in
// live_runners().
bool Api::is_running() {
  std::lock_guard lock(mutex_);
  return runner_ && runner_->is_running();
}

void Api::shutdown() {
  // One time budget for the whole shutdown, fixed before waiting for the lock. With 5 seconds, if
  // stopping the current Runner takes 4, the retired ones share the 1 that is left.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.stop_seconds);
  std::lock_guard lock(mutex_);
  retire(std::exchange(runner_, nullptr));
  for (const auto& runner : retired_) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    // Once the time is used up the wait is 0 rather than negative, but each Runner is still told
    // to stop.
    runner->stop(std::max(left, 0.0));
  }
  std::erase_if(retired_, [](const auto& r) { return !r->is_running(); });
}

std::size_t Api::live_runners() {
  std::lock_guard lock(mutex_);
  std::size_t live = runner_ && runner_->is_running() ? 1 : 0;
  for (const auto& runner : retired_) live += runner->is_running() ? 1 : 0;
  return live;
}

Json Api::call(const std::string& method, const Json& args_in) {
  const Json args = args_in.is_null() ? Json::array() : args_in;
  if (!args.is_array()) throw std::invalid_argument("参数应该是一个列表");
  if (method == "get_state") return get_state();
  if (method == "connect") return connect(text_arg(args, 0), text_arg(args, 1));
  if (method == "resume") return resume();
  if (method == "disconnect") return disconnect();
  if (method == "forget") return forget();
  if (method == "enable_ime") return enable_ime(text_arg(args, 0));
  if (method == "install_hint") return install_hint();
  if (method == "open_url") return open_url(text_arg(args, 0));
  if (method == "parse_command") return parse_command(text_arg(args, 0));
  if (method == "open_data_dir") return open_data_dir();
  if (method == "is_running") return is_running();
  if (method == "change_server") return change_server(text_arg(args, 0));
  if (method == "change_token") return change_token(text_arg(args, 0));
  if (method == "install_ime") return install_ime(text_arg(args, 0), text_arg(args, 1));
  if (method == "install_ime_file")
    return install_ime_file(text_arg(args, 0), text_arg(args, 1), text_arg(args, 2));
  if (method == "set_autostart") {
    if (args.empty() || !args[0].is_boolean()) throw std::invalid_argument("第 1 个参数应该是 true 或 false");
    return set_autostart(args[0].get<bool>());
  }
  if (method == "close_window") return close_window();
  if (method == "cancel_close") return cancel_close();
  if (method == "quit") return quit();
  if (method == "shutdown") {
    shutdown();
    return nullptr;
  }
  throw std::invalid_argument("没有这个方法：" + method);
}

// The handler keeps a plain pointer to this Api, so the Api has to outlive the window that calls
// it.
ScriptHandler Api::handler() {
  return [this](const std::string& method, const Json& args) { return call(method, args); };
}

}  // namespace qox::gui
