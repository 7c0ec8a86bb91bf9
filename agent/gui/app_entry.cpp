// The desktop entry and its self-test.
#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/client.hpp"
#include "agent/gui/app.hpp"
#include "agent/gui/single_instance.hpp"
#include "agent/platform_support.hpp"
#include "agent/runner.hpp"
#include "agent/support/log.hpp"
#include "agent/support/stop_flag.hpp"
#include "qox/build_config.hpp"

namespace qox::gui {
namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui"); }

bool has_arg(const std::vector<std::string>& args, const char* name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// A collection loop can be made: a Runner (not started) gives its snapshot, and the cloud client
// sets up its HTTPS handle. Nothing is sent.
void load_collection_loop() {
  const std::string server = "https://127.0.0.1:9/api";
  const std::string token = std::string(build::NODE_TOKEN_PREFIX) + "selftest";
  RunnerOptions options;
  options.server = server;
  options.token = token;
  options.adb_path = "adb";
  options.output_root = std::filesystem::temp_directory_path();
  auto runner = Runner::create(std::move(options));
  if (!runner->snapshot().contains("events")) throw std::runtime_error("采集循环的状态不完整");
  OrvexClient client(server, token);
}

// The window as the show-request watcher sees it: gone once the event loop has returned.
struct WindowSlot {
  std::mutex mutex;
  WebWindow* window = nullptr;
};

}  // namespace

std::filesystem::path find_web_dir(const std::filesystem::path& program) {
  std::error_code ec;
  const auto folder = program.parent_path();
  const auto beside = folder / "web";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  const auto shared = folder.parent_path() / "share" / DEFAULT_APP_NAME / "web";
  if (folder.filename() == "bin" && std::filesystem::is_directory(shared, ec)) return shared;
  return beside;
}

std::filesystem::path find_icon_dir(const std::filesystem::path& program) {
  std::error_code ec;
  const auto folder = program.parent_path();
  const auto shared = folder.parent_path() / "share" / DEFAULT_APP_NAME / "icons";
  if (folder.filename() == "bin" && std::filesystem::is_directory(shared, ec)) return shared;
  return folder / "icons";
}

std::vector<std::string> check_assets(const std::filesystem::path& web_dir) {
  std::vector<std::string> problems;
  for (const char* asset : WEB_ASSETS) {
    const auto path = web_dir / asset;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) {
      problems.push_back("缺少界面资源：" + path.string());
      continue;
    }
    const auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
    if (!ec && size == 0) problems.push_back("界面资源是空的：" + path.string());
  }
  return problems;
}

int selftest(const DesktopOptions& options) {
  const auto web_dir = options.web_dir.empty() ? find_web_dir(detail::program_path()) : options.web_dir;
  std::vector<std::string> problems = check_assets(web_dir);
  try {
    options.load_web_view ? options.load_web_view() : detail::load_web_view_library();
  } catch (const std::exception& e) {
    problems.push_back(std::string("webview 导入失败：") + e.what());
  }
  try {
    options.load_collection_loop ? options.load_collection_loop() : load_collection_loop();
  } catch (const std::exception& e) {
    problems.push_back(std::string("采集循环导入失败：") + e.what());
  }
  if (!problems.empty()) {
    for (const auto& line : problems) std::cerr << "自检失败：" << line << '\n';
    std::cerr.flush();
    return 1;
  }
  std::cout << "自检通过 | 界面资源 " << web_dir.string() << " | 默认服务器 " << default_server()
            << std::endl;
  return 0;
}

int desktop_main(const std::vector<std::string>& args, DesktopOptions options) {
  force_utf8_output();
  if (has_arg(args, "--selftest")) return selftest(options);
  if (has_arg(args, "--version")) {
    std::cout << (options.api.agent_version.empty() ? AGENT_VERSION : options.api.agent_version) << std::endl;
    return 0;
  }
  support::init_logging("INFO");

  std::optional<LockHandle> lock = options.state_dir.empty() ? acquire() : acquire(options.state_dir);
  if (!lock) {
    logger()->info("已经有一个客户端在运行，把它带到前面来");
    options.state_dir.empty() ? request_show() : request_show(options.state_dir);
    activate_existing();
    return 0;
  }

  if (!options.api.config) options.api.config = ClientConfig::system();
  const std::shared_ptr<ClientConfig> config = options.api.config;
  Api api(options.api);

  // Reading the saved token (a keyring round trip) and starting its collection loop run beside
  // the window's start, which takes longer; the page's calls wait for them, so its first state
  // already shows the saved setup.
  std::promise<void> started;
  std::shared_future<void> ready = started.get_future().share();
  std::jthread startup([&api, config, started = std::move(started)]() mutable {
    try {
      const ConfigRecord saved = config->load_fresh();
      // The outcome shows in the state: setup_error for a missing adb, the Runner's state for a
      // rejected token. Only a configuration that cannot be saved is left for the log.
      if (saved.token && !saved.token->empty()) api.connect(*saved.token, saved.server.value_or(""));
    } catch (const std::exception& e) {
      logger()->warn("启动时自动连接失败：{}", e.what());
    }
    started.set_value();
  });
  ScriptHandler handler = [ready, inner = api.handler()](const std::string& method, const Json& args) {
    ready.wait();
    return inner(method, args);
  };

  const auto web_dir = options.web_dir.empty() ? find_web_dir(detail::program_path()) : options.web_dir;
  WindowSpec spec;
  spec.title = WINDOW_TITLE;
  spec.page = std::filesystem::absolute(web_dir / "index.html");
  spec.app_id = LAUNCHER_NAME;
  spec.icon_name = LAUNCHER_NAME;
  spec.icon_dir = find_icon_dir(detail::program_path());
  spec.on_close = [&api] { return api.request_close(); };
  std::unique_ptr<WebWindow> window;
  try {
    window = options.create_window(spec, std::move(handler));
  } catch (const std::exception& e) {
    logger()->error("窗口打不开：{}", e.what());
    startup.join();
    api.shutdown();
    return 1;
  }

  api.set_quit([w = window.get()] { w->destroy(); });
  api.set_hide([w = window.get()] { w->hide(); });

  if (options.install_tray) {
    try {
      options.install_tray(*window, api);
    } catch (const std::exception& e) {
      logger()->error("托盘图标装载失败，客户端继续运行：{}", e.what());
    }
  }

  auto slot = std::make_shared<WindowSlot>();
  slot->window = window.get();
  // The stop flag lets the watcher end with the window; it never keeps the process alive either way.
  auto watch_stop = std::make_shared<support::StopFlag>();
  WatchOptions watch;
  watch.dir = options.state_dir;
  watch.interval_seconds = options.watch_interval_seconds;
  watch_show_requests(
      [slot] {
        std::lock_guard guard(slot->mutex);
        if (slot->window) slot->window->show();
      },
      watch_stop, watch);

  window->run();
  api.set_quit(nullptr);
  api.set_hide(nullptr);

  {
    std::lock_guard guard(slot->mutex);
    slot->window = nullptr;
  }
  watch_stop->set();
  startup.join();
  api.shutdown();
  if (const std::size_t live = api.live_runners())
    logger()->warn("还有 {} 个采集循环在做手上的任务，客户端不再等它们", live);
  lock->release();
  return 0;
}

}  // namespace qox::gui
