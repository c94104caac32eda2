#include "platform/gtk/gtk_web_context.h"

#include "platform/gtk/gtk_sandbox.h"

namespace orvell {

namespace {
// Web engine features that slow a page down when its window is covered, minimised or on another desktop.
// A show must keep its timing whatever the operator does with the window.
constexpr const char* kBackgroundThrottling[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "PageVisibilityBasedProcessSuppression",
    "HiddenPageCSSAnimationSuspension",
};

// A page process measures its own memory every 30 s by default, on its main thread, by reading and parsing
// the whole of /proc/self/smaps: 20-400 ms (more as the page's memory grows) during which no callback and no
// script of the page runs, so every stream stops at once. A show cannot stop like that twice a minute; the
// measurement (and the engine's shedding of caches when it finds the process large) is left to once a day,
// which a long-running installation still gets.
constexpr double kPageMemoryCheckSeconds = 24 * 60 * 60;
}  // namespace

void disableBackgroundThrottling(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(feature);
        for (const char* name : kBackgroundThrottling)
            if (g_strcmp0(id, name) == 0) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

WebKitWebContext* showContext() {
    static WebKitWebContext* context = [] {
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_poll_interval(memory, kPageMemoryCheckSeconds);
        auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
        webkit_memory_pressure_settings_free(memory);
        // Before any page process exists: the sandbox cannot be switched on for processes already started.
        useWebSandbox(made);
        return made;
    }();
    return context;
}

}  // namespace orvell
