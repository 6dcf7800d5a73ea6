// The window system's input times on the process's clock (EventClock); Qt handing over every move while a player has
// the pointer is tested on a real X server (x11/every_motion_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/ui/EventClock.h"

namespace fm {
namespace {

TEST(EventClock, InputKeepsTheMomentsItWasMadeOnTheProcesssClock) {
    struct Note {
        uint64_t ms;        // the window system's timestamp (0: none of its own)
        double handedOver;  // the process's clock
        bool queued;        // among the events mapped together at the end
    };
    struct Case {
        const char* what;
        std::vector<Note> notes;
        std::vector<double> times;  // of the queued events
    };
    constexpr uint64_t kWrap = uint64_t(1) << 32;
    const Case cases[] = {
        {"handed over as made",
         {{1000, 50.000, true}, {1016, 50.0165, true}, {1033, 50.034, true}},
         {50.000, 50.016, 50.033}},
        {"a drag and its release handed over together after a busy moment keep their pace",
         {{1000, 50.0, false}, {1100, 50.5, true}, {1116, 50.5, true}, {1133, 50.5, true}},
         {50.1, 50.116, 50.133}},
        {"the first input ever, handed over together: the least delayed fixes the offset for all",
         {{1000, 51.0, true}, {1016, 51.0, true}, {1033, 51.0, true}},
         {50.967, 50.983, 51.0}},
        {"the window system's clock wrapping",
         {{kWrap - 6, 50.0, true}, {10, 50.016, true}, {26, 50.032, true}},
         {50.0, 50.016, 50.032}},
        {"an event a little older than the one before", {{1000, 50.0, true}, {990, 50.001, true}}, {50.0, 49.99}},
        {"without a time of its own: the next event's time, or when it was handed over",
         {{1000, 50.0, false}, {0, 50.5, true}, {1100, 50.5, true}, {0, 50.5, true}},
         {50.1, 50.1, 50.5}},
        {"a window system's clock 100 ppm slow, an hour on: the offset follows it",
         {{1000, 50.0, false}, {1000 + 3600000, 50.0 + 3600.36, false}, {1000 + 3600100, 50.0 + 3600.5, true}},
         {50.0 + 3600.46}},
        {"the process stopped two minutes, the input made meanwhile handed over together",
         {{1000, 50.0, false}, {11000, 170.0, true}, {11016, 170.0, true}, {11033, 170.0, true}},
         {169.967, 169.983, 170.0}},
        {"an event of another clock among them: the next starts the offset afresh",
         {{3000000000, 50.0, false}, {5000, 50.1, false}, {3000000116, 50.116, true}, {3000000132, 50.132, true}},
         {50.116, 50.132}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventClock clock;
        std::vector<InputMoment> queued;
        for (const Note& n : c.notes) {
            const InputMoment m = clock.note(n.ms, n.handedOver);
            EXPECT_LE(clock.timeOf(m), n.handedOver) << "never after it was handed over";
            if (n.queued) queued.push_back(m);
        }
        std::vector<double> times(queued.size());
        clock.timesOf(queued.data(), queued.size(), times.data());
        ASSERT_EQ(times.size(), c.times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i], c.times[i], 1e-3) << i;  // the window system's times are whole milliseconds
            EXPECT_LE(times[i], queued[i].handedOver) << i;
        }
    }
}

}  // namespace
}  // namespace fm
