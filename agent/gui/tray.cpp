#include "agent/gui/tray.hpp"

#include <png.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/constants.hpp"
#include "agent/gui/app.hpp"
#include "agent/platform_support.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/support/thread_name.hpp"
#include "agent/support/type_name.hpp"

namespace qox::gui {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui.tray"); }

class ApiTrayActions final : public TrayActions {
 public:
  explicit ApiTrayActions(Api& api) : api_(api) {}
  bool is_running() override { return api_.is_running(); }
  void disconnect() override { api_.disconnect(); }
  void resume() override { api_.resume(); }
  void shutdown() override { api_.shutdown(); }
  TrayStatus status() override {
    const Json state = api_.get_state();
    TrayStatus status;
    status.text = tray_status_text(state);
    status.running = api_.is_running();
    status.can_resume = state.value("configured", false);
    return status;
  }
  void icon_shown(bool shown) override { api_.set_background(shown); }

 private:
  Api& api_;
};

struct KeepAlive {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> objects;  // guarded by mutex
};
// Never destroyed: the objects must outlive everything, static destructors included.
KeepAlive& kept() {
  static auto* list = new KeepAlive;
  return *list;
}

// An error such as a denied folder counts as no file, so the icon search moves on instead of
// throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::shared_ptr<TrayActions> tray_actions_for(Api& api) { return std::make_shared<ApiTrayActions>(api); }

// Built on first use and returned by reference, so entries stay valid while the program runs. The
// pause entry has one fixed title for both states; toggle_run() decides at the click.
const std::vector<TrayMenuEntry>& tray_menu() {
  static const std::vector<TrayMenuEntry> menu = {
      {TrayCommand::show_window, "显示窗口", "", true},
      {TrayCommand::toggle_run, "暂停 / 继续采集", "", false},
      {TrayCommand::separator, "", "", false},
      {TrayCommand::quit, "退出", "q", false},
  };
  return menu;
}

std::string tray_status_text(const Json& state) {
  if (!state.is_object()) return "";
  if (!state.value("configured", false)) return "还没接入采集服务，请在窗口里填写";
  if (state.value("blocked", false)) return "还不能采集，请打开窗口看说明";
  if (state.value("paused", false))
    return state.value("finishing", false) ? "已暂停 · 手上的任务做完就停" : "已暂停";
  const std::string connection = state.value("connection", "idle");
  const std::string headline = state.value("headline", "");
  if (connection == "online") return "在线 · " + headline;
  if (connection == "connecting") return "正在连接…";
  if (connection == "error") return "出错 · " + headline;
  return headline.empty() ? std::string("未运行") : headline;
}

std::vector<StatusMenuItem> status_menu(const TrayStatus& status) {
  std::vector<StatusMenuItem> items;
  items.push_back({1, TrayCommand::separator, status.text.empty() ? "采集节点" : status.text, false, true});
  items.push_back({2, TrayCommand::separator, "", true, false});
  items.push_back({3, TrayCommand::show_window, "打开窗口", true, false});
  items.push_back({4, TrayCommand::toggle_run, status.running ? "暂停采集" : "继续采集",
                   status.running || status.can_resume, false});
  items.push_back({5, TrayCommand::separator, "", true, false});
  items.push_back({6, TrayCommand::quit, "退出", true, false});
  return items;
}

RgbaImage read_png_image(const std::filesystem::path& path) {
  const std::string bytes = support::read_regular_file(path, MAX_ICON_BYTES);
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    throw std::runtime_error("托盘图标读不出来：" + path.string() + "：" + png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    throw std::runtime_error("托盘图标读不出来：" + path.string() + "：" + png.message);
  }
  return image;
}

// The window is held by reference and must outlive the menu; the actions are shared.
TrayMenu::TrayMenu(WebWindow& window, std::shared_ptr<TrayActions> actions)
    : window_(window), actions_(std::move(actions)) {}

void TrayMenu::show_window() { window_.show(); }

void TrayMenu::toggle_run() {
  if (actions_->is_running()) {
    actions_->disconnect();
  } else {
    actions_->resume();
  }
}

// The order matters: the icon is taken away and collecting stopped while the window still exists,
// because destroying it ends the client.
void TrayMenu::quit(const std::function<void()>& before) {
  if (before) before();
  actions_->shutdown();
  window_.destroy();
}

void TrayMenu::perform(TrayCommand command) {
  switch (command) {
    case TrayCommand::show_window:
      show_window();
      break;
    case TrayCommand::toggle_run:
      toggle_run();
      break;
    case TrayCommand::quit:
      // Passes no cleanup step, so a backend that must remove its icon first has to call quit()
      // itself.
      quit();
      break;
    case TrayCommand::separator:
      break;
  }
}

void install_tray_with(WebWindow& window, std::shared_ptr<TrayActions> actions, TrayBackend* backend,
                       const std::string& platform) {
  try {
    // Having no backend is a normal case, logged as information and not as an error.
    if (!backend) {
      logger()->info("{}{}", TRAY_NOT_ON_PLATFORM, platform);
      return;
    }
    backend->install(window, std::make_shared<TrayMenu>(window, std::move(actions)));
  } catch (const std::exception& e) {
    logger()->error("{} | {}: {}", TRAY_INSTALL_FAILED, support::type_name(e), e.what());
  } catch (...) {
    logger()->error("{} | (unknown error)", TRAY_INSTALL_FAILED);
  }
}

void install_tray(WebWindow& window, Api& api) {
  std::unique_ptr<TrayBackend> backend;
  try {
    backend = native_tray_backend();
  } catch (const std::exception& e) {
    logger()->error("{} | {}: {}", TRAY_INSTALL_FAILED, support::type_name(e), e.what());
    return;
  }
  // The backend is only lent here. It is kept afterwards even if installing failed, because that
  // outcome is not reported back and some platform objects may already exist.
  install_tray_with(window, tray_actions_for(api), backend.get(), platform_name());
  // The backend's platform objects are in the keep-alive list; the backend itself goes with them.
  if (backend) keep_alive(std::shared_ptr<TrayBackend>(std::move(backend)));
}

// May be called from several threads. The list's reference stops the object's count from reaching
// zero.
void keep_alive(std::shared_ptr<void> object) {
  std::lock_guard lock(kept().mutex);
  kept().objects.push_back(std::move(object));
}

void run_icon_detached(std::shared_ptr<void> icon, std::function<void()> run) {
  keep_alive(std::move(icon));
  std::thread([run = std::move(run)] {
    support::set_current_thread_name("qox-tray");
    try {
      run();
    } catch (const std::exception& e) {
      logger()->error("{} | {}: {}", TRAY_INSTALL_FAILED, support::type_name(e), e.what());
    }
  }).detach();
}

// Collects candidate folders in order and returns the first that holds the icon. For
// /opt/x/bin/agent these are /opt/x/share/<app name> and then the source folder; for
// X.app/Contents/MacOS/agent they are Contents/Resources, Contents/MacOS and the source folder.
std::optional<std::filesystem::path> tray_icon_path_for(const std::filesystem::path& program,
                                                        const std::filesystem::path& source_root) {
  const std::filesystem::path folder = program.parent_path();
  std::vector<std::filesystem::path> places;
  if (folder.filename() == "bin") places.push_back(folder.parent_path() / "share" / DEFAULT_APP_NAME);
  if (folder.filename() == "MacOS") places.push_back(folder.parent_path() / "Resources");
  // A bin folder is shared with other programs, so the icon is not looked for there; an empty
  // folder means the program path had no directory part.
  if (!folder.empty() && folder.filename() != "bin") places.push_back(folder);
  if (!source_root.empty()) places.push_back(source_root);
  for (const auto& place : places) {
    auto path = place / TRAY_ICON_FILE;
    if (is_file(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> tray_icon_path() {
  return tray_icon_path_for(detail::program_path(), QOX_SOURCE_ROOT);
}

RgbaImage placeholder_tray_image() {
  RgbaImage image;
  image.width = 64;
  image.height = 64;
  // 64 * 64 pixels of 4 bytes make 16384 bytes, reserved at once so that the 4096 appends do not
  // reallocate.
  image.pixels.reserve(64 * 64 * 4);
  for (int i = 0; i < 64 * 64; ++i) image.pixels.insert(image.pixels.end(), {23, 23, 23, 255});
  return image;
}

}  // namespace qox::gui

namespace qox::testing {

std::size_t keep_alive_count() {
  std::lock_guard lock(gui::kept().mutex);
  return gui::kept().objects.size();
}

}  // namespace qox::testing
