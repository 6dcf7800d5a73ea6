/*
 * Walks two prototypes side by side and checks, with gtest expectations, that every field of every
 * object and every reference between objects agrees. Each object of the first graph that the walk
 * reaches is paired with its counterpart in `pairs_`; references are not compared when met but
 * stored in `references_`, and `run` checks them once the walk is over against those pairs. That
 * order matters because a reference can lead to an object the walk reaches only later, such as a
 * transition's destination screen. Both containers only grow, so one `PrototypeComparison` serves
 * one call of `run`.
 */
#pragma once
// Field-by-field comparison of two prototypes (an original and what came back from an archive), with gtest
// expectations: every archived field of every layer, screen, driver, keyframe, event and component, and the
// references between them (drivers' layers, events' layers, instances' component screens) followed through
// the correspondence of the two object graphs. Header-only.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"

namespace fm::testing {

class PrototypeComparison {
public:
    // Compares and then checks every reference; returns the number of objects paired.
    size_t run(const FMPrototype& a, const FMPrototype& b) {
        prototypes(a, b, "root");
        // Only now is every reachable object paired, so a target that is still missing from
        // `pairs_` was never reached from the root.
        for (const auto& [x, y, path] : references_) {
            SCOPED_TRACE(path);
            // Two null references agree; a null on one side alone is a failure.
            if (!x || !y) {
                EXPECT_EQ(x == nullptr, y == nullptr) << "one side has no reference";
                continue;
            }
            auto it = pairs_.find(x);
            if (it == pairs_.end()) {
                ADD_FAILURE() << "the original refers to an object outside the compared graph";
                continue;
            }
            EXPECT_EQ(it->second, y) << "the reference leads to another object";
        }
        // Counts distinct originals paired: the root, each component prototype, each layer and
        // screen.
        return pairs_.size();
    }

private:
    // Keyed by the original's object, so references are looked up from the first prototype's side.
    std::unordered_map<const Object*, const Object*> pairs_;
    // The original's target, the copy's target and a path for the failure message.
    std::vector<std::tuple<const Object*, const Object*, std::string>> references_;

    // The first pairing of an original stands; a later one with another counterpart fails, and an
    // identical one passes silently.
    void pair(const Object* a, const Object* b, const std::string& path) {
        auto [it, inserted] = pairs_.emplace(a, b);
        if (!inserted) {
            EXPECT_EQ(it->second, b) << path << ": compared twice against different objects";
        }
    }
    void reference(const Object* a, const Object* b, const std::string& path) { references_.emplace_back(a, b, path); }

    void prototypes(const FMPrototype& a, const FMPrototype& b, const std::string& path) {
        SCOPED_TRACE(path);
        // A prototype already paired is not walked again; `layers` has no such check and pairs
        // every layer it is given.
        if (pairs_.count(&a)) return;
        pair(&a, &b, path);
        EXPECT_EQ(a.prefersMouseCursor(), b.prefersMouseCursor());
        auto sa = a.screens(), sb = b.screens();
        // An `ASSERT_` in a void function returns from this function only: on a count mismatch the
        // rest of this prototype goes unchecked while the caller carries on.
        ASSERT_EQ(sa.size(), sb.size());
        for (size_t i = 0; i < sa.size(); ++i) {
            layers(*sa[i], *sb[i], path + ".screens[" + std::to_string(i) + "]");
            // Each screen's back pointer must lead to the prototype on its own side, not to the
            // other one.
            EXPECT_EQ(sa[i]->prototype().get(), &a);
            EXPECT_EQ(sb[i]->prototype().get(), &b);
        }
        auto ca = a.masterComponents(), cb = b.masterComponents();
        ASSERT_EQ(ca.size(), cb.size());
        for (size_t i = 0; i < ca.size(); ++i)
            prototypes(*ca[i], *cb[i], path + ".components[" + std::to_string(i) + "]");
        // Instances are only counted here; `layers` checks each instance against its component's
        // instance set.
        EXPECT_EQ(a.instances().count(), b.instances().count());
        auto ta = a.transitions(), tb = b.transitions();
        ASSERT_EQ(ta.size(), tb.size());
        for (size_t i = 0; i < ta.size(); ++i) {
            std::string p = path + ".transitions[" + std::to_string(i) + "]";
            SCOPED_TRACE(p);
            const FMEvent& x = *ta[i];
            const FMEvent& y = *tb[i];
            EXPECT_EQ(x.type(), y.type());
            EXPECT_EQ(x.triggerMessage(), y.triggerMessage());
            EXPECT_EQ(x.sentMessage(), y.sentMessage());
            EXPECT_EQ(x.name(), y.name());
            EXPECT_EQ(y.prototype().get(), &b);
            // Source and destination may be layers not yet reached, so they are left for `run`.
            reference(x.source().get(), y.source().get(), p + ".source");
            reference(x.destination().get(), y.destination().get(), p + ".destination");
        }
    }

    // Compared by value and recorded nowhere; the field-by-field checks after `isEqual` name which
    // field differs when it fails.
    static void infos(const FMAnimationInfo& x, const FMAnimationInfo& y) {
        EXPECT_TRUE(x.isEqual(y));
        EXPECT_DOUBLE_EQ(x.delay(), y.delay());
        EXPECT_DOUBLE_EQ(x.duration(), y.duration());
        EXPECT_DOUBLE_EQ(x.springConstant(), y.springConstant());
        EXPECT_DOUBLE_EQ(x.springFriction(), y.springFriction());
        // A curve on one side alone ends the check of this info before the curve's fields are
        // read.
        ASSERT_EQ(x.curve() == nullptr, y.curve() == nullptr);
        if (!x.curve()) return;
        EXPECT_EQ(x.curve()->type(), y.curve()->type());
        EXPECT_EQ(x.curve()->c1x(), y.curve()->c1x());
        EXPECT_EQ(x.curve()->c1y(), y.curve()->c1y());
        EXPECT_EQ(x.curve()->c2x(), y.curve()->c2x());
        EXPECT_EQ(x.curve()->c2y(), y.curve()->c2y());
    }

    void layers(const FMLayer& a, const FMLayer& b, const std::string& path) {
        // An unnamed layer shows as "(nil)" in the trace.
        SCOPED_TRACE(path + " (" + a.name().value_or("(nil)") + ")");
        pair(&a, &b, path);
        EXPECT_EQ(a.className(), b.className());
        EXPECT_EQ(a.name(), b.name());
        EXPECT_EQ(a.importID(), b.importID());
        EXPECT_EQ(a.position(), b.position());
        EXPECT_EQ(a.anchorPoint(), b.anchorPoint());
        EXPECT_EQ(a.size(), b.size());
        EXPECT_EQ(a.angle(), b.angle());
        EXPECT_EQ(a.scale(), b.scale());
        EXPECT_EQ(a.opacity(), b.opacity());
        EXPECT_EQ(a.hidden(), b.hidden());
        EXPECT_EQ(a.locked(), b.locked());
        EXPECT_EQ(a.forwardUnusedTouches(), b.forwardUnusedTouches());
        EXPECT_EQ(a.lockAspectRatio(), b.lockAspectRatio());
        EXPECT_EQ(a.horizontalBehavior(), b.horizontalBehavior());
        EXPECT_EQ(a.verticalBehavior(), b.verticalBehavior());
        EXPECT_EQ(a.optionalProperties(), b.optionalProperties());
        ASSERT_EQ(a.animationInfo().size(), b.animationInfo().size());
        // Infos are looked up in `b` by id, so the two maps need not list them in the same order.
        for (const auto& [id, info] : a.animationInfo()) {
            SCOPED_TRACE("animation info " + std::to_string(id));
            auto it = b.animationInfo().find(id);
            ASSERT_NE(it, b.animationInfo().end());
            infos(*info, *it->second);
        }
        ASSERT_EQ(a.isComponentInstance(), b.isComponentInstance());
        if (a.isComponentInstance()) {
            // The component screen belongs to another prototype, so it is only recorded here,
            // along with the prototype that owns it.
            reference(a.componentScreen().get(), b.componentScreen().get(), path + ".componentScreen");
            auto pa = a.componentScreen()->prototype(), pb = b.componentScreen()->prototype();
            ASSERT_TRUE(pa && pb);
            // The copy must be listed among its own component's instances.
            EXPECT_TRUE(pb->instances().containsObject(&b));
            reference(pa.get(), pb.get(), path + ".component");
            return;  // an instance keeps nothing else of its own in the archive
        }
        EXPECT_EQ(a.contentOffset(), b.contentOffset());
        EXPECT_EQ(a.radius(), b.radius());
        EXPECT_EQ(a.borderWidth(), b.borderWidth());
        EXPECT_EQ(a.backgroundColor(), b.backgroundColor());
        EXPECT_EQ(a.borderColor(), b.borderColor());
        EXPECT_EQ(a.shadowColor(), b.shadowColor());
        EXPECT_EQ(a.shadowOffset(), b.shadowOffset());
        EXPECT_EQ(a.shadowRadius(), b.shadowRadius());
        EXPECT_EQ(a.masksToBounds(), b.masksToBounds());
        EXPECT_EQ(a.text(), b.text());
        // Font settings are compared only when the original has text, which the line above already
        // required on both sides.
        if (a.text()) {
            EXPECT_EQ(a.fontFamily(), b.fontFamily());
            EXPECT_EQ(a.fontSize(), b.fontSize());
            EXPECT_EQ(a.textAlignment(), b.textAlignment());
        }
        ASSERT_EQ(a.image() == nullptr, b.image() == nullptr);
        if (a.image()) {
            EXPECT_EQ(a.image()->type(), b.image()->type());
            EXPECT_TRUE(a.image()->isEqual(*b.image()));
            // Playback fields are compared only for images that are video or audio.
            if (a.image()->isVideoOrAudio()) {
                EXPECT_EQ(a.mediaTime(), b.mediaTime());
                EXPECT_EQ(a.playOnce(), b.playOnce());
                EXPECT_EQ(a.mediaPaused(), b.mediaPaused());
                EXPECT_EQ(a.mediaVolume(), b.mediaVolume());
            }
        }
        auto la = a.sublayers(), lb = b.sublayers();
        ASSERT_EQ(la.size(), lb.size());
        for (size_t i = 0; i < la.size(); ++i) {
            layers(*la[i], *lb[i], path + "/" + std::to_string(i));
            // Each copied sublayer's parent must be the copied layer, not the original.
            EXPECT_EQ(lb[i]->superPicture().get(), &b);
        }
        // Screens are layers with links besides; both sides must be screens or neither, and only
        // screens go on to compare their links.
        const auto* sa = dynamic_cast<const FMScreen*>(&a);
        const auto* sb = dynamic_cast<const FMScreen*>(&b);
        ASSERT_EQ(sa == nullptr, sb == nullptr);
        if (!sa) return;
        auto xa = sa->links(), xb = sb->links();
        ASSERT_EQ(xa.size(), xb.size());
        for (size_t i = 0; i < xa.size(); ++i) {
            std::string p = path + ".links[" + std::to_string(i) + "]";
            SCOPED_TRACE(p);
            // Each copied link must point back to the copied screen.
            EXPECT_EQ(xb[i]->screen().get(), sb);
            EXPECT_EQ(xa[i]->inputProperty(), xb[i]->inputProperty());
            EXPECT_EQ(xa[i]->outputProperty(), xb[i]->outputProperty());
            // The link's input and output layers may lie anywhere in the screen, so they are
            // checked in `run`.
            reference(xa[i]->inputLayer().get(), xb[i]->inputLayer().get(), p + ".inputLayer");
            reference(xa[i]->outputLayer().get(), xb[i]->outputLayer().get(), p + ".outputLayer");
            auto ka = xa[i]->keyframes(), kb = xb[i]->keyframes();
            ASSERT_EQ(ka.size(), kb.size());
            for (size_t k = 0; k < ka.size(); ++k) {
                EXPECT_EQ(ka[k]->input(), kb[k]->input());
                EXPECT_EQ(ka[k]->output(), kb[k]->output());
                // Each copied keyframe must point back to the copied link.
                EXPECT_EQ(kb[k]->link(), xb[i]);
            }
        }
    }
};

}  // namespace fm::testing
