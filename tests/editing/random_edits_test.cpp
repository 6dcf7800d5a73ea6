// A few hundred random edits on a rich document: each edit is undone and redone on the spot, then the whole
// sequence is undone back to the original archive bytes and redone to the edited ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "editing/Alignment.h"
#include "editing/edit_harness.h"

namespace fm::testing {
namespace {

// Runs an edit controller through long series of random edits and checks each result against
// archived snapshots of the document. RandomEditor picks one weighted kind of edit per call, takes
// its targets from the edited prototype's screens, layers, drivers and events, and returns a line
// for the failure log. runSequence undoes and redoes every step on the spot and keeps the bytes
// from before each undoable step. At the end it undoes everything against that history and redoes
// it all. The array holds the property ids that edits set, freeze and animate; addLink uses only
// its first four and first ten entries.
const int64_t kNumericProperties[] = {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 19, 22,
                                      23, 24, 25, 26, 27, 28, 29, 32, 33, 34, 36, 37};

// Holds no document state of its own: every choice is read fresh from the controller, so each edit
// sees the result of the previous one.
class RandomEditor {
public:
    // Keeps a reference to the controller, which must outlive this editor; the seed alone fixes
    // the sequence of random draws.
    RandomEditor(FMEditController& editor, uint32_t seed) : e_(editor), rng_(seed) {}

    // Makes one random edit and answers what it did.
    std::string step() {
        // One weight per edit kind, 36 in all, summing to 136, so setValue is picked about 25
        // times in 136 and moveLink once in 136.
        const int weights[] = {25, 15, 8, 6, 3, 3, 2, 4, 2, 4, 1, 3, 5, 3, 2, 2, 2, 3,
                               2,  2,  2, 2, 4, 3, 3, 2, 3, 3, 2, 2, 2, 2, 3, 2, 2, 2};
        int total = 0;
        for (int w : weights) total += w;
        // The roll walks the weights until it falls inside one: a roll of 42 passes kind 0
        // (leaving 17) and kind 1 (leaving 2), then stops at kind 2, addLayer.
        int roll = pick(total);
        int kind = 0;
        while (roll >= weights[kind]) roll -= weights[kind++];
        // Kind 35, the last weight, is the one left to the default branch.
        switch (kind) {
        case 0: return setValue();
        case 1: return moveLayer();
        case 2: return addLayer();
        case 3: return removeLayers();
        case 4: return addScreen();
        case 5: return moveScreen();
        case 6: return removeScreen();
        case 7: return rename();
        case 8: return removeLink();
        case 9: return addLink();
        case 10: return moveLink();
        case 11: return freeze();
        case 12: return alignment();
        case 13: return group();
        case 14: return screenSize();
        case 15: return select();
        case 16: return removeEvent();
        case 17: return addEvent();
        case 18: return addKeyframe();
        case 19: return removeKeyframe();
        case 20: return pasteInstance();
        case 21: return enterOrLeave();
        case 22: return attribute();
        case 23: return text();
        case 24: return order();
        case 25: return ungroup();
        case 26: return nudge();
        case 27: return duplicate();
        case 28: return makeComponent();
        case 29: return detach();
        case 30: return replaceLayer();
        case 31: return renameMessage();
        case 32: return replaceEvent();
        case 33: return keyframeValue();
        case 34: return animation();
        default: return newScreen();
        }
    }

private:
    // Returns 0 for an empty range without drawing from the generator, so an empty list does not
    // advance the random sequence.
    int pick(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // True for about the given percentage of calls, from a draw of 0 to 99.
    bool chance(int percent) { return pick(100) < percent; }
    // Values on a quarter-point grid.
    double value(double lo, double hi) { return lo + pick(int((hi - lo) * 4) + 1) / 4.0; }
    template <typename T>
    T any(const std::vector<T>& list) {
        // An empty list gives a default value, a null pointer for the pointer lists, and the edits
        // pass it on so the controller also meets null targets.
        return list.empty() ? T() : list[size_t(pick(int(list.size())))];
    }

    // Empty when the controller has no prototype, which makes every list derived from it empty
    // too.
    FMScreenList screens() {
        auto p = e_.prototype();
        return p ? p->screens() : FMScreenList{};
    }
    // Every layer of the edited prototype's screens (not inside instances), screens excluded.
    FMLayerList layers() {
        FMLayerList all;
        for (const auto& screen : screens()) {
            // A component instance is still listed itself; only the walk into its sublayers is cut
            // off.
            enumerateLayerTrees(screen->sublayers(), [&](const FMLayerPtr& layer, int64_t* directive) {
                all.push_back(layer);
                if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
            });
        }
        return all;
    }
    // Screens come first, then every layer that can host sublayers and is not an instance. These
    // are the parents that moves, adds and pastes pick from.
    FMLayerList hosts() {
        FMLayerList result;
        for (const auto& screen : screens()) result.push_back(screen);
        for (const auto& layer : layers())
            if (layer->canHostSubLayers() && !layer->isComponentInstance()) result.push_back(layer);
        return result;
    }
    // Collects the drivers of every screen in screen order.
    std::vector<FMLinkPtr> links() {
        std::vector<FMLinkPtr> all;
        for (const auto& screen : screens())
            for (const auto& link : screen->links()) all.push_back(link);
        return all;
    }
    // Tells a null layer apart from an unnamed one in the log.
    static std::string name(const FMLayerPtr& layer) { return layer ? layer->name().value_or("?") : "nil"; }

    // One time in ten the target is a screen rather than a layer. Either may be null when there is
    // nothing to pick.
    std::string setValue() {
        FMLayerPtr layer = chance(10) ? FMLayerPtr(any(screens())) : any(layers());
        // Each property id is equally likely, whatever the layer's kind, so values also land on
        // properties the layer may not use.
        int64_t id = kNumericProperties[pick(int(std::size(kNumericProperties)))];
        double v;
        switch (id) {
        case PropertyId::CenterX:
        // value(-50, 400) draws one of 1801 steps, from -50 up to exactly 400 in quarters.
        case PropertyId::CenterY: v = value(-50, 400); break;
        case PropertyId::Angle: v = value(-180, 180); break;
        case PropertyId::Scale: v = value(0.25, 3); break;
        case PropertyId::Width:
        case PropertyId::Height: v = value(1, 500); break;
        case PropertyId::Opacity:
        case PropertyId::AnchorX:
        case PropertyId::AnchorY:
        case PropertyId::MediaVolume: v = value(0, 1); break;
        case PropertyId::FillColor:
        case PropertyId::StrokeColor:
        case PropertyId::ShadowColor:
            // The four random channels are packed into the double that setValue carries.
            v = packedValueFromFMColor(makeFMColor(pick(256), pick(256), pick(256), pick(256)));
            break;
        case PropertyId::HorizontalBehavior:
        // Behaviours take the whole numbers 0 to 3. Paused is 0 or 1.
        case PropertyId::VerticalBehavior: v = pick(4); break;
        case PropertyId::MediaPaused: v = pick(2); break;
        default: v = value(0, 60); break;
        }
        e_.setValue(v, id, layer);
        return "setValue " + std::to_string(v) + " for " + std::to_string(id) + " of " + name(layer);
    }

    std::string moveLayer() {
        FMLayerPtr layer = any(layers()), parent = any(hosts());
        if (!layer || !parent) return "move: nothing";
        // pick(count + 2) - 1 spans -1 up to the count itself. With 3 sublayers it gives -1, 0, 1,
        // 2 or 3, so a layer may also move within its own parent.
        int64_t index = pick(int(parent->countOfSublayers()) + 2) - 1;
        e_.addLayers({layer}, parent, index);
        return "move " + name(layer) + " into " + name(parent) + " at " + std::to_string(index);
    }

    std::string addLayer() {
        static const char* const names[] = {"Layer", "Card", "Title", "Knob", "Group 2"};
        // Position and size come from the quarter grid. Names repeat on purpose across calls to
        // exercise duplicate names.
        auto layer = makeLayer(names[pick(5)], {value(0, 300), value(0, 600)}, {value(1, 100), value(1, 100)});
        if (chance(30)) layer->addSublayer(makeLayer(names[pick(5)]));
        FMLayerPtr parent = any(hosts());
        // Adds at -1, the same index moveLayer can draw. The parent may be null when there are no
        // hosts.
        e_.addLayers({layer}, parent, -1);
        return "add " + name(layer) + " to " + name(parent);
    }

    std::string removeLayers() {
        // The list may hold a null pointer, or the same layer twice when the second draw repeats
        // the first.
        FMLayerList victims{any(layers())};
        if (chance(30)) victims.push_back(any(layers()));
        // Only the first entry is checked: a null second entry is still handed to the controller.
        if (!victims.front()) return "remove: nothing";
        e_.removeLayers(victims);
        return "remove " + name(victims.front());
    }

    std::string addScreen() {
        // Each new screen holds one layer, so removing or moving it also moves a subtree.
        auto screen = std::make_shared<FMScreen>(chance(50) ? "Home" : "Artboard 1", CGSize{100, 100});
        screen->setPosition({value(0, 3000), 0});
        screen->addSublayer(makeLayer("Inside"));
        // Any index from 0 to one past the last screen.
        int64_t index = pick(int(screens().size()) + 1);
        e_.addScreens({screen}, e_.prototype(), index);
        return "add screen at " + std::to_string(index);
    }

    std::string moveScreen() {
        FMScreenPtr screen = any(screens());
        int64_t index = pick(int(screens().size()) + 1);
        // Half the moves go through addScreens at an index, the other half through _addScreen
        // against another screen, which may be the same one.
        if (chance(50))
            e_.addScreens({screen}, e_.prototype(), index);
        else
            e_._addScreen(screen, any(screens()));
        return "move screen " + name(screen);
    }

    std::string removeScreen() {
        FMScreenPtr screen = any(screens());
        // Screens are removed through the same call as layers. The screen may be null.
        e_.removeLayers({screen});
        return "remove screen " + name(screen);
    }

    std::string rename() {
        FMLayerPtr layer = any(layers());
        static const char* const names[] = {"Card", " Title ", "Knob 2", "Slider", "Row"};
        std::string newName = names[pick(5)];
        // Some names carry surrounding spaces. The last argument is a coin flip.
        e_.renameLayer(layer, newName, chance(50));
        return "rename " + name(layer) + " to " + newName;
    }

    std::string removeLink() {
        FMLinkPtr link = any(links());
        // With no drivers in the document the list passed holds a null link.
        e_.removeLinks({link});
        return "remove a driver";
    }

    std::string addLink() {
        FMScreenPtr screen = any(screens());
        if (!screen) return "add driver: no screen";
        FMLayerList inScreen;
        // Unlike layers(), this walk does not skip instance sublayers, so a driver may connect
        // layers inside an instance, and input and output may be the same layer.
        enumerateLayerTrees(screen->sublayers(), [&](const FMLayerPtr& l, int64_t*) { inScreen.push_back(l); });
        FMLayerPtr input = any(inScreen), output = any(inScreen);
        if (!input || !output) return "add driver: no layers";
        auto link = std::make_shared<FMLink>();
        // Each new driver starts with one keyframe.
        link->initWithInputLayer(input, kNumericProperties[pick(4)], output, kNumericProperties[pick(10)]);
        link->addKeyframe(std::make_shared<FMKeyframe>(value(0, 300), value(0, 300)));
        // Inserted at any index from 0 to the screen's current driver count.
        e_.addLink(link, screen, pick(int(screen->countOfLinks()) + 1));
        return "add driver " + name(input) + " -> " + name(output);
    }

    std::string moveLink() {
        FMLinkPtr link = any(links());
        FMScreenPtr screen = any(screens());
        // The driver may already belong to the chosen screen, and either pointer may be null.
        e_.addLink(link, screen);
        return "move a driver to " + name(screen);
    }

    std::string freeze() {
        FMLayerPtr layer = any(layers());
        // Freezes or unfreezes with equal chance, on any of the listed properties.
        e_.setLayerPropertyFrozen(layer, kNumericProperties[pick(int(std::size(kNumericProperties)))], chance(50));
        return "freeze on " + name(layer);
    }

    std::string alignment() {
        FMLayerList chosen;
        FMLayerPtr first = any(layers());
        if (!first) return "align: nothing";
        FMLayerPtr parent = first->superPicture();
        // A layer without a parent is aligned alone.
        FMLayerList siblings = parent ? parent->sublayers() : FMLayerList{first};
        for (const auto& layer : siblings)
            if (chance(60)) chosen.push_back(layer);
        // The extra layer may come from another parent, repeat one already chosen, or be null.
        if (chance(20)) chosen.push_back(any(layers()));
        static const RectFunction functions[] = {CGRectGetMinX, CGRectGetMidX, CGRectGetMaxX,
                                                 CGRectGetMinY, CGRectGetMidY, CGRectGetMaxY};
        // Values 0 to 2 align on the horizontal functions with CenterX, 3 to 5 on the vertical
        // ones with CenterY, 6 distributes, and 7 pixel-aligns. For example 4 uses CGRectGetMidY
        // with CenterY.
        int which = pick(8);
        if (which < 6) {
            edgeAligner(chosen, which < 3 ? PropertyId::CenterX : PropertyId::CenterY, functions[which], e_);
            return "align " + std::to_string(which);
        }
        if (which == 6) {
            distribute(chosen, e_, chance(50));
            return "distribute";
        }
        pixelAlign(chosen, chance(50) ? PropertyId::CenterX : PropertyId::CenterY, e_);
        return "pixel align";
    }

    std::string group() {
        FMLayerPtr first = any(layers());
        // Grouping needs a parent, so top-level layers without one are skipped.
        if (!first || !first->superPicture()) return "group: nothing";
        FMLayerList chosen{first};
        for (const auto& sibling : first->superPicture()->sublayers())
            if (sibling != first && chance(30)) chosen.push_back(sibling);
        // Seven times in ten the rect is zero, and the controller is left to choose the group's
        // frame.
        CGRect rect = chance(30) ? CGRect{{value(0, 200), value(0, 400)}, {value(10, 300), value(10, 300)}}
                                 : CGRectZero;
        e_.groupLayers(chosen, rect);
        return "group " + name(first);
    }

    std::string screenSize() {
        CGSize size{value(1, 800), value(1, 1000)};
        // Resizes every screen of the edited prototype at once.
        e_.setScreensSize(size, e_.prototype());
        return "screen size";
    }

    std::string select() {
        // Selection changes may register no undo. runSequence then only expects the document bytes
        // to be unchanged.
        e_.setSelection({any(layers()), any(layers())});
        return "select";
    }

    std::string removeEvent() {
        auto p = e_.prototype();
        // The event is null when there is no prototype or it has no transitions.
        FMEventPtr event = p ? any(p->transitions()) : nullptr;
        e_.removeEvent(event);
        return "remove event";
    }

    std::string addEvent() {
        FMLayerPtr source = any(layers());
        FMScreenPtr destination = any(screens());
        if (!source) return "add event: nothing";
        // The event type is drawn from 0 to 14, and the destination may be null.
        auto event = makeEvent(pick(15), source, destination, std::string("go"));
        // The index ranges from -1 to 2, whatever the number of events.
        e_.addEvent(event, pick(4) - 1);
        return "add event from " + name(source);
    }

    std::string addKeyframe() {
        FMLinkPtr link = any(links());
        if (!link) return "add keyframe: none";
        // The keyframe's input lies in -100..400 and its output in 0..1.
        e_.addKeyframe(std::make_shared<FMKeyframe>(value(-100, 400), value(0, 1)), link);
        return "add keyframe";
    }

    std::string removeKeyframe() {
        FMLinkPtr link = any(links());
        if (!link) return "remove keyframe: none";
        // Indexes from -1 to the last keyframe: with 3 keyframes, pick(4) - 1 gives -1, 0, 1 or 2.
        e_.removeKeyframeAtIndex(pick(int(link->countOfKeyframes()) + 1) - 1, link);
        return "remove keyframe";
    }

    std::string pasteInstance() {
        FMLayerList instances;
        for (const auto& layer : layers())
            if (layer->isComponentInstance()) instances.push_back(layer);
        FMLayerPtr original = any(instances);
        FMLayerPtr parent = any(hosts());
        if (!original || !parent) return "paste: nothing";
        // The copy goes through addNewLayers, the path for layers not yet in the document, rather
        // than addLayers.
        e_.addNewLayers({original->copy()}, parent, -1);
        return "paste a copy of " + name(original) + " into " + name(parent);
    }

    std::string enterOrLeave() {
        // With a component open, leaving is more likely than entering a deeper one, which keeps
        // the stack shallow.
        if (!e_.componentStack().empty() && chance(60)) {
            e_.popComponent();
            return "leave component";
        }
        FMLayerList instances;
        for (const auto& layer : layers())
            if (layer->isComponentInstance()) instances.push_back(layer);
        FMLayerPtr instance = any(instances);
        // The instance may be null when the edited prototype has none.
        e_.pushComponent(instance);
        return "enter " + name(instance);
    }

    std::string attribute() {
        FMLayerPtr layer = chance(10) ? FMLayerPtr(any(screens())) : any(layers());
        FMLayerList chosen{layer};
        if (chance(30)) chosen.push_back(any(layers()));
        FMColor colour = makeFMColor(pick(256), pick(256), pick(256), pick(256));
        // Cases 0 to 9 are single setters. Case 10 falls to the default, which makes two calls in
        // one step.
        switch (pick(11)) {
        case 0: e_.setAnchorPoint({value(0, 1), value(0, 1)}, chosen); return "anchor of " + name(layer);
        case 1: e_.setBackgroundColor(colour, chosen); return "background of " + name(layer);
        case 2: e_.setBorderColor(colour, chosen); return "border of " + name(layer);
        case 3: e_.setShadowColor(colour, chosen); return "shadow of " + name(layer);
        case 4: e_.setMasksToBounds(chance(50), layer); return "clip " + name(layer);
        case 5: e_.setForwardUnusedTouches(chance(50), layer); return "forwarding of " + name(layer);
        case 6: e_.setLayerHidden(layer, chance(50)); return "hide " + name(layer);
        case 7: e_.setLayerLocked(layer, chance(50)); return "lock " + name(layer);
        case 8: e_.setAspectLock(chance(50), layer); return "aspect of " + name(layer);
        case 9: {
            // A bitmap 1 to 3 pixels wide and one pixel high. Three times in ten the image is
            // cleared with null instead.
            auto pixels = std::make_shared<Bitmap>(Bitmap::make(1 + pick(3), 1));
            e_.setImage(chance(30) ? nullptr : FMImage::imageWithCGImage(pixels, 1), chosen);
            return "image of " + name(layer);
        }
        default:
            e_.setPlayOnce(chance(50), chosen);
            e_.setLayersVolume(chosen, float(value(0, 1)));
            return "media of " + name(layer);
        }
    }

    std::string text() {
        FMLayerList texts;
        for (const auto& layer : layers())
            if (layer->text()) texts.push_back(layer);
        FMLayerPtr layer = any(texts);
        if (!layer) return "text: none";
        // The samples cover a short string, a long one, one with a line break and one with
        // characters outside ASCII.
        static const char* const samples[] = {"Hi", "A longer line of text", "Two\nlines", "\u00e9t\u00e9 \U0001F600"};
        switch (pick(5)) {
        case 0: e_.setText(std::string(samples[pick(4)]), layer); break;
        case 1: e_.setFontSize(value(8, 40), layer); break;
        case 2: e_.setFontNamed(std::string(chance(50) ? "Liberation Serif" : "Helvetica"), layer); break;
        case 3: e_.setTextAlignment(pick(3), layer); break;
        // Case 4 recalculates the height from the current text without changing any setting.
        default: e_.recalculateHeightForTextLayer(layer); break;
        }
        return "text edit of " + name(layer);
    }

    FMLayerList someSiblings() {
        FMLayerPtr first = any(layers());
        // Empty when there is no layer or it has no parent. The order edits then run on an empty
        // list.
        if (!first || !first->superPicture()) return {};
        FMLayerList chosen{first};
        for (const auto& sibling : first->superPicture()->sublayers())
            if (sibling != first && chance(30)) chosen.push_back(sibling);
        return chosen;
    }

    std::string order() {
        FMLayerList chosen = someSiblings();
        switch (pick(4)) {
        case 0: e_.orderLayersBackward(chosen); break;
        case 1: e_.orderLayersForward(chosen); break;
        case 2: e_.orderLayersToBack(chosen); break;
        default: e_.orderLayersToFront(chosen); break;
        }
        return "order " + std::to_string(chosen.size()) + " layers";
    }

    std::string ungroup() {
        // Either entry may be null or both may be the same layer. Only the first is checked.
        FMLayerList chosen{any(layers()), any(layers())};
        if (!chosen[0]) return "ungroup: nothing";
        e_.ungroupLayers(chosen);
        return "ungroup " + name(chosen[0]);
    }

    std::string nudge() {
        FMLayerList chosen{any(layers())};
        if (chance(30)) chosen.push_back(any(layers()));
        if (!chosen[0]) return "nudge: nothing";
        // pick(21) - 10 gives -10..10, so x moves in 0.7 steps up to 7 and y in 0.3 steps up to 3;
        // a draw of 13 gives an x offset of 2.1.
        CGPoint offset{double(pick(21) - 10) * 0.7, double(pick(21) - 10) * 0.3};
        if (chance(50))
            e_.moveLayers(chosen, offset);
        else
            e_.resizeLayers(chosen, offset);
        return "nudge " + name(chosen[0]);
    }

    std::string duplicate() {
        // One time in five a whole screen is duplicated.
        FMLayerList chosen{chance(20) ? FMLayerPtr(any(screens())) : any(layers())};
        if (!chosen[0]) return "duplicate: nothing";
        e_.duplicateLayers(chosen);
        return "duplicate " + name(chosen[0]);
    }

    std::string makeComponent() {
        FMLayerList chosen = someSiblings();
        if (chosen.empty()) return "component: nothing";
        // The chosen layers are siblings under one parent, as someSiblings builds them.
        e_.makeComponentContaining(chosen);
        return "make a component of " + name(chosen[0]);
    }

    FMLayerList instances() {
        FMLayerList result;
        for (const auto& layer : layers())
            if (layer->isComponentInstance()) result.push_back(layer);
        return result;
    }

    std::string detach() {
        FMLayerPtr instance = any(instances());
        if (!instance) return "detach: nothing";
        e_.detachComponent({instance});
        return "detach " + name(instance);
    }

    std::string replaceLayer() {
        FMLayerPtr layer = chance(50) ? any(instances()) : any(layers());
        auto base = e_.basePrototype();
        // Replacements come from the master components of the base prototype, not of the component
        // currently entered.
        auto components = base ? base->masterComponents() : std::vector<FMPrototypePtr>{};
        FMPrototypePtr component = any(components);
        if (!layer || !component) return "replace: nothing";
        // The state is null when the component has no screens, and that null is passed on.
        FMScreenPtr state = any(component->screens());
        e_.replaceLayer(layer, state);
        return "replace " + name(layer) + " with " + name(state);
    }

    std::vector<FMEventPtr> events() {
        std::vector<FMEventPtr> all;
        auto base = e_.basePrototype();
        if (!base) return all;
        std::vector<FMPrototypePtr> prototypes{base};
        // Events of the base prototype and of every master component, so messages can be renamed
        // outside the edited component too.
        for (const auto& component : base->masterComponents()) prototypes.push_back(component);
        for (const auto& p : prototypes)
            for (const auto& event : p->transitions()) all.push_back(event);
        return all;
    }

    std::string renameMessage() {
        FMEventPtr event = any(events());
        if (!event) return "rename message: none";
        static const char* const messages[] = {"toggle", "changed", "press", " go ", "pressed", "ready"};
        std::string message = messages[pick(6)];
        // Some messages carry spaces, and several differ only by a suffix.
        if (chance(50))
            e_.setEventDestinationMessage(event, message);
        else
            e_.setEventTriggerMessage(event, message);
        return "rename a message to " + message;
    }

    std::string replaceEvent() {
        FMLayerPtr source = any(layers());
        if (!source) return "replace event: nothing";
        // The destination is a screen or an instance and may be null. The event types are 0 and 14
        // only.
        FMLayerPtr destination = chance(50) ? FMLayerPtr(any(screens())) : any(instances());
        static const char* const messages[] = {"toggle", "changed", "press"};
        auto sent = chance(50) ? std::optional<std::string>(messages[pick(3)]) : std::nullopt;
        auto trigger = chance(50) ? std::optional<std::string>(messages[pick(3)]) : std::nullopt;
        // Trigger and sent messages are each present half the time.
        e_.addEventReplacingExisting(makeEvent(chance(50) ? 0 : 14, source, destination, trigger, sent));
        return "replace an event of " + name(source);
    }

    std::string keyframeValue() {
        FMLinkPtr link = any(links());
        if (!link || link->countOfKeyframes() == 0) return "keyframe value: none";
        FMKeyframePtr keyframe = any(link->keyframes());
        bool input = chance(50);
        // The flag picks the side: inputs on the wider range, outputs in 0..1.
        e_.setValueForKeyframe(input ? value(-100, 400) : value(0, 1), keyframe, input);
        return "keyframe value";
    }

    std::string animation() {
        FMLayerPtr layer = any(layers());
        if (!layer) return "animation: nothing";
        int64_t id = kNumericProperties[pick(int(std::size(kNumericProperties)))];
        // One time in five the animation info is cleared with null.
        e_.setAnimationInfo(chance(20) ? nullptr : makeInfo(pick(8), value(0, 1), value(0, 2)), layer, id);
        return "animation of " + name(layer);
    }

    std::string newScreen() {
        // The current screen changes only when there is one to pick. The new screen is then added
        // after whatever screen is current.
        if (auto screen = any(screens())) e_.setCurrentScreen(screen);
        e_.addScreenByCurrentScreen();
        return "new screen";
    }

    FMEditController& e_;
    std::mt19937 rng_;
};

// Whether every driven value of the document already is what its driver gives. A layer moved into another
// parent keeps its place while its drivers still speak of the old parent's coordinates, until the next edit of
// the screen applies them; undo restores every state but such a passing one exactly.
bool driversSettled(const std::vector<uint8_t>& bytes) {
    // Copies from the bytes so the document under test is left untouched. Bytes that don't
    // unarchive count as unsettled.
    auto copy = unarchivePrototype(bytes);
    if (!copy) return false;
    auto plain = archivePrototype(copy);
    // Drivers are applied on every screen of the root and its master components.
    std::vector<FMPrototypePtr> prototypes{copy};
    for (const auto& component : copy->masterComponents()) prototypes.push_back(component);
    for (const auto& p : prototypes)
        for (const auto& screen : p->screens()) screen->applyLinks();
    // Settled means applying all drivers changes nothing in the archive.
    return archivePrototype(copy) == plain;
}

// Uses the fixture's editor, undo manager, snapshot, endTurn and expectDocument.
class RandomEditsTest : public EditTest {
protected:
    // Each run starts from a fresh undo manager and a fresh rich document, so runs with different
    // seeds do not share undo history.
    void runSequence(uint32_t seed, int count) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        undo = std::make_shared<UndoManager>();
        editor->setUndoManager(undo);
        RichPrototype rich = makeRichPrototype();
        // A layer that passes unused touches on has no touch events and no behaviour of its own: the editor
        // keeps documents so (and turning forwarding back on clears them, also while undoing).
        for (const auto& p : {rich.root, rich.outer, rich.inner}) {
            // These fixes are applied to the prototypes directly, before the editor receives them,
            // so they are part of the starting document.
            for (const auto& event : p->transitions())
                if (isTouchEvent(event->type()) && event->source()) event->source()->setForwardUnusedTouches(false);
            auto screens = p->screens();
            enumerateLayerTrees(FMLayerList(screens.begin(), screens.end()), [](const FMLayerPtr& l, int64_t*) {
                if (l->horizontalBehavior() || l->verticalBehavior()) l->setForwardUnusedTouches(false);
            });
        }
        editor->setBasePrototype(rich.root);
        // The base prototype is set and the turn ended before the original snapshot, so they are
        // not part of the compared sequence.
        endTurn();

        bool groupClosed = false;
        // The flag tells whether a step closed an undo group. It is reset before each step and
        // removed after the loop.
        auto token = NotificationCenter::defaultCenter().addObserver(kUndoManagerDidCloseUndoGroupNotification,
                                                                     undo.get(),
                                                                     [&](const Notification&) { groupClosed = true; });

        const auto original = snapshot();
        int steps = 0;
        std::vector<std::string> log;
        // The document before each undoable step, with the step.
        std::vector<std::pair<std::vector<uint8_t>, std::string>> history;
        // The loop stops at the first failure, so the logged edits end at the failing step.
        for (int i = 0; i < count && !::testing::Test::HasFailure(); ++i) {
            auto before = snapshot();
            groupClosed = false;
            // A new editor for each step, seeded from the run seed and the step number, makes a
            // failing step repeatable from those two numbers alone; the uint32_t arithmetic wraps.
            RandomEditor random(*editor, seed * 7919u + uint32_t(i));
            log.push_back(random.step());
            endTurn();
            auto after = snapshot();
            // With no undo group closed, the step must have left the bytes as they were.
            if (!groupClosed) {
                expectDocument(before, ("changed without undo: " + log.back()).c_str());
                continue;
            }
            undo->undo();
            // The bytes are compared only when the state before was settled, because undo need not
            // rebuild a state whose drivers were still pending.
            if (driversSettled(before)) expectDocument(before, ("undo of: " + log.back()).c_str());
            // With no redo the step drops out of the undo stack. It is neither counted nor kept,
            // which keeps steps equal to the undo groups left.
            if (!undo->canRedo()) {
                // A step that only put the selection back (ungrouping layers without sublayers): gone.
                EXPECT_EQ(after, before) << "undo registered no redo: " << log.back();
                continue;
            }
            ++steps;
            // Stored after undo proves the step redoable, so history holds exactly the kept steps,
            // in order.
            history.emplace_back(before, log.back());
            undo->redo();
            if (driversSettled(after)) expectDocument(after, ("redo of: " + log.back()).c_str());
        }
        NotificationCenter::defaultCenter().removeObserver(token);
        if (::testing::Test::HasFailure()) {
            std::ostringstream trail;
            // Prints at most the last eight edits: with 20 logged it starts at index 12.
            for (size_t i = log.size() > 8 ? log.size() - 8 : 0; i < log.size(); ++i) trail << "\n  " << log[i];
            ADD_FAILURE() << "the last edits:" << trail.str();
            return;
        }
        // With 300 edits, more than 100 must have been undoable, or the run tested too little.
        EXPECT_GT(steps, count / 3);

        // Undone once more (after its redo), each step gives back the document from before it.
        const auto edited = snapshot();
        int undone = 0;
        bool exact = true;
        while (undo->canUndo()) {
            undo->undo();
            ++undone;
            // The guard keeps the history index in range if more groups can be undone than were
            // recorded. After the first mismatch, later states are only undone, not compared.
            if (!exact || undone > steps) continue;
            // The n-th undo from the end reverts the n-th last kept step, so its expected bytes
            // are history[size - n].
            const auto& [expected, step] = history[history.size() - size_t(undone)];
            if (driversSettled(expected) && snapshot() != expected) {
                expectDocument(expected, ("second undo of: " + step).c_str());
                exact = false;  // the first difference is the one to look at
            }
        }
        // Each kept step must account for exactly one undo group, with no extra group left from
        // setup.
        EXPECT_EQ(undone, steps);
        expectDocument(original, "undoing everything gives the original bytes");
        while (undo->canRedo()) undo->redo();
        // Redo goes back to the snapshot taken after the first pass, not to a state rebuilt from
        // the history.
        expectDocument(edited, "redoing everything gives the edited bytes");
    }
};

// Seeds run one after another from 1 and stop at the first failing one.
TEST_F(RandomEditsTest, UndoAllGivesTheOriginalAndRedoAllTheEditedDocument) {
    // FABLEMARK_RANDOM_EDIT_SEEDS=<n> runs n sequences instead of four (a longer search, outside the normal run).
    const char* seeds = std::getenv("FABLEMARK_RANDOM_EDIT_SEEDS");
    // A value that does not parse, or is below 1, runs one sequence.
    const uint32_t last = seeds ? uint32_t(std::max(1, std::atoi(seeds))) : 4;
    for (uint32_t seed = 1; seed <= last && !HasFailure(); ++seed) runSequence(seed, 300);
}

}  // namespace
}  // namespace fm::testing
