/*
 * Checks key-value observing on Observable through a small Node model whose setters bracket each
 * store with a will/did pair and whose valueForKey answers the observed values. A Recorder wraps a
 * KVOFunctionObserver that saves every notice, so each test compares the notices it gets with the
 * values before and after a change. The cases cover the New, Old, Initial and Prior options,
 * indexed insertions, removals and replacements, dependent keys, and dotted paths whose listeners
 * move when a middle object is replaced. They also cover removal by context, observers that have
 * gone away, nested pairs, registration from several threads, and observers registered for all
 * keys.
 */
#include "platform/foundation/Observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

using namespace fm;

namespace {

// A small model: "name" and "size" are plain keys, "width" depends on "size", "label" depends on the dotted
// path "friend.name", "friend" is a strong link, "weakFriend" a weak one, "items" an indexed collection.
class Node : public Observable {
public:
    std::string name = "n";
    // size starts at 1, so "width" reads 10.0 until a setter changes it; the dependent-key tests
    // expect that as the old width.
    double size = 1;
    std::shared_ptr<Node> friend_;
    std::weak_ptr<Node> weakFriend;
    Value::Array items;

    // The store sits between the will and the did: old values and prior notices come from the
    // will, new values from the did.
    void setName(const std::string& v) {
        willChangeValueForKey("name");
        name = v;
        didChangeValueForKey("name");
    }
    void setSize(double v) {
        willChangeValueForKey("size");
        size = v;
        didChangeValueForKey("size");
    }
    void setFriend(std::shared_ptr<Node> f) {
        willChangeValueForKey("friend");
        friend_ = std::move(f);
        didChangeValueForKey("friend");
    }
    void setWeakFriend(const std::shared_ptr<Node>& f) {
        willChangeValueForKey("weakFriend");
        weakFriend = f;
        didChangeValueForKey("weakFriend");
    }
    // i must be at most items.size(); the notice names index i and carries only the inserted
    // element, as a one-element array.
    void insertItem(Value v, size_t i) {
        willChange(KVOChangeKind::Insertion, {i}, "items");
        items.insert(items.begin() + static_cast<ptrdiff_t>(i), std::move(v));
        didChange(KVOChangeKind::Insertion, {i}, "items");
    }
    // i must name an existing element; the notice carries the removed element as its old value and
    // no new value.
    void removeItem(size_t i) {
        willChange(KVOChangeKind::Removal, {i}, "items");
        items.erase(items.begin() + static_cast<ptrdiff_t>(i));
        didChange(KVOChangeKind::Removal, {i}, "items");
    }
    // Both the replaced and the new element are carried, each as a one-element array.
    void replaceItem(size_t i, Value v) {
        willChange(KVOChangeKind::Replacement, {i}, "items");
        items[i] = std::move(v);
        didChange(KVOChangeKind::Replacement, {i}, "items");
    }

    // Every observed value is read through here, both for old and new values and for following
    // dotted paths; an unknown key answers a null Value.
    Value valueForKey(const std::string& key) const override {
        if (key == "name") return Value(name);
        if (key == "size") return Value(size);
        if (key == "width") return Value(size * 10);
        // With no friend, "label" reads null rather than a string.
        if (key == "label") return friend_ ? Value("friend " + friend_->name) : Value();
        if (key == "friend") return friend_ ? Value(friend_) : Value();
        // A friend that has been destroyed reads as null, which the weak-link test relies on after
        // its middle object goes out of scope.
        if (key == "weakFriend") {
            auto f = weakFriend.lock();
            return f ? Value(f) : Value();
        }
        if (key == "items") return Value(items);
        return Value();
    }
    // Tells the observing code which key paths feed each derived key. "label" names a dotted path,
    // so observing it also watches the current friend's name.
    std::vector<std::string> keyPathsForValuesAffectingKey(const std::string& key) const override {
        if (key == "width") return {"size"};
        if (key == "label") return {"friend.name"};
        // "loopA" and "loopB" depend on each other only so that a test can check that expanding
        // dependencies stops.
        if (key == "loopA") return {"loopB"};
        if (key == "loopB") return {"loopA"};
        return {};
    }
};

// One recorded call; the object pointer is only compared, never owned.
struct Notice {
    std::string keyPath;
    Observable* object;
    KVOChange change;
    void* context;
};

struct Recorder {
    std::vector<Notice> notices;
    // The lambda captures this, and the Recorder holds the only strong reference to its observer.
    // It must therefore stay in place for as long as notices can arrive, and destroying it lets
    // the observer go.
    std::shared_ptr<KVOFunctionObserver> observer = KVOFunctionObserver::make(
        [this](const std::string& k, Observable* o, const KVOChange& c, void* ctx) {
            notices.push_back({k, o, c, ctx});
        });
};

// The name is stored directly, so no notice is sent; the node is owned by a shared_ptr so it can
// be held as a link.
std::shared_ptr<Node> makeNode(const std::string& name) {
    auto n = std::make_shared<Node>();
    n->name = name;
    return n;
}

}  // namespace

TEST(Observable, SettingWithOldNewAndNullOld) {
    auto a = makeNode("a");
    Recorder r;
    a->addObserver(r.observer, "name", KVOOptionNew | KVOOptionOld);
    a->addObserver(r.observer, "friend", KVOOptionOld | KVOOptionNew);
    a->setName("b");
    ASSERT_EQ(r.notices.size(), 1u);
    const KVOChange& c = r.notices[0].change;
    EXPECT_EQ(c.kind, KVOChangeKind::Setting);
    EXPECT_EQ(c.oldValue, Value("a"));
    EXPECT_EQ(c.newValue, Value("b"));
    EXPECT_EQ(r.notices[0].object, a.get());
    EXPECT_FALSE(c.isPrior);

    // A nil old value arrives as null, present in the dictionary.
    auto f = makeNode("f");
    // friend_ was empty before, so the old value arrives as a present null and the new value is
    // the node itself.
    a->setFriend(f);
    ASSERT_EQ(r.notices.size(), 2u);
    auto d = r.notices[1].change.asDictionary();
    ASSERT_TRUE(d.contains("old"));
    EXPECT_TRUE(d.get("old").isNull());
    EXPECT_EQ(d.get("new").asObject(), f);
    EXPECT_EQ(d.get("kind"), Value(1));
    // A setting carries no indexes, and only prior notices carry notificationIsPrior.
    EXPECT_FALSE(d.contains("indexes"));
    EXPECT_FALSE(d.contains("notificationIsPrior"));

    // Without the options, neither value is carried; every setter call notifies, same value included.
    Recorder bare;
    // With options 0 the dictionary holds only the kind. Setting "b" again still notifies, because
    // the setter sends its pair whatever the value.
    a->addObserver(bare.observer, "name", 0);
    a->setName("b");
    ASSERT_EQ(bare.notices.size(), 1u);
    EXPECT_FALSE(bare.notices[0].change.hasOld);
    EXPECT_FALSE(bare.notices[0].change.hasNew);
    EXPECT_EQ(bare.notices[0].change.asDictionary().size(), 1u);
}

TEST(Observable, InitialAndPrior) {
    auto a = makeNode("a");
    Recorder r;
    // Initial makes addObserver itself send the current value as new, with no old value.
    a->addObserver(r.observer, "name", KVOOptionInitial | KVOOptionNew);
    ASSERT_EQ(r.notices.size(), 1u);  // sent from inside addObserver
    EXPECT_EQ(r.notices[0].change.newValue, Value("a"));
    EXPECT_FALSE(r.notices[0].change.hasOld);

    Recorder p;
    std::vector<std::string> seenDuringPrior;
    // The observer reads a->name during each notice, which shows when the prior notice runs
    // compared with the store.
    auto observer = KVOFunctionObserver::make([&](const std::string& k, Observable* o, const KVOChange& c, void*) {
        p.notices.push_back({k, o, c, nullptr});
        seenDuringPrior.push_back(a->name);
    });
    // Prior doubles each change into a notice before the store, with only the old value, and the
    // final one with both.
    a->addObserver(observer, "name", KVOOptionPrior | KVOOptionOld | KVOOptionNew);
    a->setName("b");
    ASSERT_EQ(p.notices.size(), 2u);
    EXPECT_TRUE(p.notices[0].change.isPrior);
    EXPECT_EQ(seenDuringPrior[0], "a");  // before the store
    EXPECT_EQ(p.notices[0].change.oldValue, Value("a"));
    EXPECT_FALSE(p.notices[0].change.hasNew);
    EXPECT_EQ(p.notices[0].change.asDictionary().get("notificationIsPrior"), Value(true));
    EXPECT_FALSE(p.notices[1].change.isPrior);
    EXPECT_EQ(p.notices[1].change.oldValue, Value("a"));
    EXPECT_EQ(p.notices[1].change.newValue, Value("b"));
}

TEST(Observable, IndexedChanges) {
    auto a = makeNode("a");
    a->items = {Value(1), Value(2)};
    Recorder r;
    a->addObserver(r.observer, "items", KVOOptionOld | KVOOptionNew | KVOOptionPrior);
    a->insertItem(Value(9), 1);
    a->removeItem(0);
    a->replaceItem(1, Value(7));
    // Three changes, each with a prior and a final notice, give six; the finals sit at 1, 3 and 5.
    // Traced: [1,2] becomes [1,9,2] after inserting 9 at 1, then [9,2] after removing index 0 (old
    // [1]), then [9,7] after replacing index 1 (old [2], new [7]).
    ASSERT_EQ(r.notices.size(), 6u);

    const KVOChange& ins = r.notices[1].change;
    EXPECT_EQ(ins.kind, KVOChangeKind::Insertion);
    EXPECT_EQ(ins.indexes, std::vector<size_t>{1});
    EXPECT_FALSE(ins.hasOld);
    EXPECT_EQ(ins.newValue, Value(Value::Array{Value(9)}));
    EXPECT_EQ(r.notices[0].change.kind, KVOChangeKind::Insertion);  // the prior notice carries kind and indexes
    EXPECT_EQ(r.notices[0].change.indexes, std::vector<size_t>{1});

    const KVOChange& rem = r.notices[3].change;
    EXPECT_EQ(rem.kind, KVOChangeKind::Removal);
    EXPECT_EQ(rem.oldValue, Value(Value::Array{Value(1)}));
    EXPECT_FALSE(rem.hasNew);

    const KVOChange& rep = r.notices[5].change;
    EXPECT_EQ(rep.kind, KVOChangeKind::Replacement);
    EXPECT_EQ(rep.oldValue, Value(Value::Array{Value(2)}));
    EXPECT_EQ(rep.newValue, Value(Value::Array{Value(7)}));
    auto d = rep.asDictionary();
    EXPECT_EQ(d.get("kind"), Value(4));
    EXPECT_EQ(d.get("indexes"), Value(Value::Array{Value(1)}));
}

TEST(Observable, DependentKeysIncludingPathsAndPrior) {
    auto a = makeNode("a");
    Recorder r;
    // "width" is never set directly; it is announced because it depends on "size".
    a->addObserver(r.observer, "width", KVOOptionOld | KVOOptionNew | KVOOptionPrior);
    a->setSize(3);
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_TRUE(r.notices[0].change.isPrior);
    EXPECT_EQ(r.notices[0].keyPath, "width");
    // Old and new are 1×10 and 3×10, read from valueForKey at the will and the did of "size".
    EXPECT_EQ(r.notices[1].change.oldValue, Value(10.0));
    EXPECT_EQ(r.notices[1].change.newValue, Value(30.0));

    // "label" depends on "friend.name": the friend's rename and a new friend both announce it, and after the
    // friend changes, the old one no longer does.
    Recorder l;
    auto f1 = makeNode("f1"), f2 = makeNode("f2");
    a->setFriend(f1);
    // Registering "label" also puts a listener on f1, the current friend, for its name.
    a->addObserver(l.observer, "label", KVOOptionNew);
    f1->setName("g1");
    ASSERT_EQ(l.notices.size(), 1u);
    EXPECT_EQ(l.notices[0].change.newValue, Value("friend g1"));
    // Replacing the friend announces "label" and moves the listener from f1 to f2, so f1's later
    // rename at the next steps is not heard.
    a->setFriend(f2);
    ASSERT_EQ(l.notices.size(), 2u);
    EXPECT_EQ(l.notices[1].change.newValue, Value("friend f2"));
    f1->setName("ignored");
    EXPECT_EQ(l.notices.size(), 2u);
    f2->setName("g2");
    EXPECT_EQ(l.notices.size(), 3u);

    // Keys that depend on each other do not loop.
    Recorder loop;
    a->addObserver(loop.observer, "loopA", 0);
    // A bare will/did pair on "loopB" reaches the "loopA" observer exactly once, even though each
    // key depends on the other.
    a->willChangeValueForKey("loopB");
    a->didChangeValueForKey("loopB");
    EXPECT_EQ(loop.notices.size(), 1u);
}

TEST(Observable, DottedPathFollowsMiddleObject) {
    auto root = makeNode("root");
    auto m1 = makeNode("m1"), m2 = makeNode("m2");
    auto leaf1 = makeNode("leaf1"), leaf2 = makeNode("leaf2");
    m1->setFriend(leaf1);
    m2->setFriend(leaf2);
    root->setFriend(m1);

    Recorder r;
    // A three-part path puts one listener on each middle object, here m1 and leaf1, as the counts
    // below check.
    root->addObserver(r.observer, "friend.friend.name", KVOOptionOld | KVOOptionNew);
    EXPECT_EQ(m1->listenerCount(), 1u);
    EXPECT_EQ(leaf1->listenerCount(), 1u);

    leaf1->setName("x");
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].keyPath, "friend.friend.name");
    EXPECT_EQ(r.notices[0].object, root.get());
    EXPECT_EQ(r.notices[0].change.oldValue, Value("leaf1"));
    EXPECT_EQ(r.notices[0].change.newValue, Value("x"));

    // The middle object changes: one notice, and the observation moves.
    root->setFriend(m2);
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_EQ(r.notices[1].change.oldValue, Value("x"));
    EXPECT_EQ(r.notices[1].change.newValue, Value("leaf2"));
    EXPECT_EQ(m1->listenerCount(), 0u);
    EXPECT_EQ(leaf1->listenerCount(), 0u);
    EXPECT_EQ(m2->listenerCount(), 1u);
    EXPECT_EQ(leaf2->listenerCount(), 1u);
    leaf1->setName("old leaf changes are not announced");
    m1->setName("nor the old middle's");
    EXPECT_EQ(r.notices.size(), 2u);
    leaf2->setName("y");
    EXPECT_EQ(r.notices.size(), 3u);

    // A deeper middle changes too.
    auto leaf3 = makeNode("leaf3");
    // Changing the second link on m2 is announced through root and moves the leaf listener from
    // leaf2 to leaf3.
    m2->setFriend(leaf3);
    ASSERT_EQ(r.notices.size(), 4u);
    EXPECT_EQ(r.notices[3].change.newValue, Value("leaf3"));
    EXPECT_EQ(leaf2->listenerCount(), 0u);

    // Into nil and back.
    root->setFriend(nullptr);
    ASSERT_EQ(r.notices.size(), 5u);
    EXPECT_TRUE(r.notices[4].change.newValue.isNull());
    EXPECT_EQ(m2->listenerCount(), 0u);

    // Removing the path registration drops its observation and every listener it placed along the
    // chain.
    root->removeObserver(r.observer.get(), "friend.friend.name");
    EXPECT_EQ(root->observationCount(), 0u);
    EXPECT_EQ(root->listenerCount(), 0u);
}

TEST(Observable, IndexedChangeAtEndOfPathKeepsItsKind) {
    auto root = makeNode("root");
    auto m = makeNode("m");
    root->setFriend(m);
    Recorder r;
    root->addObserver(r.observer, "friend.items", KVOOptionNew);
    // A change at the last part of the path keeps its own kind and indexes.
    m->insertItem(Value("x"), 0);
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].change.kind, KVOChangeKind::Insertion);
    EXPECT_EQ(r.notices[0].change.newValue, Value(Value::Array{Value("x")}));
    // Replacing the middle object is reported as a setting, not as an insertion.
    root->setFriend(makeNode("other"));
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_EQ(r.notices[1].change.kind, KVOChangeKind::Setting);
}

TEST(Observable, WeakMiddleLinkThatVanishesReadsNil) {
    auto root = makeNode("root");
    Recorder r;
    {
        auto m = makeNode("m");
        // weakFriend does not keep m alive, so m is destroyed at the end of this block without any
        // notice.
        root->setWeakFriend(m);
        root->addObserver(r.observer, "weakFriend.name", KVOOptionNew | KVOOptionOld);
        m->setName("m2");
        ASSERT_EQ(r.notices.size(), 1u);
        EXPECT_EQ(root->valueForKeyPath("weakFriend.name"), Value("m2"));
    }
    EXPECT_TRUE(root->valueForKeyPath("weakFriend.name").isNull());
    auto n = makeNode("n");
    // The old value is read at the will, when the weak link has already expired, so it is null
    // rather than "m2". The new middle n then gets a listener, so its rename is heard.
    root->setWeakFriend(n);
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_TRUE(r.notices[1].change.oldValue.isNull());
    EXPECT_EQ(r.notices[1].change.newValue, Value("n"));
    n->setName("n2");
    EXPECT_EQ(r.notices.size(), 3u);
}

TEST(Observable, RemovalContextsAndCounts) {
    auto a = makeNode("a");
    Recorder r;
    int c1 = 0, c2 = 0;
    // The same observer and key registered twice with different contexts counts as two
    // observations, and both are notified in registration order.
    a->addObserver(r.observer, "name", 0, &c1);
    a->addObserver(r.observer, "name", 0, &c2);
    a->addObserver(r.observer, "size", 0);
    EXPECT_EQ(a->observationCount(), 3u);
    EXPECT_EQ(a->observationCount("name"), 2u);
    a->setName("x");
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_EQ(r.notices[0].context, &c1);
    EXPECT_EQ(r.notices[1].context, &c2);

    // A context removes only the registration made with it: true the first time, false once it is
    // gone.
    EXPECT_TRUE(a->removeObserver(r.observer.get(), "name", &c1));
    EXPECT_FALSE(a->removeObserver(r.observer.get(), "name", &c1));
    a->setName("y");
    ASSERT_EQ(r.notices.size(), 3u);
    EXPECT_EQ(r.notices[2].context, &c2);
    // A null context removes the most recent registration whatever its context; the four-argument form can
    // insist on a null context.
    EXPECT_FALSE(a->removeObserver(r.observer.get(), "name", nullptr, true));
    EXPECT_TRUE(a->removeObserver(r.observer.get(), "name"));
    EXPECT_TRUE(a->removeObserver(r.observer.get(), "size"));
    EXPECT_FALSE(a->removeObserver(r.observer.get(), "never"));
    EXPECT_EQ(a->observationCount(), 0u);
    EXPECT_EQ(a->listenerCount(), 0u);
}

// The observation does not keep its observer alive: the prior option gives two calls for the one
// change, and after the observer is destroyed the next change skips it and drops its registration.
TEST(Observable, GoneObserverIsSkippedAndDropped) {
    auto a = makeNode("a");
    int calls = 0;
    {
        auto observer = KVOFunctionObserver::make([&](auto&&...) { ++calls; });
        a->addObserver(observer, "name", KVOOptionPrior);
        a->setName("x");
        EXPECT_EQ(calls, 2);
    }
    a->setName("y");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(a->observationCount(), 0u);
    EXPECT_EQ(a->listenerCount(), 0u);
}

TEST(Observable, NestedPairsAndRemovalDuringNotice) {
    auto a = makeNode("a");
    Recorder r;
    a->addObserver(r.observer, "name", KVOOptionOld | KVOOptionNew);
    a->addObserver(r.observer, "size", KVOOptionOld | KVOOptionNew);
    // will name, will size, will name (nested same key), did name, did size, did name.
    a->willChangeValueForKey("name");
    a->willChangeValueForKey("size");
    a->name = "inner-before";
    a->willChangeValueForKey("name");
    a->name = "inner";
    a->didChangeValueForKey("name");
    a->size = 5;
    a->didChangeValueForKey("size");
    a->name = "outer";
    a->didChangeValueForKey("name");
    ASSERT_EQ(r.notices.size(), 3u);
    EXPECT_EQ(r.notices[0].keyPath, "name");
    EXPECT_EQ(r.notices[0].change.oldValue, Value("inner-before"));
    EXPECT_EQ(r.notices[0].change.newValue, Value("inner"));
    EXPECT_EQ(r.notices[1].keyPath, "size");
    EXPECT_EQ(r.notices[1].change.oldValue, Value(1.0));
    EXPECT_EQ(r.notices[2].change.oldValue, Value("a"));
    EXPECT_EQ(r.notices[2].change.newValue, Value("outer"));

    // An observer that removes another one during a notice: the removed one hears nothing more.
    Recorder second;
    // The remover is registered before `second`, so it runs first for the change and removes
    // `second` before its turn.
    std::shared_ptr<KVOFunctionObserver> remover = KVOFunctionObserver::make(
        [&](auto&&...) { a->removeObserver(second.observer.get(), "name"); });
    a->addObserver(remover, "name", 0);
    a->addObserver(second.observer, "name", 0);
    a->setName("z");
    EXPECT_TRUE(second.notices.empty());

    // An observer added between will and did hears nothing of that change.
    Recorder late;
    // Who hears a change is fixed at the will; `late` joins afterwards and is skipped at the
    // matching did.
    a->willChangeValueForKey("name");
    a->addObserver(late.observer, "name", 0);
    a->didChangeValueForKey("name");
    EXPECT_TRUE(late.notices.empty());
    // And a did without its will notifies nobody.
    a->didChangeValueForKey("name");
    EXPECT_TRUE(late.notices.empty());
}

TEST(Observable, DestroyingObservedObjectReleasesPathListeners) {
    auto m = makeNode("m");
    Recorder r;
    {
        // Destroying root releases the listener that its "friend.name" path placed on m, so m's
        // later rename reaches nobody.
        auto root = makeNode("root");
        root->setFriend(m);
        root->addObserver(r.observer, "friend.name", 0);
        EXPECT_EQ(m->listenerCount(), 1u);
    }
    EXPECT_EQ(m->listenerCount(), 0u);
    m->setName("x");
    EXPECT_TRUE(r.notices.empty());

    // A stack object (not owned by a shared_ptr) can be observed too.
    Node local;
    local.addObserver(r.observer, "name", 0);
    local.setName("q");
    EXPECT_EQ(r.notices.size(), 1u);
}

TEST(Observable, RegistrationFromOtherThreads) {
    auto a = makeNode("a");
    std::atomic<int> calls{0};
    auto observer = KVOFunctionObserver::make([&](auto&&...) { calls.fetch_add(1); });
    std::atomic<bool> stop{false};
    // The changer keeps sending "size" notices while the workers add and remove registrations, so
    // registration runs during notification.
    std::thread changer([&] {
        while (!stop.load()) a->setSize(a->size + 1);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            int ctx = t;
            for (int i = 0; i < 300; ++i) {
                // Each worker uses its own context, so a removal matches only that worker's
                // registration; odd rounds use the dependent key "width", even rounds the plain
                // key "size".
                a->addObserver(observer, i % 2 ? "width" : "size", KVOOptionOld | KVOOptionNew, &ctx);
                a->removeObserver(observer.get(), i % 2 ? "width" : "size", &ctx);
            }
        });
    }
    for (auto& w : workers) w.join();
    stop.store(true);
    changer.join();
    EXPECT_EQ(a->observationCount(), 0u);
    EXPECT_EQ(a->listenerCount(), 0u);
}

namespace {
// A layer that takes its size from another object and forwards that object's prior and final notices as its
// own will/did of "size", the way component instances follow their screen.
class Follower : public Node, public KVOObserver {
public:
    std::shared_ptr<Node> source;
    // follow registers the Follower itself through shared_from_this, so the test builds it with
    // make_shared before calling follow. Only the source's prior and final notices of "size" are
    // asked for.
    void follow(const std::shared_ptr<Node>& s) {
        source = s;
        s->addObserver(std::dynamic_pointer_cast<KVOObserver>(shared_from_this()), "size", KVOOptionPrior);
    }
    // While following, size and width come from the source, so the layer's width is the screen's
    // size times 10.
    Value valueForKey(const std::string& key) const override {
        if (key == "size") return Value(source ? source->size : size);
        if (key == "width") return Value((source ? source->size : size) * 10);
        return Node::valueForKey(key);
    }
    // The source's prior notice becomes this object's will of "size" and the final one its did.
    // Through the dependency they reach this object's "width" observers.
    void observeValueForKeyPath(const std::string&, Observable*, const KVOChange& change, void*) override {
        if (change.isPrior)
            willChangeValueForKey("size");
        else
            didChangeValueForKey("size");
    }
};
}  // namespace

TEST(Observable, ForwardedPriorNoticesReachDependentKeys) {
    auto screen = makeNode("screen");
    auto layer = std::make_shared<Follower>();
    layer->follow(screen);
    Recorder r;
    layer->addObserver(r.observer, "width", KVOOptionPrior | KVOOptionOld | KVOOptionNew);
    // The forwarded will runs before the screen stores 4, so the old width is 1×10. The did then
    // reads 4×10.
    screen->setSize(4);
    ASSERT_EQ(r.notices.size(), 2u);
    EXPECT_TRUE(r.notices[0].change.isPrior);
    EXPECT_EQ(r.notices[0].change.oldValue, Value(10.0));
    EXPECT_EQ(r.notices[1].change.oldValue, Value(10.0));
    EXPECT_EQ(r.notices[1].change.newValue, Value(40.0));
}

namespace {
// A holder whose link may be read and replaced from any thread. `onRead` runs once, inside the next read of
// "link", after the value to answer has been taken: it lets a test change the link at exactly that moment.
class Holder : public Observable {
public:
    // The will and the did stay outside the lock, and only the store is guarded, so reads from
    // other threads see either the old link or the new one.
    void setLink(std::shared_ptr<Node> n) {
        willChangeValueForKey("link");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            link_ = std::move(n);
        }
        didChangeValueForKey("link");
    }
    // Cleared by std::exchange before it is called, so it runs once, and a read made from inside
    // it does not trigger it again.
    mutable std::function<void()> onRead;
    Value valueForKey(const std::string& key) const override {
        if (key != "link") return Value();
        std::shared_ptr<Node> link;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            link = link_;
        }
        // Runs after the link has been copied, so this read answers the old link even if the
        // callback replaces it.
        if (onRead) std::exchange(onRead, nullptr)();
        return link ? Value(link) : Value();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Node> link_;
};
}  // namespace

TEST(Observable, MiddleObjectChangedWhileAPathIsBeingRegistered) {
    auto holder = std::make_shared<Holder>();
    auto before = makeNode("before"), after = makeNode("after");
    holder->setLink(before);
    // The registering thread has read "before" when another thread moves the link to "after".
    holder->onRead = [&] { std::thread([&] { holder->setLink(after); }).join(); };
    Recorder r;
    holder->addObserver(r.observer, "link.name", KVOOptionNew);
    // Registration has to notice the move and leave its listener only on "after", even though its
    // read answered "before".
    EXPECT_EQ(before->listenerCount(), 0u);
    EXPECT_EQ(after->listenerCount(), 1u);
    before->setName("not announced");
    EXPECT_TRUE(r.notices.empty());
    after->setName("announced");
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].change.newValue, Value("announced"));

    holder->removeObserver(r.observer.get(), "link.name");
    EXPECT_EQ(holder->listenerCount(), 0u);
    EXPECT_EQ(after->listenerCount(), 0u);
}

TEST(Observable, PathRegistrationsRaceMiddleObjectChanges) {
    auto holder = std::make_shared<Holder>();
    std::vector<std::shared_ptr<Node>> middles{makeNode("a"), makeNode("b"), makeNode("c")};
    auto observer = KVOFunctionObserver::make([](auto&&...) {});
    std::atomic<bool> stop{false};
    // The changer keeps cycling the link through the three middles while the path registrations
    // are added and removed.
    std::thread changer([&] {
        for (size_t i = 0; !stop.load(); ++i) holder->setLink(middles[i % middles.size()]);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                holder->addObserver(observer, "link.name", 0);
                holder->removeObserver(observer.get(), "link.name");
            }
            // Each worker leaves one registration in place, so three remain once all workers have
            // finished.
            holder->addObserver(observer, "link.name", 0);
        });
    }
    for (auto& w : workers) w.join();
    stop.store(true);
    changer.join();
    // Each of the three remaining registrations watches the current middle object and nothing else.
    auto current = std::dynamic_pointer_cast<Node>(holder->valueForKey("link").asObject());
    for (const auto& m : middles) EXPECT_EQ(m->listenerCount(), m == current ? 3u : 0u) << m->name;
    // Each removal with no context takes the most recent remaining registration, so three calls
    // remove all three.
    for (int t = 0; t < 3; ++t) holder->removeObserver(observer.get(), "link.name");
    for (const auto& m : middles) EXPECT_EQ(m->listenerCount(), 0u) << m->name;
    EXPECT_EQ(holder->listenerCount(), 0u);
}

TEST(Observable, AllKeysRegistrationHearsEveryKeyAtItsDid) {
    auto a = makeNode("a");
    Recorder paths, all;
    int context = 0;
    a->addObserver(paths.observer, "name", 0);
    // An all-keys registration counts as one observation and one listener, alongside the "name"
    // path registration.
    a->addObserverForAllKeys(all.observer, &context);
    EXPECT_EQ(a->observationCount(), 2u);
    EXPECT_EQ(a->listenerCount(), 2u);

    a->setName("x");
    a->setSize(3);
    a->insertItem(Value(1), 0);
    ASSERT_EQ(all.notices.size(), 3u);
    EXPECT_EQ(all.notices[0].keyPath, "name");
    EXPECT_EQ(all.notices[0].object, a.get());
    EXPECT_EQ(all.notices[0].context, &context);
    // An all-keys notice carries no old or new value, while an indexed change keeps its kind and
    // indexes.
    EXPECT_FALSE(all.notices[0].change.hasOld || all.notices[0].change.hasNew);
    EXPECT_EQ(all.notices[1].keyPath, "size");
    EXPECT_EQ(all.notices[2].keyPath, "items");
    EXPECT_EQ(all.notices[2].change.kind, KVOChangeKind::Insertion);
    EXPECT_EQ(all.notices[2].change.indexes, std::vector<size_t>{0});
    // Key-path observers of the same change hear it first; dependent keys ("width") are not announced.
    EXPECT_EQ(paths.notices.size(), 1u);

    // Fixed by the will: one added in between hears nothing of that change, nor does a did without its will.
    Recorder late;
    a->willChangeValueForKey("name");
    // Fixed by the will: this registration of `late` stays in place and is removed further down.
    a->addObserverForAllKeys(late.observer);
    a->didChangeValueForKey("name");
    a->didChangeValueForKey("name");
    EXPECT_TRUE(late.notices.empty());

    // One removed during a notice hears nothing more; the most recent matching registration goes first.
    all.notices.clear();
    auto remover = KVOFunctionObserver::make([&](auto&&...) { a->removeObserverForAllKeys(late.observer.get()); });
    // The remover runs before the second `late` registration. It removes the most recent `late`
    // registration, so only the one from before still hears "y".
    a->addObserverForAllKeys(remover);
    a->addObserverForAllKeys(late.observer);
    a->setName("y");
    EXPECT_EQ(late.notices.size(), 1u) << "the earlier registration of the same observer still hears";
    // The registration was made with &context, so an explicit null context does not match it.
    EXPECT_FALSE(a->removeObserverForAllKeys(all.observer.get(), nullptr));
    EXPECT_TRUE(a->removeObserverForAllKeys(all.observer.get(), &context));
    EXPECT_TRUE(a->removeObserverForAllKeys(remover.get()));
    EXPECT_TRUE(a->removeObserverForAllKeys(late.observer.get()));
    // Both `late` registrations are gone by now, so this one finds nothing.
    EXPECT_FALSE(a->removeObserverForAllKeys(late.observer.get()));
    a->setName("z");
    // The count is still the one notice for "y"; the all-keys observer was removed before "z".
    EXPECT_EQ(all.notices.size(), 1u);
    EXPECT_TRUE(a->removeObserver(paths.observer.get(), "name"));
    EXPECT_EQ(a->listenerCount(), 0u);

    // A gone observer is skipped and dropped.
    {
        auto gone = KVOFunctionObserver::make([](auto&&...) {});
        a->addObserverForAllKeys(gone);
    }
    // The registration outlives its destroyed observer until the next notice, which drops it.
    EXPECT_EQ(a->observationCount(), 1u);
    a->setName("w");
    EXPECT_EQ(a->observationCount(), 0u);
}
