#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/FMImage.h"
#include "model/PictureRequests.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"

namespace fm {
namespace {

// Works that note their start and then wait to be let through, one at a time: with every worker of the queue held in
// one, what waits is taken strictly in its order, one request at each let-through.
class Turnstile {
public:
    std::function<void()> work(std::string name) {
        return [this, name] {
            std::unique_lock<std::mutex> lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_ || through_ > 0; });
            if (!open_) --through_;
            ++ended_;
            changed_.notify_all();
        };
    }
    // Lets every work through and waits until all have ended.
    ~Turnstile() {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return ended_ == started_.size() && pictureRequestsWaiting() == 0; });
    }
    // Waits until `count` works have started; false after a generous while.
    bool started(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_.size() >= count; });
    }
    size_t startedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_.size();
    }
    std::vector<std::string> startedSince(size_t first) {
        std::lock_guard<std::mutex> lock(mutex_);
        return {started_.begin() + ptrdiff_t(first), started_.end()};
    }
    void letOneThrough() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++through_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    int through_ = 0;
    size_t ended_ = 0;
    bool open_ = false;
};

// Every worker of the queue held in a work of the turnstile, one more waiting behind them ("held").
size_t holdEveryWorker(Turnstile& turnstile) {
    size_t submitted = 0;
    while (pictureRequestsWaiting() == 0) {
        makePictureInTurn({}, turnstile.work("held"));
        ++submitted;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (turnstile.startedCount() < submitted && pictureRequestsWaiting() == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    return submitted - 1;  // started
}

// The preview's requests come first, then the canvas's in view, largest on screen first, then the rest in the order
// they came; a canvas request out of view is dropped when it is made, or when the view moves before its turn (what
// waits is placed again then).
TEST(PictureRequests, TheQueueTakesThePreviewThenTheCanvasInViewLargestFirst) {
    using Rank = PictureRequestPlace::Rank;
    Turnstile turnstile;
    const size_t held = holdEveryWorker(turnstile);
    std::map<std::string, double> onScreen = {{"small", 100}, {"large", 10000}, {"leaves", 5000}, {"out", 0}};
    std::vector<std::string> dropped;
    const struct {
        const char* name;
        Rank rank;
    } requests[] = {{"icon", Rank::Other},   {"small", Rank::Canvas}, {"leaves", Rank::Canvas},
                    {"large", Rank::Canvas}, {"out", Rank::Canvas},   {"preview", Rank::Preview},
                    {"well", Rank::Other}};
    for (const auto& request : requests) {
        PictureRequestPlace place;
        place.rank = request.rank;
        if (request.rank == Rank::Canvas) {
            place.onScreen = [&onScreen, name = std::string(request.name)] { return onScreen[name]; };
            place.dropped = [&dropped, name = std::string(request.name)] { dropped.push_back(name); };
        }
        makePictureInTurn(std::move(place), turnstile.work(request.name));
    }
    EXPECT_EQ(dropped, std::vector<std::string>{"out"}) << "out of view when asked for";
    // A scroll: one leaves the view, the small one now shows largest.
    onScreen["leaves"] = 0;
    onScreen["small"] = 20000;
    reorderPictureRequests();
    EXPECT_EQ(dropped, (std::vector<std::string>{"out", "leaves"}));
    const std::vector<std::string> expected = {"preview", "small", "large", "held", "icon", "well"};
    for (size_t n = 1; n <= expected.size(); ++n) {
        turnstile.letOneThrough();
        ASSERT_TRUE(turnstile.started(held + n));
    }
    EXPECT_EQ(turnstile.startedSince(held), expected);
    EXPECT_EQ(pictureRequestsWaiting(), 0u);
}

// A picture to draw from its PNG bytes (levels are decoded from them).
FMImagePtr pictureOfBytes(int width, int height, uint8_t seed) {
    Bitmap bm = Bitmap::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = bm.pixel(x, y);
            p[0] = uint8_t(x + seed), p[1] = uint8_t(y), p[2] = seed, p[3] = 255;
        }
    const auto png = encodePNG(bm);
    return png ? FMImage::imageWithData(*png) : nullptr;
}

// The preview asks again for a level the cache let go once it has come; an icon's drawing asks for each level once
// and draws the nearest level at hand meanwhile; requests held while the window's first frame is drawn are asked for
// once let go.
TEST(PictureRequests, ThePreviewAsksAgainAndADrawingMadeOnceDrawsTheNearestLevelMeanwhile) {
    PictureRequests::Options preview;
    preview.rank = PictureRequestPlace::Rank::Preview;
    preview.askAgainOnceAnswered = true;
    PictureRequests::Options icon;
    icon.nearestMeanwhile = true;
    for (const auto& options : {preview, icon}) {
        SCOPED_TRACE(options.askAgainOnceAnswered ? "preview" : "icon");
        const FMImagePtr image = pictureOfBytes(256, 256, options.askAgainOnceAnswered ? 1 : 2);
        ASSERT_TRUE(image);
        int arrived = 0;
        auto requests = std::make_shared<PictureRequests>(options, [&] { ++arrived; });
        requests->holdRequests();
        EXPECT_EQ(requests->picture(*image, {64, 64}), nullptr);
        EXPECT_TRUE(requests->lacked());
        EXPECT_EQ(requests->outstanding(), 1);
        EXPECT_EQ(requests->picture(*image, {64, 64}), nullptr);
        EXPECT_EQ(requests->outstanding(), 1) << "asked for once";
        RunLoop::runFor(0.05);
        EXPECT_EQ(arrived, 0) << "held";
        requests->letGoOfRequests();
        ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 1; }, 60));
        CGImageRef level = requests->picture(*image, {64, 64});
        ASSERT_TRUE(level);
        EXPECT_EQ(level->width, 64);
        EXPECT_EQ(requests->outstanding(), 0);

        // The level kept, the picture itself not at hand: an icon draws the level meanwhile, the preview nothing.
        CGImageRef whole = requests->picture(*image, {256, 256});
        EXPECT_EQ(whole, options.nearestMeanwhile ? level : nullptr);
        ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 2; }, 60));

        // Frames drawn without the level, the cache emptied: the preview asks for it again, the icon does not.
        const std::weak_ptr<const Bitmap> gone = level;
        level = whole = nullptr;
        requests->frameDrawn();
        requests->frameDrawn();
        picture_cache::clear();
        EXPECT_TRUE(gone.expired()) << "held by nothing but the cache";
        EXPECT_EQ(requests->picture(*image, {64, 64}), nullptr);
        EXPECT_EQ(requests->outstanding(), options.askAgainOnceAnswered ? 1 : 0);
    }
}

}  // namespace
}  // namespace fm
