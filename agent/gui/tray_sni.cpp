// The status icon on Linux and the other freedesktop.org desktops: a StatusNotifierItem (the item
// protocol the status areas of KDE Plasma, XFCE, Cinnamon, LXQt, Budgie and GNOME with its
// AppIndicator extension show), with its menu served over com.canonical.dbusmenu. Both are D-Bus
// objects served with GIO's GDBus on a session-bus connection and a main loop of their own, on
// the thread qox-tray, which also runs the menu's actions: a pause or a quit that waits for a
// Runner to stop never holds up the window.
//
// The icon shows only where a StatusNotifierWatcher is on the session bus and a host (the status
// area) has said so to it. While it shows, the client hears of it (TrayActions::icon_shown) and a
// closed window only leaves the screen; when the watcher or its host goes away, the client hears
// that too and a closed window ends the client again, as it does on a desktop without a status
// area.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/gui/app.hpp"
#include "agent/gui/autostart.hpp"
#include "agent/gui/tray.hpp"
#include "agent/support/log.hpp"
#include "agent/support/type_name.hpp"

namespace qox::gui {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
// How often the menu's state line and the tooltip are brought up to date while nobody looks.
constexpr guint kRefreshSeconds = 5;

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui.tray"); }

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// dbusmenu reads "_" as the mark of a mnemonic; a literal one is written twice.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The icon's pixels as StatusNotifierItem wants them: ARGB32 in network byte order.
GVariant* pixmap_variant(const std::optional<RgbaImage>& image) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (image && image->width > 0 && image->height > 0 &&
      image->pixels.size() == static_cast<std::size_t>(image->width) * image->height * 4) {
    std::vector<std::uint8_t> argb(image->pixels.size());
    for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
      argb[i] = image->pixels[i + 3];
      argb[i + 1] = image->pixels[i];
      argb[i + 2] = image->pixels[i + 1];
      argb[i + 3] = image->pixels[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", image->width, image->height, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

// The icon, its menu and their D-Bus connection. Everything but the constructor runs on the
// qox-tray thread, in its own main context; the object lives for the rest of the process.
class SniIcon final {
 public:
  explicit SniIcon(std::shared_ptr<TrayMenu> menu) : menu_(std::move(menu)) {
    // The name the desktops' own items use: the process and, should one process show two icons,
    // which one.
    static std::atomic<int> icons{0};
    item_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++icons);
    icon_name_ = LAUNCHER_NAME;
    icon_dir_ = find_icon_dir(detail::program_path()).string();
    try {
      if (auto path = tray_icon_path()) pixels_ = read_png_image(*path);
    } catch (const std::exception& e) {
      logger()->warn("托盘图标读不出来，只用图标名：{}", e.what());
    }
  }

  // The thread's whole life: connect, serve, and run the loop until the process ends.
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    if (!connect()) return;
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop_);
  }

 private:
  bool connect() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!bus_) {
      logger()->info("没有 D-Bus 会话总线，不装状态栏图标（关掉窗口就结束采集）：{}",
                     error ? error->message : "");
      g_clear_error(&error);
      return false;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    static const GDBusInterfaceVTable item_vtable = {
        &SniIcon::on_item_call, &SniIcon::on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {
        &SniIcon::on_menu_call, &SniIcon::on_menu_property, nullptr, {}};
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    if (!item_info_ || !menu_info_ ||
        !g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0], &item_vtable, this,
                                           nullptr, &error) ||
        !g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0], &menu_vtable, this,
                                           nullptr, &error)) {
      logger()->error("{} | {}", TRAY_INSTALL_FAILED, error ? error->message : "界面描述读不出来");
      g_clear_error(&error);
      return false;
    }
    refresh(false);
    own_id_ = g_bus_own_name_on_connection(bus_, item_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &SniIcon::on_name_acquired, &SniIcon::on_name_lost, this, nullptr);
    g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &SniIcon::on_watcher_appeared, &SniIcon::on_watcher_vanished, this,
                                   nullptr);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
      g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcherName, signal, kWatcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &SniIcon::on_host_signal, this, nullptr);
    GSource* timer = g_timeout_source_new_seconds(kRefreshSeconds);
    g_source_set_callback(
        timer,
        [](gpointer self) -> gboolean {
          static_cast<SniIcon*>(self)->refresh(true);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer, context_);
    g_source_unref(timer);
    return true;
  }

  // ---- Whether the icon is on screen.
  void register_with_watcher() {
    if (!name_owned_ || !watcher_present_ || quitting_) return;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<SniIcon*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!reply) {
            logger()->warn("状态栏不收这个图标：{}", error ? error->message : "");
            g_clear_error(&error);
            self->registered_ = false;
            self->update_shown();
            return;
          }
          g_variant_unref(reply);
          self->registered_ = true;
          self->ask_for_host();
        },
        this);
  }

  void ask_for_host() {
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<SniIcon*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          bool host = false;
          if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            host =
                value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
          }
          self->host_present_ = host;
          self->update_shown();
        },
        this);
  }

  void update_shown() {
    const bool shown = name_owned_ && watcher_present_ && registered_ && host_present_ && !quitting_;
    if (shown == shown_) return;
    shown_ = shown;
    if (shown)
      logger()->info("状态栏图标已挂载");
    else
      logger()->info("状态栏图标不在了");
    menu_->actions().icon_shown(shown);
  }

  static void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }
  static void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    self->name_owned_ = false;
    self->update_shown();
  }
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    if (!self->said_no_watcher_ && !self->watcher_present_)
      logger()->info("桌面没有状态栏（会话总线上没有 StatusNotifierWatcher），关掉窗口就结束采集");
    self->said_no_watcher_ = true;
    self->watcher_present_ = false;
    self->registered_ = false;
    self->host_present_ = false;
    self->update_shown();
  }
  static void on_host_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                             GVariant*, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    if (std::string(signal) == "StatusNotifierHostRegistered") {
      self->host_present_ = true;
      self->update_shown();
    } else {
      self->ask_for_host();  // another host may still be there
    }
  }

  // ---- The state shown in the menu and the tooltip.
  // Reads the client's state; with `announce`, tells the host what changed. True when it did.
  bool refresh(bool announce) {
    TrayStatus status;
    try {
      status = menu_->actions().status();
    } catch (const std::exception& e) {
      logger()->warn("读不到采集状态：{}", e.what());
      return false;
    }
    std::vector<StatusMenuItem> items = status_menu(status);
    const bool changed = status.text != status_.text || labels_of(items) != labels_of(items_);
    status_ = std::move(status);
    items_ = std::move(items);
    if (!changed) return false;
    ++revision_;
    if (announce && bus_) {
      g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
      g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
    }
    return true;
  }

  static std::string labels_of(const std::vector<StatusMenuItem>& items) {
    std::string out;
    for (const auto& item : items) out += item.label + (item.enabled ? "+" : "-") + "\n";
    return out;
  }

  const StatusMenuItem* item(int id) const {
    for (const auto& i : items_)
      if (i.id == id) return &i;
    return nullptr;
  }

  GVariant* item_properties(int id) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const StatusMenuItem* i = item(id)) {
      if (i->label.empty()) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(i->label).c_str()));
        if (!i->enabled) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(FALSE));
      }
    }
    return g_variant_builder_end(&props);
  }

  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (const auto& i : items_)
        g_variant_builder_add(&children, "v", layout(i.id, depth > 0 ? depth - 1 : depth));
    return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
  }

  // ---- D-Bus: the item.
  static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    // A click on the icon opens the window; the menu is the host's, from the Menu property.
    if (name == "Activate" || name == "SecondaryActivate") self->perform(TrayCommand::show_window);
  }

  static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError**, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(LAUNCHER_NAME);
    if (name == "Title") return g_variant_new_string(TRAY_TOOLTIP);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    if (name == "IconThemePath") return g_variant_new_string(self->icon_dir_.c_str());
    if (name == "IconPixmap") return pixmap_variant(self->pixels_);
    if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", self->icon_name_.c_str(), pixmap_variant(std::nullopt),
                           TRAY_TOOLTIP, self->status_.text.c_str());
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // ---- D-Bus: the menu.
  static void on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    const std::string name = method;
    if (name == "GetLayout") {
      gint32 parent = 0, depth = -1;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      if (parent != 0 && !self->item(parent)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                   "no such menu entry");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      bool any = false;
      while (g_variant_iter_next(ids, "i", &id)) {
        any = true;
        if (id == 0 || self->item(id))
          g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
      }
      g_variant_iter_free(ids);
      if (!any)
        for (const auto& i : self->items_)
          g_variant_builder_add(&out, "(i@a{sv})", i.id, self->item_properties(i.id));
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const char* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* props = self->item_properties(id);
      GVariant* value = g_variant_lookup_value(props, property, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
      const std::string what = event;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (what == "clicked") self->clicked(id);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<int> clicked;
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!self->item(id))
          g_variant_builder_add(&errors, "i", id);
        else if (std::string(event) == "clicked")
          clicked.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (int c : clicked) self->clicked(c);
    } else if (name == "AboutToShow") {
      const bool changed = self->refresh(false);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else if (name == "AboutToShowGroup") {
      const bool changed = self->refresh(false);
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      if (changed) g_variant_builder_add(&updates, "i", 0);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError**, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // ---- What a click does.
  void clicked(int id) {
    const StatusMenuItem* entry = item(id);
    if (!entry || !entry->enabled || entry->is_state) return;
    perform(entry->command);
  }

  void perform(TrayCommand command) {
    try {
      if (command == TrayCommand::quit) {
        // The icon leaves the status area at once, not after the Runner has stopped.
        menu_->quit([this] {
          quitting_ = true;
          if (own_id_) g_bus_unown_name(std::exchange(own_id_, 0));
          update_shown();
        });
      } else {
        menu_->perform(command);
        if (command == TrayCommand::toggle_run) refresh(true);
      }
    } catch (const std::exception& e) {
      logger()->error("托盘菜单出错：{}: {}", support::type_name(e), e.what());
    }
  }

  std::shared_ptr<TrayMenu> menu_;
  std::string item_name_;
  std::string icon_name_;
  std::string icon_dir_;
  std::optional<RgbaImage> pixels_;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  guint own_id_ = 0;

  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool host_present_ = false;
  bool shown_ = false;
  bool quitting_ = false;
  bool said_no_watcher_ = false;

  TrayStatus status_;
  std::vector<StatusMenuItem> items_;
  guint32 revision_ = 0;
};

class SniBackend final : public TrayBackend {
 public:
  void install(WebWindow&, std::shared_ptr<TrayMenu> menu) override {
    auto icon = std::make_shared<SniIcon>(std::move(menu));
    run_icon_detached(icon, [icon] { icon->run(); });
  }
};

}  // namespace

std::unique_ptr<TrayBackend> native_tray_backend() { return std::make_unique<SniBackend>(); }

}  // namespace qox::gui
