// The Linux status icon over the tests' private session bus: a stand-in StatusNotifierWatcher
// takes it in, and the test drives its menu over D-Bus as a status area would (com.canonical.dbusmenu),
// with stand-ins for the window and the client. Each test expects the only icon of its process, as
// CTest runs them (one process a test).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/gui/tray.hpp"
#include "agent/support/log.hpp"
#include "gui/window/sni_watcher.hpp"

namespace qox::gui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kItemPrefix = "org.kde.StatusNotifierItem-";

// Everything the icon did to the window and the client, and whether it said it is on screen.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<bool> shown;  // every icon_shown, in order

  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  // Waits (at most 30 s) until `done` holds under the lock; looks again at every change and every
  // 50 ms, for what the journal is not told of (a log line).
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      changed.wait_for(lock, 50ms);
    }
    return true;
  }
  bool wait_shown(bool value) {
    return wait([&] { return !shown.empty() && shown.back() == value; });
  }
  bool wait_call(const std::string& call) {
    return wait([&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
};

class FakeWindow : public WebWindow {
 public:
  explicit FakeWindow(Journal& j) : j_(j) {}
  void show() override { j_.add("window.show"); }
  void destroy() override { j_.add("window.destroy"); }
  void hide() override { j_.add("window.hide"); }
  void on_shown(std::function<void()>) override {}
  void run() override {}

 private:
  Journal& j_;
};

class FakeActions : public TrayActions {
 public:
  explicit FakeActions(Journal& j) : j_(j) {}
  bool is_running() override { return running_; }
  void disconnect() override {
    j_.add("api.disconnect");
    running_ = false;
  }
  void resume() override {
    j_.add("api.resume");
    running_ = true;
  }
  void shutdown() override {
    j_.add("api.shutdown");
    running_ = false;
  }
  TrayStatus status() override {
    TrayStatus s;
    s.text = running_ ? "在线 · 正在采集" : "已暂停";
    s.running = running_;
    s.can_resume = true;
    return s;
  }
  void icon_shown(bool shown) override {
    std::lock_guard lock(j_.mutex);
    j_.shown.push_back(shown);
    j_.changed.notify_all();
  }

 private:
  Journal& j_;
  std::atomic<bool> running_{true};
};

// A status area's side of the conversation, on a connection of its own.
class Host {
 public:
  Host() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &error)
                   : nullptr;
    g_free(address);
    if (!bus_) throw std::runtime_error(std::string("no session bus: ") + (error ? error->message : ""));
  }
  ~Host() { g_object_unref(bus_); }

  // A call on the icon's service; the reply, or a failed test.
  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, service.c_str(), path, interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return reply;
  }
  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string text_property(const std::string& service, const char* name) {
    GVariant* value = property(service, name);
    if (!value) return "";
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(value, nullptr);
    } else {
      gchar* printed = g_variant_print(value, FALSE);  // the caller owns the printed text
      text = printed;
      g_free(printed);
    }
    g_variant_unref(value);
    return text;
  }
  // The menu as a status area shows it: "label" per entry, "-" for a separator, "(off)" after a
  // disabled one.
  std::vector<std::string> menu(const std::string& service) {
    std::vector<std::string> out;
    GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
      const char* type = nullptr;
      const char* label = nullptr;
      gboolean enabled = TRUE;
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &enabled);
      std::string entry = type && std::string(type) == "separator" ? "-" : (label ? label : "?");
      if (!enabled) entry += " (off)";
      out.push_back(std::to_string(id) + " " + entry);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }
  void click(const std::string& service, int id) {
    GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }
  bool about_to_show(const std::string& service) {
    GVariant* reply =
        call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
    gboolean changed = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &changed);
      g_variant_unref(reply);
    }
    return changed;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

// An icon lives for the rest of the process, as in the client, and goes on hearing the status
// areas of later tests when they run in the same process: what it reports to is never freed.
class TraySni : public ::testing::Test {
 protected:
  void install() {
    backend_ = native_tray_backend();
    ASSERT_NE(backend_, nullptr) << "Linux has a status icon";
    install_tray_with(window_, actions_, backend_.get(), "linux");
  }

  support::LogCapture log_;
  Journal& journal_ = *new Journal;
  FakeWindow& window_ = *new FakeWindow(journal_);
  std::shared_ptr<FakeActions> actions_ = std::make_shared<FakeActions>(journal_);
  std::unique_ptr<TrayBackend> backend_;
};

TEST_F(TraySni, WithoutAStatusAreaThereIsNoIconUntilOneComes) {
  install();
  ASSERT_TRUE(journal_.wait([&] { return log_.text().find("桌面没有状态栏") != std::string::npos; }))
      << log_.text();
  {
    std::lock_guard lock(journal_.mutex);
    EXPECT_TRUE(journal_.shown.empty() || !journal_.shown.back())
        << "no icon, so a closed window ends the client";
  }
  // A status area that starts later takes the icon in.
  testing::StandInWatcher watcher;
  EXPECT_NE(watcher.wait_for_item(kItemPrefix), "");
  EXPECT_TRUE(journal_.wait_shown(true));
  EXPECT_NE(log_.text().find("状态栏图标已挂载"), std::string::npos) << log_.text();
}

TEST_F(TraySni, TheIconDescribesItselfAndItsMenuShowsTheStateAndDrivesTheClient) {
  testing::StandInWatcher watcher;
  install();
  const std::string item = watcher.wait_for_item(kItemPrefix);
  ASSERT_NE(item, "");
  ASSERT_TRUE(journal_.wait_shown(true));
  Host host;
  EXPECT_EQ(host.text_property(item, "Id"), "quillmere-orvex-agent");
  EXPECT_EQ(host.text_property(item, "Title"), "Quillmere Orvex 采集节点");
  EXPECT_EQ(host.text_property(item, "Status"), "Active");
  EXPECT_EQ(host.text_property(item, "IconName"), "quillmere-orvex-agent");
  EXPECT_EQ(host.text_property(item, "Menu"), "/MenuBar");
  EXPECT_NE(host.text_property(item, "ToolTip").find("在线 · 正在采集"), std::string::npos);
  // The picture, for a status area that cannot find the icon by its name: 32 by 32 ARGB.
  GVariant* pixmaps = host.property(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(g_variant_n_children(bytes), 32u * 32u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  EXPECT_EQ(host.menu(item), (std::vector<std::string>{"1 在线 · 正在采集 (off)", "2 -", "3 打开窗口",
                                                       "4 暂停采集", "5 -", "6 退出"}));
  host.click(item, 3);
  EXPECT_TRUE(journal_.wait_call("window.show"));
  host.click(item, 4);
  EXPECT_TRUE(journal_.wait_call("api.disconnect"));
  // The next look at the menu shows the pause and offers to continue.
  host.about_to_show(item);
  EXPECT_EQ(host.menu(item),
            (std::vector<std::string>{"1 已暂停 (off)", "2 -", "3 打开窗口", "4 继续采集", "5 -", "6 退出"}));
  host.click(item, 1);  // the state line is shown, not clicked
  host.click(item, 4);
  EXPECT_TRUE(journal_.wait_call("api.resume"));
  // A click on the icon itself opens the window too.
  {
    std::lock_guard lock(journal_.mutex);
    journal_.calls.clear();
  }
  GVariant* reply = host.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 10, 10));
  if (reply) g_variant_unref(reply);
  EXPECT_TRUE(journal_.wait_call("window.show"));
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.calls, std::vector<std::string>{"window.show"});
}

TEST_F(TraySni, TheClientHearsWhenTheStatusAreaGoesAndComesBack) {
  auto watcher = std::make_unique<testing::StandInWatcher>();
  install();
  ASSERT_NE(watcher->wait_for_item(kItemPrefix), "");
  ASSERT_TRUE(journal_.wait_shown(true));
  // Its host goes, and comes back.
  watcher->set_host(false);
  EXPECT_TRUE(journal_.wait_shown(false));
  watcher->set_host(true);
  EXPECT_TRUE(journal_.wait_shown(true));
  // The whole status area ends (a panel that crashed), and a new one starts.
  watcher.reset();
  EXPECT_TRUE(journal_.wait_shown(false));
  testing::StandInWatcher again;
  EXPECT_NE(again.wait_for_item(kItemPrefix), "");
  EXPECT_TRUE(journal_.wait_shown(true));
}

TEST_F(TraySni, QuitTakesTheIconAwayThenStopsCollectingAndClosesTheWindow) {
  testing::StandInWatcher watcher;
  install();
  const std::string item = watcher.wait_for_item(kItemPrefix);
  ASSERT_NE(item, "");
  ASSERT_TRUE(journal_.wait_shown(true));
  Host host;
  host.click(item, 6);
  ASSERT_TRUE(journal_.wait_call("window.destroy"));
  std::lock_guard lock(journal_.mutex);
  EXPECT_EQ(journal_.calls, (std::vector<std::string>{"api.shutdown", "window.destroy"}));
  EXPECT_EQ(journal_.shown.back(), false) << "the icon went before the client stopped";
}

}  // namespace
}  // namespace qox::gui
