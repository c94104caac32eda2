#include "platform/gtk/loop_sources.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bridge/loop_timing.h"
#include "platform/gtk/loop_turns.h"

namespace orvell::loop_sources {

namespace {
// A kind of source's functions with a timed dispatch. `funcs` comes first: a source attached with these has
// them as its source_funcs, and the timed dispatch finds the original from there.
struct Wrapped {
    GSourceFuncs funcs;
    const GSourceFuncs* original;
};

gboolean wrappedDispatch(GSource* source, GSourceFunc callback, gpointer data) noexcept {
    auto* wrapped = reinterpret_cast<const Wrapped*>(source->source_funcs);
    return loop_turns::timedDispatch(source, callback, data, wrapped->original->dispatch, "source");
}

// One table per kind, made the first time a source of that kind is attached, kept for the process's life
// (sources of the kind may be attached again at any time).
const GSourceFuncs* wrap(const GSourceFuncs* original) {
    static std::mutex mutex;
    static std::unordered_map<const GSourceFuncs*, Wrapped*> tables;
    std::lock_guard lock(mutex);
    Wrapped*& table = tables[original];
    if (!table) table = new Wrapped{*original, original};
    table->funcs.dispatch = wrappedDispatch;
    return &table->funcs;
}

using Attach = guint (*)(GSource*, GMainContext*);
Attach glibAttach() {
    static const Attach attach = reinterpret_cast<Attach>(dlsym(RTLD_NEXT, "g_source_attach"));
    return attach;
}

void timedEvent(GdkEvent* event, gpointer) noexcept {
    static GEnumClass* types = static_cast<GEnumClass*>(g_type_class_ref(GDK_TYPE_EVENT_TYPE));
    const GEnumValue* type = g_enum_get_value(types, event->type);
    loop_timing::Scope timing("event", type ? std::string_view(type->value_nick) : std::string_view("?"));
    gtk_main_do_event(event);
}
}  // namespace

void timeEvents() {
    if (loop_timing::enabled()) gdk_event_handler_set(timedEvent, nullptr, nullptr);
}

}  // namespace orvell::loop_sources

// Sources attached to the default main context by the libraries (the web engine's, GDK's, GIO's) get a timed
// dispatch, with timing on; GLib's own kinds are timed already (loop_turns), and sources of other contexts
// (other threads' loops) are left as they are.
extern "C" guint g_source_attach(GSource* source, GMainContext* context) {
    using namespace orvell;
    if (loop_timing::enabled() && source && source->source_funcs && source->source_funcs->dispatch &&
        source->source_funcs->dispatch != loop_sources::wrappedDispatch &&
        !loop_turns::isGlibKind(source->source_funcs) && (!context || context == g_main_context_default()))
        source->source_funcs = loop_sources::wrap(source->source_funcs);
    return loop_sources::glibAttach()(source, context);
}
