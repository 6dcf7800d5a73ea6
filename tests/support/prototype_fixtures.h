#pragma once
// Prototypes for tests and benchmarks: a rich one that holds every kind of model object (nested layers of every
// kind, events of every type, components two deep with instances and messages, drivers with keyframes, per-
// property curves, image / video / audio assets), a large one of a given size, a deep one, archiving helpers, and a
// field-by-field comparison of two prototypes. Header-only.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMColor.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/foundation/KeyedArchive.h"

namespace fm::testing {

// ---- Archiving ---------------------------------------------------------------------------------------------------

// The document form: the prototype under "root" and the format version beside it.
inline std::vector<uint8_t> archivePrototype(const FMPrototypePtr& prototype) {
    registerModelArchiveClasses();
    KeyedArchiver archiver;
    archiver.encodeObject(Value(prototype), "root");
    archiver.encodeInt64(15, "fablemarkDocumentFormatVersion");
    return archiver.finishEncoding();
}

// The prototype under "root", or null with the reader's error in `error`.
inline FMPrototypePtr unarchivePrototype(const std::vector<uint8_t>& bytes, Error* error = nullptr) {
    registerModelArchiveClasses();
    auto reader = KeyedUnarchiver::fromData(bytes);
    if (!reader) {
        if (error) *error = reader.error();
        return nullptr;
    }
    Value root = (*reader)->decodeObjectOfClasses("root", modelArchiveAllowedClasses());
    if ((*reader)->error()) {
        if (error) *error = *(*reader)->error();
        return nullptr;
    }
    return root.objectAs<FMPrototype>();
}

// ---- Building ----------------------------------------------------------------------------------------------------

inline FMLayerPtr makeLayer(const std::string& name, CGPoint position = {22, 22}, CGSize size = {44, 44}) {
    auto layer = std::make_shared<FMLayer>();
    layer->initWithName(name);
    layer->setPosition(position);
    layer->setSize(size);
    return layer;
}

inline std::shared_ptr<FMAnimationInfo> makeInfo(int64_t curveType, double delay, double duration) {
    return FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(curveType), delay, duration);
}

inline FMEventPtr makeEvent(int64_t type, const FMLayerPtr& source, const FMLayerPtr& destination,
                            std::optional<std::string> trigger = std::nullopt,
                            std::optional<std::string> sent = std::nullopt) {
    auto event = std::make_shared<FMEvent>(type);
    event->setSource(source);
    event->setDestination(destination);
    event->setTriggerMessage(trigger);
    event->setSentMessage(sent);
    return event;
}

inline void appendTransition(const FMPrototypePtr& p, const FMEventPtr& e) {
    p->addTransition(e, static_cast<int64_t>(p->countOfTransitions()));
}

struct FixtureMedia {
    std::shared_ptr<FMImage> image, video, audio;
};

struct RichPrototype {
    FMPrototypePtr root, outer, inner;
};

// Components two deep: Inner (states Off, On) is used by Outer (states Normal, Pressed), which the root's Home
// screen uses. Each level has its own events, messages included.
inline RichPrototype makeRichPrototype(const FixtureMedia& media = {}) {
    RichPrototype r;
    r.root = std::make_shared<FMPrototype>();
    r.outer = std::make_shared<FMPrototype>();
    r.inner = std::make_shared<FMPrototype>();

    // Inner: a toggle.
    auto off = std::make_shared<FMScreen>("Off", CGSize{60, 30});
    auto on = std::make_shared<FMScreen>("On", CGSize{60, 30});
    off->setBackgroundColor(makeFMColor(200, 200, 200, 255));
    on->setBackgroundColor(makeFMColor(40, 200, 90, 255));
    auto dotOff = makeLayer("Dot", {15, 15}, {26, 26});
    auto dotOn = makeLayer("Dot", {45, 15}, {26, 26});
    dotOff->setRadius(13);
    dotOn->setRadius(13);
    off->addSublayer(dotOff);
    on->addSublayer(dotOn);
    r.inner->addScreen(off);
    r.inner->addScreen(on);
    appendTransition(r.inner, makeEvent(14, off, on, std::string("toggle")));
    appendTransition(r.inner, makeEvent(14, on, off, std::string("toggle")));
    appendTransition(r.inner, makeEvent(0, dotOn, nullptr, std::nullopt, std::string("changed")));

    // Outer: a button holding a toggle.
    auto normal = std::make_shared<FMScreen>("Normal", CGSize{200, 60});
    auto pressed = std::make_shared<FMScreen>("Pressed", CGSize{200, 60});
    auto label = FMLayer::textLayer();
    label->setName(std::string("Label"));
    label->setText(std::string("Press me"));
    label->setFontSize(15);
    label->setTextAlignment(1);
    normal->addSublayer(label);
    auto toggle = off->createComponentInstance();
    toggle->setName(std::string("Toggle"));
    toggle->setPosition({160, 30});
    normal->addSublayer(toggle);
    auto toggleOn = on->createComponentInstance();
    toggleOn->setName(std::string("Toggle"));
    toggleOn->setPosition({160, 30});
    pressed->addSublayer(toggleOn);
    r.outer->addScreen(normal);
    r.outer->addScreen(pressed);
    appendTransition(r.outer, makeEvent(14, normal, pressed, std::string("press")));
    appendTransition(r.outer, makeEvent(0, label, toggle, std::nullopt, std::string("toggle")));
    appendTransition(r.outer, makeEvent(14, toggle, nullptr, std::string("changed"), std::string("pressed")));

    // Root: Home, Detail and Media.
    auto home = std::make_shared<FMScreen>("Home", CGSize{375, 667});
    auto detail = std::make_shared<FMScreen>("Detail", CGSize{375, 667});
    auto mediaScreen = std::make_shared<FMScreen>("Media", CGSize{375, 667});
    detail->setPosition({500, 0});
    mediaScreen->setPosition({1000, 0});

    auto header = makeLayer("Header", {187.5, 40}, {375, 80});
    header->setBackgroundColor(makeFMColor(10, 20, 30, 255));
    header->setMasksToBounds(true);
    auto title = FMLayer::textLayer();
    title->setName(std::string("Title"));
    title->setText(std::string("Hello \u00e9\u6f22 \U0001F600"));
    title->setFontFamily(std::string("Helvetica"));
    title->setFontSize(24);
    title->setTextAlignment(2);
    title->setImportID(std::string("import-title"));
    header->addSublayer(title);
    auto badge = makeLayer("Badge", {340, 40}, {30, 30});
    badge->setBorderWidth(2);
    badge->setBorderColor(makeFMColor(255, 0, 0, 255));
    badge->setShadowColor(makeFMColor(0, 0, 0, 128));
    badge->setShadowOffset({1, 3});
    badge->setShadowRadius(6);
    badge->setRadius(15);
    badge->setLocked(true);
    header->addSublayer(badge);
    home->addSublayer(header);

    auto card = makeLayer("Card", {187.5, 300}, {300, 200});
    card->setAnchorPoint({0.25, 0.75});
    card->setAngle(12.5);
    card->setScale(1.5);
    card->setOpacity(0.75f);
    card->setHorizontalBehavior(1);
    card->setVerticalBehavior(2);
    card->setContentOffset({0, 40});
    card->setForwardUnusedTouches(false);
    card->setLockAspectRatio(true);
    card->setProperty(PropertyId::Angle, true);
    card->setProperty(PropertyId::MediaVolume, true);
    card->setAnimationInfo(makeInfo(AnimationType::EaseIn, 0.1, 0.25), PropertyId::CenterX);
    auto spring = makeInfo(AnimationType::Spring, 0, 0.5);
    spring->setSpringConstant(200);
    spring->setSpringFriction(12.5);
    card->setAnimationInfo(spring, PropertyId::Opacity);
    auto custom = makeInfo(AnimationType::EaseBoth, 0.05, 1.2);
    custom->curve()->setControlPoint({0.3, -0.2}, 1);
    custom->curve()->setControlPoint({0.7, 1.4}, 2);
    card->setAnimationInfo(custom, PropertyId::FillColor);
    auto cardInner = makeLayer("Row", {150, 250}, {300, 500});
    cardInner->addSublayer(makeLayer("Cell", {20, 20}, {40, 40}));
    card->addSublayer(cardInner);
    home->addSublayer(card);

    auto hiddenLayer = makeLayer("Hidden");
    hiddenLayer->setHidden(true);
    hiddenLayer->setHorizontalBehavior(3);
    home->addSublayer(hiddenLayer);

    auto button = normal->createComponentInstance();
    button->setName(std::string("Button"));
    button->setPosition({187.5, 600});
    home->addSublayer(button);

    auto slider = makeLayer("Slider", {100, 500}, {20, 20});
    auto knob = makeLayer("Knob", {100, 550}, {20, 20});
    home->addSublayer(slider);
    home->addSublayer(knob);

    auto detailCard = makeLayer("Card", {187.5, 200}, {375, 400});
    auto detailTitle = FMLayer::textLayer();
    detailTitle->setName(std::string("Title"));
    detail->addSublayer(detailCard);
    detail->addSublayer(detailTitle);
    detail->addSublayer(pressed->createComponentInstance());

    r.root->addScreen(home);
    r.root->addScreen(detail);
    r.root->addScreen(mediaScreen);

    // Drivers on Home: a number, a colour and an opacity output.
    auto position = std::make_shared<FMLink>();
    position->initWithInputLayer(slider, PropertyId::CenterX, knob, PropertyId::CenterY);
    position->addKeyframe(std::make_shared<FMKeyframe>(300, 100));
    position->addKeyframe(std::make_shared<FMKeyframe>(200, 900.25));
    home->insertObjectInLinksAtIndex(position, 0);
    auto colour = std::make_shared<FMLink>();
    colour->initWithInputLayer(slider, PropertyId::CenterX, knob, PropertyId::FillColor);
    colour->addKeyframe(std::make_shared<FMKeyframe>(300, packedValueFromFMColor(makeFMColor(0, 0, 255, 255))));
    home->insertObjectInLinksAtIndex(colour, 1);
    auto fade = std::make_shared<FMLink>();
    fade->initWithInputLayer(card, PropertyId::ScrollY, header, PropertyId::Opacity);
    fade->addKeyframe(std::make_shared<FMKeyframe>(200, 0));
    home->insertObjectInLinksAtIndex(fade, 2);

    // Media.
    if (media.image) {
        auto l = FMLayer::layerWithImage(media.image);
        mediaScreen->addSublayer(l);
    }
    if (media.video) {
        auto l = FMLayer::layerWithImage(media.video);
        l->setPlayOnce(true);
        l->setMediaPaused(true);
        l->setMediaVolume(0.5f);
        l->setMediaTime(0.25);
        mediaScreen->addSublayer(l);
    }
    if (media.audio) {
        auto l = FMLayer::layerWithImage(media.audio);
        l->setMediaVolume(0.25f);
        mediaScreen->addSublayer(l);
    }

    // Events of every type (2 and 5 have no name but are kept), and messages into the component.
    for (int64_t type = 0; type <= 14; ++type) {
        FMLayerPtr source = type % 2 ? FMLayerPtr(card) : FMLayerPtr(badge);
        if (type == 7) source = home;
        auto trigger = type == 14 ? std::optional<std::string>("ready") : std::nullopt;
        appendTransition(r.root, makeEvent(type, source, type % 3 ? FMLayerPtr(detail) : FMLayerPtr(home), trigger));
    }
    appendTransition(r.root, makeEvent(0, slider, button, std::nullopt, std::string("press")));
    appendTransition(r.root, makeEvent(14, button, detail, std::string("pressed")));
    appendTransition(r.root, makeEvent(11, detailCard, mediaScreen));

    r.root->addComponent(r.outer);
    r.root->addComponent(r.inner);
    r.root->setPrefersMouseCursor(true);
    return r;
}

// A prototype of `screens` screens and about `layers` layers in all: nested groups, text layers, instances of a
// small component, one driver and one event a screen.
inline FMPrototypePtr makeLargePrototype(int screens, int layers) {
    auto root = std::make_shared<FMPrototype>();
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{80, 40});
    state->addSublayer(makeLayer("Inside", {40, 20}, {60, 20}));
    component->addScreen(state);
    root->addComponent(component);

    int perScreen = layers / screens;
    for (int s = 0; s < screens; ++s) {
        auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s + 1), CGSize{375, 667});
        screen->setPosition({s * 500.0, 0});
        root->addScreen(screen);
        FMLayerPtr group;
        FMLayerPtr first, last;
        for (int i = 0; i < perScreen; ++i) {
            FMLayerPtr layer;
            if (i % 10 == 9) {
                layer = state->createComponentInstance();
                layer->setName("Instance " + std::to_string(i));
            } else if (i % 7 == 3) {
                layer = FMLayer::textLayer();
                layer->setName("Text " + std::to_string(i));
                layer->setText("Line " + std::to_string(i));
            } else {
                layer = makeLayer("Layer " + std::to_string(i), {double(i % 300), double(i % 600)}, {30, 20});
                layer->setBackgroundColor(makeFMColor(i % 256, (i * 7) % 256, (i * 13) % 256, 255));
                if (i % 5 == 0) layer->setAnimationInfo(makeInfo(AnimationType::EaseOut, 0, 0.4), PropertyId::CenterY);
            }
            if (i % 20 == 0 || !group) {
                screen->addSublayer(layer);
                if (layer->canHostSubLayers() && !layer->isComponentInstance()) group = layer;
            } else {
                group->addSublayer(layer);
            }
            if (!first) first = layer;
            last = layer;
        }
        auto link = std::make_shared<FMLink>();
        link->initWithInputLayer(first, PropertyId::CenterX, last, PropertyId::Opacity);
        link->addKeyframe(std::make_shared<FMKeyframe>(1000, 0.5));
        screen->insertObjectInLinksAtIndex(link, 0);
        if (s > 0) appendTransition(root, makeEvent(0, first, root->screens()[s - 1]));
    }
    return root;
}

// ---- Deep nesting ----------------------------------------------------------------------------------------------

// A prototype whose first screen holds a chain of layers, each inside the one before, `depth` deep in all (the
// screen is the first level); with `component`, the lower half of the chain is the screen of a component that an
// instance at the end of the upper half shows. Layers alternate between masking and not. A tap on the deepest layer
// of the chain ("Deep"; through a component, on the instance) leads to a second screen, which holds a layer of the
// same name.
inline FMPrototypePtr makeDeepPrototype(size_t depth, bool component) {
    auto prototype = std::make_shared<FMPrototype>();
    auto chain = [](const FMLayerPtr& top, size_t levels) {
        FMLayerPtr at = top;
        for (size_t level = 1; level < levels; ++level) {
            auto layer = makeLayer(level + 1 == levels ? "Deep" : "Level " + std::to_string(level), CGPoint{50, 50},
                                   CGSize{100, 100});
            layer->setBackgroundColor(level % 2 ? 0xFF3366CCu : 0xFFCC6633u);
            layer->setMasksToBounds(level % 2 == 0);
            at->addSublayer(layer);
            at = layer;
        }
        return at;
    };
    auto screen = std::make_shared<FMScreen>("Screen", CGSize{320, 480});
    screen->setBackgroundColor(0xFFFFFFFFu);
    prototype->addScreen(screen);
    FMLayerPtr tapped;
    if (component) {
        auto inner = std::make_shared<FMPrototype>();
        auto innerScreen = std::make_shared<FMScreen>("Component", CGSize{100, 100});
        inner->addScreen(innerScreen);
        prototype->addComponent(inner);
        const size_t lower = depth / 2;  // the component's screen and its chain
        chain(innerScreen, lower);
        auto instance = innerScreen->createComponentInstance();
        instance->setPosition({50, 50});
        // The instance is one level deeper than the end of the upper chain.
        chain(screen, depth - lower - 1)->addSublayer(instance);
        tapped = instance;
    } else {
        tapped = chain(screen, depth);
    }
    auto next = std::make_shared<FMScreen>("Next", CGSize{320, 480});
    next->setBackgroundColor(0xFF202020u);
    next->addSublayer(makeLayer("Deep", CGPoint{200, 300}, CGSize{100, 100}));
    prototype->addScreen(next);
    appendTransition(prototype, makeEvent(0, tapped, next));
    return prototype;
}

}  // namespace fm::testing
