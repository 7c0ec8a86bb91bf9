// The yardstick of the desktop client's footprint: the smallest WebKitGTK window, showing a blank
// page, with the same settings as the client (GTK's cairo renderer, no compositing, JavaScriptCore
// without its JIT, an ephemeral session, the document-viewer cache model). scripts/desktop-perf.sh
// measures it in the same run as the client. Prints the wall-clock time (seconds since the epoch)
// at which its page has loaded, the moment the client logs; runs until the window is closed.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const gint64 now_us = g_get_real_time();
  std::printf("page loaded at %lld.%06lld\n", static_cast<long long>(now_us / 1000000),
              static_cast<long long>(now_us % 1000000));
  std::fflush(stdout);
}
}  // namespace

int main() {
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  g_setenv("JSC_useJIT", "0", FALSE);
  if (!gtk_init_check()) return 1;
  webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  g_object_unref(session);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, "minimal web view");
  gtk_window_set_default_size(window, 420, 640);
  gtk_window_set_child(window, GTK_WIDGET(view));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_html(view, "<!doctype html><title>blank</title>", nullptr);
  gtk_window_present(window);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
