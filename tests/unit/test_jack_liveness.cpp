// When the MIDI watcher takes its JACK client for ended though no shutdown callback came: the looks once a
// second at the process callback's period count.
#include "platform/jack/jack_liveness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Step {
    std::uint64_t periods;  // the count at this look
    bool failBefore;        // a call to the server failed since the last look
};

struct Case {
    std::string name;
    std::vector<Step> looks;
    int endedAt;  // the look (0-based) that says the client is no longer served; -1 for none
};

TEST(JackLiveness, TellsAClientNoLongerServedFromOneThatIsSlowOrFailsAlone) {
    const std::vector<Case> cases = {
        {"periods running", {{10, false}, {200, false}, {400, false}, {600, false}, {800, false}}, -1},
        {"a server that stops serving",
         {{10, false}, {200, false}, {200, false}, {200, false}, {200, false}}, 4},
        {"slow but served: a period now and then clears the quiet",
         {{10, false}, {10, false}, {10, false}, {11, false}, {11, false}, {11, false}, {12, false}}, -1},
        {"a call that fails while periods run is the call's own fault",
         {{10, false}, {20, true}, {30, true}, {40, false}}, -1},
        {"a call that fails with no period since the last look",
         {{10, false}, {20, false}, {20, true}}, 2},
        {"a failure is forgotten once a period came",
         {{10, false}, {20, true}, {20, false}, {20, false}}, -1},
        {"the first look only sets where the count stands (nothing before it is held)",
         {{0, true}, {0, false}, {0, false}, {0, false}}, 3},
        {"a count that does not start at zero (the counter is shared by every client)",
         {{5000, false}, {5000, false}, {5000, false}, {5000, false}}, 3},
    };
    for (const auto& c : cases) {
        orvell::JackLiveness liveness;
        liveness.reset();
        int ended = -1;
        for (std::size_t i = 0; i < c.looks.size() && ended < 0; ++i) {
            if (c.looks[i].failBefore) liveness.callFailed();
            if (liveness.look(c.looks[i].periods)) ended = static_cast<int>(i);
        }
        EXPECT_EQ(ended, c.endedAt) << c.name;
    }
}

TEST(JackLiveness, ANewClientStartsWithNothingHeldAgainstIt) {
    orvell::JackLiveness liveness;
    liveness.reset();
    liveness.look(100);
    liveness.look(100);
    liveness.look(100);
    liveness.callFailed();
    // The watcher opens a new client: two quiet looks before were the old client's.
    liveness.reset();
    EXPECT_FALSE(liveness.look(100));
    EXPECT_FALSE(liveness.look(100));
    EXPECT_FALSE(liveness.look(100));
    EXPECT_TRUE(liveness.look(100));
}

}  // namespace
