#include "model/PictureRequests.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "model/FMImage.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/graphics/PictureCache.h"

namespace fm {

namespace {

// The requests waiting, taken best first: by rank, then the most pixels on screen, then the earliest.
struct Order {
    uint8_t rank;
    double onScreen;
    uint64_t id;
    bool operator<(const Order& other) const {
        return std::tie(rank, other.onScreen, id) < std::tie(other.rank, onScreen, other.id);
    }
};

struct Waiting {
    std::function<void()> work;
    std::function<double()> onScreen;  // main thread
    std::function<void()> dropped;     // main thread
};

struct Turns {
    std::mutex mutex;
    std::map<Order, Waiting> waiting;
    std::unordered_map<uint64_t, Order> placed;  // the order of each waiting request placed by its size
    uint64_t nextId = 0;
    size_t running = 0;

    // The next request's work, or none (the caller then ends); under the mutex.
    std::function<void()> next() {
        if (waiting.empty()) return nullptr;
        auto first = waiting.begin();
        std::function<void()> work = std::move(first->second.work);
        placed.erase(first->first.id);
        waiting.erase(first);
        return work;
    }
};

Turns& turns() {
    static auto* turns = new Turns;  // never destroyed: tasks may end while the process exits
    return *turns;
}

std::mutex g_queueMutex;
DispatchQueuePtr g_mipmapQueue;

// The concurrent "Mipmap Queue", made on the first request.
DispatchQueuePtr mipmapQueue() {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (!g_mipmapQueue) g_mipmapQueue = makeConcurrentQueue("Mipmap Queue");
    return g_mipmapQueue;
}

}  // namespace

void makePictureInTurn(PictureRequestPlace place, std::function<void()> work) {
    double onScreen = 0;
    if (place.onScreen) {
        onScreen = place.onScreen();
        if (!(onScreen > 0)) {
            if (place.dropped) place.dropped();
            return;
        }
    }
    Turns& t = turns();
    std::lock_guard<std::mutex> lock(t.mutex);
    const Order order{uint8_t(place.rank), onScreen, t.nextId++};
    if (place.onScreen) t.placed.emplace(order.id, order);
    t.waiting.emplace(order, Waiting{std::move(work), std::move(place.onScreen), std::move(place.dropped)});
    // As many tasks at a time as there are cores: each holds the memory of its decode, and more would only wait for
    // it on threads of their own.
    const size_t most = size_t(std::max(2, activeProcessorCount()));
    for (; t.running < most;) {
        std::function<void()> first = t.next();
        if (!first) break;
        ++t.running;
        mipmapQueue()->async([first = std::move(first)]() mutable {
            Turns& t = turns();
            for (std::function<void()> task = std::move(first); task;) {
                runJob("a picture's turn", task);  // (one that fails leaves its turn to the next)
                std::lock_guard<std::mutex> lock(t.mutex);
                task = t.next();
                if (!task) --t.running;
            }
        });
    }
}

void reorderPictureRequests() {
    Turns& t = turns();
    std::vector<std::pair<uint64_t, std::function<double()>>> placed;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        placed.reserve(t.placed.size());
        for (const auto& [id, order] : t.placed) placed.emplace_back(id, t.waiting.at(order).onScreen);
    }
    // Measured without the lock: the views' geometry, on this thread.
    std::vector<std::pair<uint64_t, double>> measured;
    measured.reserve(placed.size());
    for (const auto& [id, onScreen] : placed) measured.emplace_back(id, onScreen());
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const auto& [id, onScreen] : measured) {
            const auto found = t.placed.find(id);
            if (found == t.placed.end()) continue;  // taken meanwhile
            auto node = t.waiting.extract(found->second);
            if (!(onScreen > 0)) {
                t.placed.erase(found);
                dropped.push_back(std::move(node.mapped().dropped));
                continue;
            }
            node.key().onScreen = onScreen;
            found->second = node.key();
            t.waiting.insert(std::move(node));
        }
    }
    for (auto& drop : dropped)
        if (drop) drop();
}

void FMImage::addRequestBarrier() {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (g_mipmapQueue) g_mipmapQueue->barrierAsync([] {});
}

size_t pictureRequestsWaiting() {
    Turns& t = turns();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.waiting.size();
}

// ---------------------------------------------------------------------------------------------------------
// The picture at hand, else a request for it

PictureRequests::PictureRequests(Options options, std::function<void()> arrived)
    : options_(options), arrived_(std::move(arrived)) {}

CGImageRef PictureRequests::picture(FMImage& image, CGSize pixels) {
    if (CGImageRef at = image.pictureAtHandForSize(pixels)) {
        drawn_.push_back(at);
        return at;
    }
    lacked_ = true;
    CGImageRef meanwhile = options_.nearestMeanwhile ? image.pictureNearestAtHand(pixels) : nullptr;
    if (meanwhile) drawnInstead(meanwhile);
    if (!arrived_ || !image.hasBitmap()) return meanwhile;
    const int level = image.mipmapLevelForSize(pixels);
    const Key key{image.pictureCacheOwner(), level};
    if (std::find(asked_.begin(), asked_.end(), key) != asked_.end()) return meanwhile;
    asked_.push_back(key);
    ++outstanding_;
    if (holding_ && !image.weak_from_this().expired())
        heldRequests_.push_back({image.weak_from_this(), level, key});
    else
        ask(image, level, key);
    return meanwhile;
}

void PictureRequests::drawnInstead(const CGImageRef& picture) {
    if (!picture) return;
    drawn_.push_back(picture);
    drawnInstead_.push_back(picture);
}

void PictureRequests::letGoOfRequests() {
    holding_ = false;
    std::vector<HeldRequest> requests = std::move(heldRequests_);
    heldRequests_.clear();
    for (const HeldRequest& request : requests) {
        if (const auto image = std::static_pointer_cast<FMImage>(request.image.lock())) {
            ask(*image, request.level, request.key);
        } else {
            asked_.erase(std::find(asked_.begin(), asked_.end(), request.key));
            --outstanding_;
        }
    }
}

void PictureRequests::ask(FMImage& image, int level, Key key) {
    PictureRequestPlace place;
    place.rank = options_.rank;
    if (options_.nearestMeanwhile && arrived_) {
        place.otherLevelMade = [self = weak_from_this()](const CGImageRef& made) {
            const auto requests = self.lock();
            if (!requests) return;
            requests->held_.push_back(made);
            requests->arrived_();
        };
    }
    image.mipmapImageAtLevel(
        level,
        [self = weak_from_this(), key](const CGImageRef& made) {
            const auto requests = self.lock();
            if (!requests) return;
            --requests->outstanding_;
            // A level answered is asked for again once it is no longer at hand (with askAgainOnceAnswered), and one
            // that could not be made (memory short for its decode; or its picture gone, which nobody draws again) at
            // the next drawing that lacks it: none is drawn again for it now.
            if (!made || requests->options_.askAgainOnceAnswered) {
                const auto found = std::find(requests->asked_.begin(), requests->asked_.end(), key);
                if (found != requests->asked_.end()) requests->asked_.erase(found);
            }
            if (!made) return;
            requests->held_.push_back(made);
            if (requests->arrived_) requests->arrived_();
        },
        std::move(place));
}

void PictureRequests::frameDrawn() {
    for (const CGImageRef& instead : heldInstead_)
        if (std::find(drawn_.begin(), drawn_.end(), instead) == drawn_.end())
            picture_cache::forgetCopiesOf(instead.get());
    held_ = std::move(drawn_);
    drawn_.clear();
    heldInstead_ = std::move(drawnInstead_);
    drawnInstead_.clear();
    lacked_ = false;
}

}  // namespace fm
