// What page processes see in the engine's sandbox besides the system: the bundle's resources, GStreamer's
// registry and plugins, fonts; never the home folder itself or what the engine refuses.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/web_sandbox.h"

using namespace orvell;

// Each case feeds a made-up environment map to sandboxPaths, so the outcome doesn't depend on the
// machine running the tests. The second test checks the switch that sandboxWanted reads from the
// same kind of map.
TEST(WebSandbox, PathsForPageProcesses) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Env env;
        std::vector<std::string> want;
    };
    const std::string res = "/opt/show/Orvell.app/Resources";
    // Expected paths carry no trailing slash, and empty list entries vanish: "/p1::/p2/" yields
    // "/p1" and "/p2". A relative XDG_CONFIG_HOME falls back to .config under HOME, while
    // GST_REGISTRY adds its file beside the cache folder instead of replacing it. Duplicates are
    // judged after trimming, so "/p:/p/" leaves one "/p".
    const std::vector<Case> cases = {
        {"the XDG defaults under the home folder", {{"HOME", "/home/op"}},
         {res, "/home/op/.cache/gstreamer-1.0", "/home/op/.local/share/gstreamer-1.0/plugins",
          "/home/op/.local/share/fonts", "/home/op/.fonts", "/home/op/.config/fontconfig", "/home/op/.cache/fontconfig"}},
        {"XDG folders and GStreamer's variables",
         {{"HOME", "/home/op/"}, {"XDG_CACHE_HOME", "/var/cache/op/"}, {"XDG_DATA_HOME", "/data"},
          {"XDG_CONFIG_HOME", "relative"}, {"GST_REGISTRY", "/reg/registry.bin"},
          {"GST_PLUGIN_PATH", "/p1::/p2/"}, {"GST_PLUGIN_SYSTEM_PATH_1_0", "/usr/lib/gst"}},
         {res, "/var/cache/op/gstreamer-1.0", "/data/gstreamer-1.0/plugins", "/reg/registry.bin", "/p1", "/p2",
          "/usr/lib/gst", "/data/fonts", "/home/op/.fonts", "/home/op/.config/fontconfig", "/var/cache/op/fontconfig"}},
        {"never what the engine refuses",
         {{"GST_PLUGIN_PATH", "/:/home:/home/op:/proc/self:/sys:/dev/shm:relative:/a/../b:/a/.."}, {"HOME", "/home/op"},
          {"XDG_CACHE_HOME", "/home/op/.cache"}},
         {res, "/home/op/.cache/gstreamer-1.0", "/home/op/.local/share/gstreamer-1.0/plugins",
          "/home/op/.local/share/fonts", "/home/op/.fonts", "/home/op/.config/fontconfig", "/home/op/.cache/fontconfig"}},
        {"no home folder at all", {}, {res}},
        {"a path given twice once", {{"GST_PLUGIN_PATH", "/p:/p/"}, {"GST_PLUGIN_PATH_1_0", "/p"}}, {res, "/p"}},
    };
    // Comparing whole vectors pins the order as well as the contents, so a new path must be added
    // to the expectations at its exact position.
    for (const auto& c : cases) EXPECT_EQ(sandboxPaths(c.env, res), c.want) << c.what;
}

TEST(WebSandbox, OnUnlessTurnedOff) {
    EXPECT_TRUE(sandboxWanted({}));
    EXPECT_TRUE(sandboxWanted({{kSandboxVariable, "1"}}));
    // A variable that is set but empty counts as on, just like an unset one.
    EXPECT_TRUE(sandboxWanted({{kSandboxVariable, ""}}));
    EXPECT_FALSE(sandboxWanted({{kSandboxVariable, "0"}}));
}
