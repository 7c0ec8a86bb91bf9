// The yardstick of the desktop client's footprint: the smallest WebKitGTK window, showing a blank
// page, with the same renderer settings as the client (GTK's cairo renderer, no compositing, an
// ephemeral session, the document-viewer cache model). scripts/desktop-perf.sh measures it in the
// same run as the client. Runs until the window is closed.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

int main() {
  g_setenv("GSK_RENDERER", "cairo", FALSE);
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
  webkit_web_view_load_html(view, "<!doctype html><title>blank</title>", nullptr);
  gtk_window_present(window);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
