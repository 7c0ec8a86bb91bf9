// The desktop window on Linux: a GTK 4 window holding a WebKitGTK 6.0 web view. The page's calls
// arrive as script messages with a reply (each one a promise in the page), run on the bridge's
// worker threads and are answered back on the main loop, which alone touches GTK and WebKit.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <webkit/webkit.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/gui/script_bridge.hpp"
#include "agent/gui/web_window.hpp"
#include "agent/support/log.hpp"

namespace qox::gui {

namespace {

constexpr const char* kHandlerName = "qox";  // window.webkit.messageHandlers.qox in the page
constexpr int kMaxReloads = 5;               // after a crashed page process, then it stays blank

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui"); }

// What the main loop's callbacks share with the window object; a show or destroy queued from
// another thread finds either the live window or the mark that it is gone.
struct WindowState {
  GtkWindow* window = nullptr;    // main thread only; null once destroyed
  WebKitWebView* view = nullptr;  // main thread only
  GMainLoop* loop = nullptr;
  std::string page_uri;
  int reloads = 0;  // main thread only
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::vector<std::function<void()>> shown;  // guarded by mutex
  std::unique_ptr<ScriptBridge> bridge;
  std::function<CloseAnswer()> on_close;
};

// Queues `fn` on the main loop, also when called on the main thread, never running it in place:
// a worker thread must not run GTK code even while the main loop happens to be idle.
void post_to_main(std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          logger()->error("窗口事件处理出错：{}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

// Answers one page call once the bridge is done with it (main thread).
void reply(WebKitScriptMessageReply* reply, JSCContext* context, const BridgeAnswer& answer) {
  if (answer.ok) {
    JSCValue* value = jsc_value_new_string(context, answer.json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* message_reply, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(message_reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->bridge->call(text, [held, context](BridgeAnswer answer) {
    post_to_main([held, context, answer = std::move(answer)] { reply(held, context, answer); });
  });
  return TRUE;
}

// Only the page itself may load in the window: links, scripts and redirects that lead anywhere
// else are refused, and nothing opens a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && without_fragment(uri) == without_fragment(state->page_uri)) {
      webkit_policy_decision_use(decision);
    } else {
      logger()->warn("页面想打开 {}，已拦下", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The right-click menu keeps editing entries (copy, paste, select all) and drops the rest
// (reload, back, inspect, open link).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) logger()->info("界面已载入");
}

void on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  logger()->error("界面载入失败：{}：{}", uri ? uri : "", error ? error->message : "");
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "崩溃"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限"
                                                                         : "被结束";
  if (state->closed || state->reloads >= kMaxReloads) {
    logger()->error("界面进程退出（{}）", why);
    return;
  }
  ++state->reloads;
  logger()->error("界面进程退出（{}），重新载入页面", why);
  webkit_web_view_load_uri(view, state->page_uri.c_str());
}

void on_map(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mutex);
    callbacks = state->shown;
  }
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      logger()->error("窗口显示后的处理出错：{}", e.what());
    }
  }
}

// A close the client wants confirmed first stays open; the page is asked to look at the state at
// once, where it finds the question to put to the user. A client that goes on in the background
// only takes the window off the screen.
gboolean on_close_request(GtkWindow* window, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (!state->on_close) return FALSE;
  CloseAnswer answer = CloseAnswer::close;
  try {
    answer = state->on_close();
  } catch (const std::exception& e) {
    logger()->error("关闭前的检查出错，照常关闭：{}", e.what());
  }
  if (answer == CloseAnswer::close) return FALSE;
  if (answer == CloseAnswer::hide) {
    logger()->info("窗口收起，采集在后台继续");
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    return TRUE;
  }
  logger()->info("先在窗口里问一下再关");
  if (state->view)
    webkit_web_view_evaluate_javascript(state->view, "window.qoxPoll && window.qoxPoll()", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  state->closed = true;
  state->window = nullptr;
  state->view = nullptr;
  g_main_loop_quit(state->loop);
}

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(const WindowSpec& spec, ScriptHandler handler) : state_(std::make_shared<WindowState>()) {
    // The application id names the window for the desktop (WM_CLASS on X11, the app id on
    // Wayland), so docks and the installed launcher recognise it; it must be set before GTK starts.
    if (!spec.app_id.empty()) g_set_prgname(spec.app_id.c_str());
    // The small page needs no GPU: GTK's cairo renderer and WebKit without compositing keep the
    // client and its web process much lighter and look the same. A renderer the user chose stays.
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    // The page's few small scripts run as fast in JavaScriptCore's interpreter; without the JIT
    // the web process keeps several MiB less code and compiled-code memory for as long as it runs.
    g_setenv("JSC_useJIT", "0", FALSE);
    if (!gtk_init_check())
      throw std::runtime_error("没有可用的图形显示（DISPLAY 或 WAYLAND_DISPLAY 没有设置或连不上）");
    GError* error = nullptr;
    char* uri = g_filename_to_uri(spec.page.string().c_str(), nullptr, &error);
    if (!uri) {
      std::string why = error ? error->message : "";
      g_clear_error(&error);
      throw std::runtime_error("页面路径无效：" + spec.page.string() + "：" + why);
    }
    state_->page_uri = uri;
    g_free(uri);
    state_->bridge = std::make_unique<ScriptBridge>(std::move(handler));
    state_->on_close = spec.on_close;
    set_application_identity(spec);
    state_->loop = g_main_loop_new(nullptr, FALSE);

    // The page's data stays in memory: nothing is cached or stored on disk for it.
    webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
    g_object_unref(session);
    state_->view = view;

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_default_charset(settings, "utf-8");
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GdkRGBA background;
    if (!gdk_rgba_parse(&background, spec.background.c_str())) gdk_rgba_parse(&background, "#0d1014");
    webkit_web_view_set_background_color(view, &background);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::qox", G_CALLBACK(on_script_message),
                     state_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state_.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state_.get());

    auto* window = GTK_WINDOW(gtk_window_new());
    state_->window = window;
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
    set_window_background(window, background);
    gtk_window_set_child(window, GTK_WIDGET(view));
    g_signal_connect(window, "map", G_CALLBACK(on_map), state_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state_.get());
    g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), state_.get());
    if (!spec.icon_name.empty()) gtk_window_set_icon_name(window, spec.icon_name.c_str());

    // Loading starts now, so the page is ready by the time the window shows.
    webkit_web_view_load_uri(view, state_->page_uri.c_str());
  }

  ~GtkWebWindow() override {
    state_->bridge->close();
    if (state_->window) gtk_window_destroy(state_->window);
    // Answers already queued for the page go out; nothing waits for new ones.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_main_loop_unref(state_->loop);
  }

  void show() override {
    post_to_main([state = state_] {
      if (!state->window) return;
      logger()->info("把窗口带到前面");
      gtk_window_unminimize(state->window);
      gtk_window_present(state->window);
    });
  }

  void destroy() override {
    post_to_main([state = state_] {
      if (state->window) gtk_window_destroy(state->window);
    });
  }

  void hide() override {
    post_to_main([state = state_] {
      if (!state->window) return;
      logger()->info("窗口收起，采集在后台继续");
      gtk_widget_set_visible(GTK_WIDGET(state->window), FALSE);
    });
  }

  void on_shown(std::function<void()> callback) override {
    std::lock_guard lock(state_->mutex);
    state_->shown.push_back(std::move(callback));
  }

  void run() override {
    if (state_->closed) return;
    gtk_window_present(state_->window);
    g_main_loop_run(state_->loop);
  }

 private:
  // The window class and the icon the desktop shows for it (main thread, after gtk_init).
  static void set_application_identity(const WindowSpec& spec) {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    // GTK would write the class as "Quillmere-orvex-agent"; the launcher names it in lower case.
    if (!spec.app_id.empty() && GDK_IS_X11_DISPLAY(display))
      gdk_x11_display_set_program_class(display, spec.app_id.c_str());
#endif
    if (spec.icon_name.empty()) return;
    std::error_code ec;
    if (!spec.icon_dir.empty() && std::filesystem::is_directory(spec.icon_dir, ec))
      gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), spec.icon_dir.string().c_str());
    gtk_window_set_default_icon_name(spec.icon_name.c_str());
  }

  // The window's own colour, seen before the web view has painted anything.
  static void set_window_background(GtkWindow* window, const GdkRGBA& colour) {
    char* css_colour = gdk_rgba_to_string(&colour);
    const std::string css = std::string("window.qox-window { background-color: ") + css_colour + "; }";
    g_free(css_colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                               GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_widget_add_css_class(GTK_WIDGET(window), "qox-window");
  }

  std::shared_ptr<WindowState> state_;
};

}  // namespace

std::unique_ptr<WebWindow> create_web_window(const WindowSpec& spec, ScriptHandler handler) {
  return std::make_unique<GtkWebWindow>(spec, std::move(handler));
}

}  // namespace qox::gui
