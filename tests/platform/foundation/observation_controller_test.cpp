/*
 * Tests that FMObservationController observes Observable models on behalf of one observer. Each
 * change reaches one of four routes: a block, a member-function action, a plain action, or the
 * observer's observeValueForKeyPath with a context. Model brackets its writes with will/did change
 * calls so that registered observations fire, and Watcher records which route ran. The checks
 * count registrations on the model, the controller and the shared controller, and they cover
 * duplicate paths, unobserving, lifetimes, retention of the observed object and the description
 * text.
 */
#include "platform/foundation/FMObservationController.h"

#include <gtest/gtest.h>

using namespace fm;

namespace {

class Model : public Observable {
public:
    int64_t count = 0;
    void setCount(int64_t v) {
        willChangeValueForKey("count");
        count = v;
        didChangeValueForKey("count");
    }
    void touch(const std::string& key) {
        willChangeValueForKey(key);
        didChangeValueForKey(key);
    }
    // Only "count" has a value, so a change sent for any other key reports an empty Value as its
    // new value.
    Value valueForKey(const std::string& key) const override {
        if (key == "count") return Value(count);
        return Value();
    }
};

// Member actions such as changed receive the change dictionary, while context registrations arrive
// in observeValueForKeyPath, which logs the key path and the context pointer in the order the
// notices come.
class Watcher : public KVOObserver {
public:
    std::vector<std::string> calls;
    std::vector<void*> contexts;
    void changed(const Value::Dictionary& change, Observable*) {
        // "new" is present only when the registration asked for KVOOptionNew, which both uses of
        // changed do.
        calls.push_back("action " + change.get("new").description());
    }
    void observeValueForKeyPath(const std::string& keyPath, Observable*, const KVOChange&, void* context) override {
        calls.push_back("context " + keyPath);
        contexts.push_back(context);
    }
};

}  // namespace

TEST(FMObservationController, BlockGetsObserverObjectAndKeyPath) {
    auto watcher = std::make_shared<Watcher>();
    auto model = std::make_shared<Model>();
    FMObservationController kvo(watcher);
    void* seenObserver = nullptr;
    Observable* seenObject = nullptr;
    Value::Dictionary seen;
    kvo.observe(model, "count", KVOOptionNew | KVOOptionInitial,
                [&](void* observer, Observable* object, const Value::Dictionary& change) {
                    seenObserver = observer;
                    seenObject = object;
                    seen = change;
                });
    EXPECT_EQ(seen.get(FMObservationNotificationKeyPathKey), Value("count"));  // the initial notice
    model->setCount(5);
    EXPECT_EQ(seenObserver, watcher.get());
    EXPECT_EQ(seenObject, model.get());
    EXPECT_EQ(seen.get("new"), Value(5));
    EXPECT_EQ(seen.get("kind"), Value(1));
    EXPECT_EQ(seen.get(FMObservationNotificationKeyPathKey), Value("count"));
}

TEST(FMObservationController, SamePathTwiceRegistersOnceAndUnobserve) {
    auto watcher = std::make_shared<Watcher>();
    auto model = std::make_shared<Model>();
    // The snapshot of the shared controller's count lets the test require that unobserving returns
    // it to exactly this number, whatever other tests left behind.
    size_t before = _FMObservationSharedController::sharedController().infoCount();
    FMObservationController kvo(watcher);
    int first = 0, second = 0;
    kvo.observe(model, "count", 0, FMObservationNotificationBlock([&](auto&&...) { ++first; }));
    // A second observe of the same object and key path is dropped even though its options and
    // block differ: the counts stay at 1, and only the first block runs on the next change.
    kvo.observe(model, "count", KVOOptionNew, FMObservationNotificationBlock([&](auto&&...) { ++second; }));
    EXPECT_EQ(model->observationCount(), 1u);
    EXPECT_EQ(kvo.observationCount(), 1u);
    model->setCount(1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    // Unobserving a path that was never registered has no effect, and the later counts still reach
    // zero once "count" goes.
    kvo.unobserve(model, "never observed");
    kvo.unobserve(model, "count");
    model->setCount(2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(model->observationCount(), 0u);
    EXPECT_EQ(_FMObservationSharedController::sharedController().infoCount(), before);

    // Several paths at once, then all of one object.
    std::vector<std::string> paths;
    // The vector form registers each path with the same block, which tells them apart by
    // FMObservationNotificationKeyPathKey; "b" is never changed, so it never appears, yet it still
    // adds to the count of 3.
    kvo.observe(model, std::vector<std::string>{"count", "a", "b"}, 0,
                [&](void*, Observable*, const Value::Dictionary& c) {
                    paths.push_back(c.get(FMObservationNotificationKeyPathKey).asString());
                });
    model->touch("a");
    model->setCount(3);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "count"}));
    EXPECT_EQ(model->observationCount(), 3u);
    // Without a key path, every registration on that object is removed.
    kvo.unobserve(model);
    EXPECT_EQ(model->observationCount(), 0u);
    EXPECT_EQ(kvo.observationCount(), 0u);
}

TEST(FMObservationController, ActionAndContextVariants) {
    auto watcher = std::make_shared<Watcher>();
    auto model = std::make_shared<Model>();
    FMObservationController kvo(watcher);
    kvo.observe(model, "count", KVOOptionNew, &Watcher::changed);
    int tag = 0;
    kvo.observe(model, "other", 0, &tag);
    kvo.observe(model, "none", 0, nullptr);
    std::vector<std::string> actions;
    // A plain action gets the change dictionary without the key-path entry that blocks receive.
    kvo.observe(model, "lambda", 0, FMObservationAction([&](const Value::Dictionary& change, Observable*) {
                    actions.push_back("lambda " + change.get("kind").description());
                    EXPECT_FALSE(change.contains(FMObservationNotificationKeyPathKey));
                }));
    model->setCount(7);
    model->touch("other");
    model->touch("none");
    model->touch("lambda");
    EXPECT_EQ(watcher->calls, (std::vector<std::string>{"action 7", "context other", "context none"}));
    EXPECT_EQ(watcher->contexts, (std::vector<void*>{&tag, nullptr}));
    EXPECT_EQ(actions, std::vector<std::string>{"lambda 1"});

    // Missing object, key path or block: nothing happens.
    kvo.observe(nullptr, "count", 0, FMObservationNotificationBlock([](auto&&...) {}));
    // An empty key path and an empty block are ignored like the null object, so the count stays at
    // the four real registrations.
    kvo.observe(model, "", 0, FMObservationNotificationBlock([](auto&&...) {}));
    kvo.observe(model, "x", 0, FMObservationNotificationBlock());
    EXPECT_EQ(kvo.observationCount(), 4u);
}

TEST(FMObservationController, DestroyingControllerOrObserverEndsObservation) {
    auto model = std::make_shared<Model>();
    int calls = 0;
    {
        auto watcher = std::make_shared<Watcher>();
        FMObservationController kvo(watcher);
        kvo.observe(model, "count", 0, FMObservationNotificationBlock([&](auto&&...) { ++calls; }));
        model->setCount(1);
    }
    model->setCount(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(model->observationCount(), 0u);

    // The observer goes while its controller lives on: notices are dropped without calling anything.
    auto watcher = std::make_shared<Watcher>();
    auto kvo = FMObservationController::controllerWithObserver(watcher);
    kvo->observe(model, "count", 0, FMObservationNotificationBlock([&](auto&&...) { ++calls; }));
    watcher.reset();
    model->setCount(3);
    EXPECT_EQ(calls, 1);
    kvo.reset();
    EXPECT_EQ(model->observationCount(), 0u);
}

TEST(FMObservationController, RetainsObservedUnlessAskedNotTo) {
    auto watcher = std::make_shared<Watcher>();
    std::weak_ptr<Model> weakModel;
    {
        FMObservationController kvo(watcher);
        auto model = std::make_shared<Model>();
        weakModel = model;
        kvo.observe(model, "count", 0, FMObservationNotificationBlock([](auto&&...) {}));
        model.reset();
        // By default the controller keeps the observed object alive after the caller drops it,
        // until the controller itself is destroyed.
        EXPECT_FALSE(weakModel.expired());
    }
    EXPECT_TRUE(weakModel.expired());

    // Passing false means the observed object is not retained, so it expires as soon as its last
    // owner leaves scope.
    FMObservationController weakKvo(watcher, false);
    {
        auto model = std::make_shared<Model>();
        weakModel = model;
        weakKvo.observe(model, "count", 0, FMObservationNotificationBlock([](auto&&...) {}));
    }
    EXPECT_TRUE(weakModel.expired());
    weakKvo.unobserveAll();  // the gone object is skipped
    EXPECT_EQ(weakKvo.observationCount(), 0u);
}

TEST(FMObservationController, PlainPointerObserverAndDescription) {
    Watcher watcher;
    auto model = std::make_shared<Model>();
    // With a plain pointer the controller does not own the observer; watcher is declared first, so
    // it outlives kvo.
    FMObservationController kvo(&watcher);
    kvo.observe(model, "count", KVOOptionNew | KVOOptionOld, &Watcher::changed);
    model->setCount(4);
    EXPECT_EQ(watcher.calls, std::vector<std::string>{"action 4"});
    // The description spells the options as their names joined by "|".
    EXPECT_NE(kvo.description().find("NSKeyValueObservingOptionNew|NSKeyValueObservingOptionOld"), std::string::npos);
}
