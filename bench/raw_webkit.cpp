// The floor to measure the shell against: a bare WebKitGTK program with one window, one message handler
// "native" that answers by evaluation, and nothing else. Usage: bench_raw_webkit URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

namespace {
WebKitWebView* view = nullptr;

// {pace: rate, seconds: s, size: n, form: "pcm" | "midi" | "midi-seq" | "udp" | "art"}: calls at a steady
// rate, as a device thread would hand them over, each carrying the wall-clock time (microseconds) at which it
// was made. "pcm" is an audio block's call with an n-character payload, "midi" a 14-byte SysEx message's
// call ("midi-seq" numbered as the soak's sender numbers them), "udp" and "art" an n-byte datagram's call
// numbered and stamped as the soak's sender does.
struct Pace {
    double rate = 0;
    gint64 start = 0, end = 0;
    long made = 0;
    std::string form, payload;
    std::size_t size = 0;
};

gboolean paceTick(gpointer data) noexcept {
    auto* p = static_cast<Pace*>(data);
    gint64 now = g_get_monotonic_time();
    long due = static_cast<long>(static_cast<double>(std::min(now, p->end) - p->start) * p->rate / 1e6);
    for (; p->made < due; ++p->made) {
        gint64 micros = g_get_real_time();
        std::string stamp = std::to_string(micros);
        std::string call;
        if (p->form == "midi") {
            call = "window.__macMidi&&__macMidi._in('i1',[240, 125, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 247]," + stamp + ")";
        } else if (p->form == "midi-seq") {
            // The soak's SysEx: the sequence number in three 7-bit bytes, the send time in nine.
            call = "window.__macMidi&&__macMidi._in('i1',[240";
            for (int i = 0; i < 3; ++i) call.append(",").append(std::to_string((p->made >> (7 * i)) & 0x7F));
            for (int i = 0; i < 9; ++i) call.append(",").append(std::to_string((micros >> (7 * i)) & 0x7F));
            call.append(",247],").append(stamp).append(")");
        } else if (p->form == "udp" || p->form == "art") {
            // A datagram as the soak's sender makes it: sequence number (32-bit) and send time (64-bit), both
            // little endian, then padding to `size` bytes, in base64 as the shell hands it over.
            std::string bytes(std::max<std::size_t>(12, p->size), '\0');
            auto seq = static_cast<guint32>(p->made);
            for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((seq >> (8 * i)) & 0xFF);
            for (int i = 0; i < 8; ++i)
                bytes[static_cast<std::size_t>(4 + i)] = static_cast<char>((static_cast<guint64>(micros) >> (8 * i)) & 0xFF);
            gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
            call = p->form == "udp" ? "window.__macNet&&__macNet._udp('127.0.0.1',40000,'"
                                    : "window.__macNet&&__macNet._art('127.0.0.1','";
            call.append(b64).append("')");
            g_free(b64);
        } else {
            call = "window.__macAudio&&__macAudio._pcm('" + stamp + "','" + p->payload + "')";
        }
        webkit_web_view_evaluate_javascript(view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (now < p->end) return G_SOURCE_CONTINUE;
    delete p;
    return G_SOURCE_REMOVE;
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) noexcept {
    JSCValue* body = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(body)) return;
    // {flood: n, size: s}: n small page calls in a row, as the shell makes one per datagram. The floor of
    // evaluation throughput that the shell's delivery is measured against.
    JSCValue* pace = jsc_value_object_get_property(body, "pace");
    if (jsc_value_is_number(pace)) {
        auto* p = new Pace;
        p->rate = jsc_value_to_double(pace);
        auto number = [&](const char* name, double fallback) {
            JSCValue* v = jsc_value_object_get_property(body, name);
            double d = jsc_value_is_number(v) ? jsc_value_to_double(v) : fallback;
            g_object_unref(v);
            return d;
        };
        JSCValue* form = jsc_value_object_get_property(body, "form");
        gchar* formText = jsc_value_to_string(form);
        p->form = formText ? formText : "";
        g_free(formText);
        g_object_unref(form);
        p->size = static_cast<std::size_t>(number("size", 16));
        p->payload.assign(p->size, 'A');
        p->start = g_get_monotonic_time();
        p->end = p->start + static_cast<gint64>(number("seconds", 1) * 1e6);
        g_timeout_add(1, paceTick, p);
        g_object_unref(pace);
        return;
    }
    g_object_unref(pace);
    JSCValue* flood = jsc_value_object_get_property(body, "flood");
    if (jsc_value_is_number(flood)) {
        JSCValue* size = jsc_value_object_get_property(body, "size");
        auto n = static_cast<long>(jsc_value_to_double(flood));
        std::string payload(jsc_value_is_number(size) ? static_cast<std::size_t>(jsc_value_to_double(size)) : 16, 'A');
        g_object_unref(size);
        g_object_unref(flood);
        JSCValue* mode = jsc_value_object_get_property(body, "mode");
        bool async = jsc_value_is_string(mode);
        g_object_unref(mode);
        if (async) {
            // The same calls through one fixed function body with arguments.
            static const char* bodyText = "window.__macNet&&__macNet._udp(h,p,b)";
            for (long i = 0; i < n; ++i) {
                GVariantDict dict;
                g_variant_dict_init(&dict, nullptr);
                g_variant_dict_insert(&dict, "h", "s", "127.0.0.1");
                g_variant_dict_insert(&dict, "p", "u", static_cast<guint32>(i % 65536));
                g_variant_dict_insert(&dict, "b", "s", payload.c_str());
                webkit_web_view_call_async_javascript_function(view, bodyText, -1, g_variant_dict_end(&dict), nullptr,
                                                               nullptr, nullptr, nullptr, nullptr);
            }
            return;
        }
        for (long i = 0; i < n; ++i) {
            std::string call = "window.__macNet&&__macNet._udp('127.0.0.1'," + std::to_string(i % 65536) + ",'" +
                               payload + "')";
            webkit_web_view_evaluate_javascript(view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return;
    }
    g_object_unref(flood);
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
