// Drives the GTK web host directly against a real web engine, for what the program's own pages cannot
// arrange: texts made in one turn, a throw among them, evaluations whose result is wanted.
// Usage: page_host_probe EXTENSION_FOLDER. Prints one JSON line with what the page and the host saw.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/callbacks.h"
#include "platform/gtk/gtk_web_host.h"

using nlohmann::json;
using orvell::GtkWebHost;
using orvell::ScriptResult;

namespace {

bool waitUntil(const std::function<bool()>& done, double seconds) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done() && g_get_monotonic_time() < end)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    return done();
}

json asJson(const ScriptResult& r) {
    return {{"ok", r.ok}, {"text", r.text}, {"isBool", r.isBool}, {"bool", r.boolValue}, {"isString", r.isString}};
}

const char* kPage = R"(<!doctype html><html><body><script>
window.log = []; window.seq = []; window.forms = [];
// A top-level binding of the same name shadows the window's property for every script of the page.
let __macAudio = { _pcm(k, b) { forms.push('lexical:' + k + b); } };
window.__macAudio = { _pcm(k, b) { forms.push('window:' + k + b); } };
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    bool installed = orvell::usePageExtension(context, argv[1], "https://probe.invalid");
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_ref_sink(view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    GtkWebHost host(view, orvell::parseHostSetting("probe.invalid"));

    json out;
    out["installed"] = installed;
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) noexcept {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    // Callbacks go only into a page of the server the host is made for.
    webkit_web_view_load_html(view, kPage, "https://probe.invalid/");
    out["loaded"] = waitUntil([&] { return loaded && (!installed || host.usesPageExtension()); }, 60);
    out["extension"] = host.usesPageExtension();

    // One turn: plain texts, one that throws, one whose promise reaction must wait for the others of its
    // message when they travel together, then evaluations whose results are wanted.
    json results = json::array();
    int answered = 0;
    auto keep = [&](int index) {
        return [&, index](const ScriptResult& r) {
            results.push_back({{"i", index}, {"r", asJson(r)}});
            ++answered;
        };
    };
    host.evaluate("log.push('a')");
    host.evaluate("log.push('b'); throw new Error('boom')");
    host.evaluate("Promise.resolve().then(() => log.push('reaction')); log.push('c')");
    host.evaluate("log.push('d')");
    host.evaluate("true", keep(0));
    host.evaluate("false", keep(1));
    host.evaluate("throw new Error('refused')", keep(2));
    host.evaluate("log.push('e'); 'text'", keep(3));
    host.evaluate("window.__macOpen ? window.__macOpen([]) : false", keep(4));
    host.evaluate("window.__macOpen = (files) => Array.isArray(files)");
    host.evaluate("window.__macOpen ? window.__macOpen([]) : false", keep(5));
    host.evaluate("({ a: 1 })", keep(6));
    // The stream callbacks' own texts among the others: the same calls, arguments and results, in order,
    // whichever way the page takes them.
    host.evaluate(orvell::udpCall("127.0.0.1", 7, "AA=="));  // nothing listens yet
    host.evaluate("window.__macNet = { _udp(h, p, b) { forms.push([h, typeof p, p, b]); "
                  "if (p === 13) throw new Error('udp'); return p; }, _art(h, b) { forms.push(['art', h, b]); }, "
                  "_res: function (id, r) { forms.push(['res', id, Object.keys(r), r.b64, typeof __macNet._res.caller]); } }");
    host.evaluate(orvell::udpCall("127.0.0.1", 8, "AQ=="));
    host.evaluate("forms.push('text')");
    host.evaluate(orvell::udpCall("127.0.0.1", 13, "Ag=="));
    host.evaluate(orvell::artCall("::1", "QUJD"));
    host.evaluate(orvell::pcmCall("k", "AA"));
    host.evaluate(orvell::chunkReplyCall(5, {'A', 'B', 'C'}));
    // MIDI input: an array of its own for every call, of the page's own Array, as a literal makes one.
    host.evaluate("window.__macMidi = { _in(id, d, t) { forms.push(['midi', id, Array.isArray(d) && "
                  "Object.getPrototypeOf(d) === Array.prototype, d.slice(), typeof t, t]); d.push(0); } }");
    host.evaluate(orvell::midiInCall("i42", {144, 60, 100}, 1767225600123));
    host.evaluate(orvell::midiInCall("i42", {144, 60, 100}, 1767225600124));
    // A literal defines its elements: a setter the page put on Array.prototype does not run for them.
    host.evaluate("Object.defineProperty(Array.prototype, '1', { set() { throw new Error('set'); }, "
                  "get() { return 'proto'; }, configurable: true })");
    host.evaluate(orvell::midiInCall("i43", {176, 7, 127}, 5));
    host.evaluate("delete Array.prototype[1]");
    host.evaluate(orvell::udpCall("127.0.0.1", 9, "Aw=="), keep(7));
    // More than one message holds, still in the same turn.
    for (int i = 0; i < 1000; ++i) host.evaluate("seq.push(" + std::to_string(i) + ")");
    host.evaluate("log.push('f')");
    out["answered"] = waitUntil([&] { return answered == 8; }, 30);
    out["results"] = results;

    // Promise reactions run soon after their message, with nothing else happening in the page.
    gint64 t0 = g_get_monotonic_time();
    host.evaluate("Promise.resolve().then(() => { document.title = 'reacted'; })");
    out["reactionRan"] = waitUntil([&] { return g_strcmp0(webkit_web_view_get_title(view), "reacted") == 0; }, 10);
    out["reactionMs"] = static_cast<double>(g_get_monotonic_time() - t0) / 1000.0;  // for the record only

    json state;
    bool read = false;
    host.evaluate(
        "JSON.stringify({ log, forms, seqLength: seq.length, seqInOrder: seq.every((v, i) => v === i) })",
        [&](const ScriptResult& r) {
            state = r.ok ? json::parse(r.text, nullptr, false) : json(r.text);
            read = true;
        });
    waitUntil([&] { return read; }, 30);
    out["state"] = state;
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    gtk_widget_destroy(window);
    g_object_unref(view);
    return 0;
}
