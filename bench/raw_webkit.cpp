// The floor to measure the shell against: a bare WebKitGTK program with one window, one message handler
// "native" that answers by evaluation, and nothing else. Usage: bench_raw_webkit URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {
WebKitWebView* view = nullptr;

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) noexcept {
    JSCValue* body = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(body)) return;
    JSCValue* id = jsc_value_object_get_property(body, "id");
    long long n = jsc_value_is_number(id) ? static_cast<long long>(jsc_value_to_double(id)) : 0;
    g_object_unref(id);
    std::string reply = "window.__macNet&&__macNet._res(" + std::to_string(n) + ",{\"result\":true})";
    webkit_web_view_evaluate_javascript(view, reply.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    std::string cert = ORVELL_TRUST_CERT;
    if (!cert.empty()) {
        if (GTlsCertificate* c = g_tls_certificate_new_from_file(cert.c_str(), nullptr)) {
            GUri* uri = g_uri_parse(argv[1], G_URI_FLAGS_NONE, nullptr);
            if (uri) {
                webkit_web_context_allow_tls_certificate_for_host(context, c, g_uri_get_host(uri));
                g_uri_unref(uri);
            }
            g_object_unref(c);
        }
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::native", G_CALLBACK(onMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "native");
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, argv[1]);
    gtk_main();
    return 0;
}
