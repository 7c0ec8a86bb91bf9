#pragma once
// A stand-in StatusNotifierWatcher, the service a desktop's status area runs: it owns
// org.kde.StatusNotifierWatcher on the session bus (the tests' private one), answers
// RegisterStatusNotifierItem and the watcher's properties, and says whether a host (a status area)
// is there. It records every item registered, so a test can find the client's icon and drive its
// menu over D-Bus. Runs its own connection and main loop on a thread of its own; going away
// releases the name, as a status area that ends does.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qox::testing {

class StandInWatcher {
 public:
  // `host`: a status area has registered with this watcher (IsStatusNotifierHostRegistered).
  explicit StandInWatcher(bool host = true) : host_(host) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    if (!owned_) {
      const std::string why = failure_;
      lock.unlock();
      thread_.join();
      throw std::runtime_error("the stand-in StatusNotifierWatcher could not own its name: " + why);
    }
  }
  ~StandInWatcher() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // Every service registered so far, in order.
  std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Waits until a service beginning with `prefix` has registered; that service, or "" after `limit`.
  std::string wait_for_item(const std::string& prefix,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& item : items_)
        if (item.rfind(prefix, 0) == 0) found = item;
      return !found.empty();
    });
    return found;
  }
  // A status area comes (true) or goes (false), with the watcher's signal.
  void set_host(bool host) {
    auto* call = new std::pair<StandInWatcher*, bool>(this, host);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<std::pair<StandInWatcher*, bool>*>(data);
          c->first->host_ = c->second;
          g_dbus_connection_emit_signal(
              c->first->bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              c->second ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
              nullptr);
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<std::pair<StandInWatcher*, bool>*>(data); });
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
      <signal name="StatusNotifierHostUnregistered"/>
    </interface>
  </node>)xml";

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) {
      finish_start(false, error ? error->message : "no session bus");
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    static const GDBusInterfaceVTable vtable = {
        &StandInWatcher::on_call, &StandInWatcher::on_property, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Owned at once, and the start waits for the answer: a test begins with the watcher there.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    finish_start(answer == 1, error ? error->message : "the name is taken");
    g_clear_error(&error);
    if (answer == 1) g_main_loop_run(loop_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void finish_start(bool owned, const std::string& failure) {
    std::lock_guard lock(mutex_);
    owned_ = owned;
    failure_ = failure;
    started_ = true;
    changed_.notify_all();
  }

  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      // As the watchers of the desktops do: a path is an object of the sender, a name its own.
      const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
        self->changed_.notify_all();
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()),
                                    nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                               GError**, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
      std::lock_guard lock(self->mutex_);
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      for (const auto& item : self->items_) g_variant_builder_add(&items, "s", item.c_str());
      return g_variant_builder_end(&items);
    }
    return nullptr;
  }

  bool host_;  // the watcher's thread only, once started
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;            // guarded by mutex_
  bool owned_ = false;              // guarded by mutex_
  std::string failure_;             // guarded by mutex_
  std::vector<std::string> items_;  // guarded by mutex_
};

}  // namespace qox::testing
