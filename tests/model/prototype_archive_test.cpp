// Prototype archives: the whole-prototype round trip (checked field by field and by python3's plistlib as the
// peer), the component set written at save, archives in older key forms built with plistlib, archives of a
// newer format, transitions that leave the prototype, and documents whose components contain themselves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/FMEvent.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/net/URL.h"
#include "support/prototype_compare.h"
#include "support/prototype_fixtures.h"
#include "support/prototype_media.h"
#include "support/prototype_python.h"
#include "support/thread_stack.h"

namespace fm {
namespace {

using testing::archivePrototype;
using testing::unarchivePrototype;

// Writes the bytes into the directory the Python helpers read from and returns the path. A failed
// write is recorded as a nonfatal failure, but the path is still returned, so the script run that
// follows reports its own error.
std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = testing::prototypePythonDir() + "/" + name;
    EXPECT_TRUE(testing::writeFileBytes(path, bytes));
    return path;
}

// ---- Round trip --------------------------------------------------------------------------------------------------

TEST(PrototypeArchive, RichPrototypeRoundTripsFieldByField) {
    // Media assets for the rich prototype. The assertion on the next line requires all three, so
    // the count check below always adds one per asset.
    auto media = testing::makeFixtureMedia();
    ASSERT_TRUE(media.image && media.video && media.audio);
    EXPECT_EQ(media.image->type(), FMImageTypeImage);
    EXPECT_EQ(media.video->type(), FMImageTypeVideo);
    EXPECT_EQ(media.audio->type(), FMImageTypeAudio);
    // The rich prototype has a root with screens plus two components. One component is used only
    // inside the other.
    auto rich = testing::makeRichPrototype(media);
    auto bytes = archivePrototype(rich.root);
    ASSERT_FALSE(bytes.empty());

    Error error;
    // On failure the reader returns null and fills `error`, whose message is streamed into the
    // assertion output.
    auto read = unarchivePrototype(bytes, &error);
    ASSERT_TRUE(read) << error.message();
    // Equality is checked from each side in turn, so a difference that only one direction would
    // notice still fails the test.
    EXPECT_TRUE(rich.root->isEqualToPrototype(read));
    EXPECT_TRUE(read->isEqualToPrototype(rich.root));
    // Every layer, screen and prototype of the three levels was paired (28 without media, one more per asset).
    size_t paired = testing::PrototypeComparison().run(*rich.root, *read);
    // With all three assets present, as asserted above, this expects 28 + 1 + 1 + 1 = 31 paired
    // objects.
    EXPECT_EQ(paired, 28u + (media.image ? 1 : 0) + (media.video ? 1 : 0) + (media.audio ? 1 : 0));

    // What was read archives to the same bytes again.
    EXPECT_EQ(archivePrototype(read), bytes);
}

// Reads an archive with plistlib and summarises what a reader of the format finds under each key.
constexpr const char* kSummaryScript = R"PY(
import json, sys
from fmka import Reader, NULL
r = Reader(sys.argv[1])
top = r.top()

def name(ref):
    if ref == NULL:
        return None
    return r.string(r.o(ref), 'name')

def layer(d):
    out = {'class': r.classname(d), 'name': r.string(d, 'name')}
    if 'prototypeLayer' in d:
        target = r.o(d['prototypeLayer'])
        out['component'] = [r.classname(target), r.string(target, 'name')]
        out['instanceKeys'] = sorted(k for k in d if k in ('subPictures', 'text', 'image', 'size.width'))
    if 'subPictures' in d:
        out['children'] = [layer(x) for x in r.array(d['subPictures'])]
    if 'text' in d:
        out['text'] = r.o(d['text'])
    if 'image' in d and d['image'] != NULL:
        image = r.o(d['image'])
        def length(key):
            if key not in image or image[key] == NULL:
                return None
            return len(r.o(image[key]))
        jpeg = r.o(image['jpegData']) if 'jpegData' in image and image['jpegData'] != NULL else None
        out['image'] = {'class': r.classname(image), 'videoData': length('videoData'),
                        'png': jpeg is not None and jpeg[:8] == b'\x89PNG\r\n\x1a\n'}
    return out

def screen(d, owner):
    out = layer(d)
    out['ownerIsPrototype'] = d['owner'] == owner
    out['links'] = [{'inputLayer': name(l['inputLayer']), 'outputLayer': name(l['outputLayer']),
                     'inputProperty': l['inputProperty'], 'outputProperty': l['outputProperty'],
                     'keyframes': [[k['input'], k['output']] for k in r.array(l['keyframes'])],
                     'class': r.classname(l)}
                    for l in r.array(d['links'])]
    return out

def event(d):
    return {'class': r.classname(d), 'type': d['type'], 'action': name(d['action']),
            'dependent': name(d['dependent']), 'signal_to_parent': r.string(d, 'signal_to_parent'),
            'source_signal': r.string(d, 'source_signal')}

def prototype(ref):
    d = r.o(ref)
    out = {'class': r.classname(d), 'version': d['version'], 'prefersMouseCursor': d['prefersMouseCursor'],
           'hasSymbols': 'symbols' in d}
    out['screens'] = [screen(s, ref) for s in r.array(d['screens'])] if 'screens' in d else []
    out['transitions'] = [event(e) for e in r.array(d['transitions'])] if 'transitions' in d else []
    if 'symbols' in d:
        out['symbols'] = [prototype(s) for s in r.o(d['symbols'])['NS.objects']]
    return out

print(json.dumps({'archiver': r.plist['$archiver'], 'formatVersion': top['fablemarkDocumentFormatVersion'],
                  'root': prototype(top['root'])}, sort_keys=True))
)PY";

// The same summary made from the model.
nlohmann::json nameOf(const FMLayerPtr& layer) {
    // Gives JSON null both for a missing layer and for a layer with no name. This matches the
    // script's name(), which returns None for a NULL reference.
    return layer && layer->name() ? nlohmann::json(*layer->name()) : nlohmann::json(nullptr);
}
// A missing string becomes JSON null, which is what the script writes for an absent optional key.
nlohmann::json optional(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// Builds, from the model, what the script's layer() should report for one layer. Only the keys the
// script would find in the archive are produced.
nlohmann::json expectedLayer(const FMLayer& l) {
    nlohmann::json out = {{"class", l.className()}, {"name", optional(l.name())}};
    // A component instance stops here with an empty instanceKeys list. This expects that none of
    // subPictures, text, image or size.width is archived on an instance, only its reference to the
    // component screen.
    if (auto cs = l.componentScreen()) {
        out["component"] = {"FMScreen", *cs->name()};
        out["instanceKeys"] = nlohmann::json::array();
        return out;
    }
    // The children key is added only when there are sublayers, because the script adds it only
    // when subPictures is present. The archive must therefore omit subPictures for a layer without
    // sublayers.
    if (l.countOfSublayers()) {
        out["children"] = nlohmann::json::array();
        for (const auto& c : l.sublayers()) out["children"].push_back(expectedLayer(*c));
    }
    if (l.text()) out["text"] = *l.text();
    // videoData is the byte length of the media file for video or audio and null otherwise. png is
    // expected for every image whose type is not 3. This is compared with the script's check of
    // the leading bytes of jpegData.
    if (l.image()) {
        nlohmann::json video = nullptr;
        if (l.image()->isVideoOrAudio())
            video = testing::readFileBytes(URL::filePathOf(l.image()->temporaryFileURL())).size();
        out["image"] = {{"class", "FMImage"}, {"videoData", video}, {"png", l.image()->type() != 3}};
    }
    return out;
}

// The expected summary of a prototype. The format version is fixed at 15. hasSymbols and the
// symbols list belong only to the outermost prototype, so components are expected to be written
// without a symbols key. Components follow masterComponents order.
nlohmann::json expectedPrototype(const FMPrototype& p, bool outermost) {
    nlohmann::json out = {{"class", "FMPrototype"},
                          {"version", 15},
                          {"prefersMouseCursor", p.prefersMouseCursor()},
                          {"hasSymbols", outermost}};
    out["screens"] = nlohmann::json::array();
    for (const auto& s : p.screens()) {
        nlohmann::json screen = expectedLayer(*s);
        screen["class"] = "FMScreen";
        // The script compares each screen's owner reference with the prototype it was reached
        // from. Every screen is expected to point back to its own prototype.
        screen["ownerIsPrototype"] = true;
        screen["links"] = nlohmann::json::array();
        for (const auto& link : s->links()) {
            nlohmann::json keyframes = nlohmann::json::array();
            for (const auto& k : link->keyframes()) keyframes.push_back({k->input(), k->output()});
            // Linked layers are compared by name only, so two layers sharing a name would not be
            // told apart here.
            screen["links"].push_back({{"class", "FMLink"},
                                       {"inputLayer", nameOf(link->inputLayer())},
                                       {"outputLayer", nameOf(link->outputLayer())},
                                       {"inputProperty", link->inputProperty()},
                                       {"outputProperty", link->outputProperty()},
                                       {"keyframes", keyframes}});
        }
        out["screens"].push_back(screen);
    }
    out["transitions"] = nlohmann::json::array();
    // This pins the key mapping of events. action is the destination, dependent is the source,
    // signal_to_parent is the sent message and source_signal is the trigger message.
    for (const auto& e : p.transitions())
        out["transitions"].push_back({{"class", "FMEvent"},
                                      {"type", e->type()},
                                      {"action", nameOf(e->destination())},
                                      {"dependent", nameOf(e->source())},
                                      {"signal_to_parent", optional(e->sentMessage())},
                                      {"source_signal", optional(e->triggerMessage())}});
    if (outermost) {
        out["symbols"] = nlohmann::json::array();
        for (const auto& c : p.masterComponents()) out["symbols"].push_back(expectedPrototype(*c, false));
    }
    return out;
}

TEST(PrototypeArchive, PlistlibFindsTheKeysAndValues) {
    auto media = testing::makeFixtureMedia();
    auto rich = testing::makeRichPrototype(media);
    std::string path = writeTemp("rich.fmd", archivePrototype(rich.root));
    std::string out;
    // A nonzero exit status fails the test and shows the script's printed output.
    ASSERT_EQ(testing::runPrototypePython(kSummaryScript, {path}, &out), 0) << out;
    nlohmann::json found = nlohmann::json::parse(out);
    nlohmann::json expected = {{"archiver", "NSKeyedArchiver"},
                               {"formatVersion", 15},
                               {"root", expectedPrototype(*rich.root, true)}};
    // One comparison covers every key. Both dumps are printed so a mismatch can be located by eye.
    EXPECT_EQ(found, expected) << "found:    " << found.dump() << "\nexpected: " << expected.dump();
    // The components, the inner one used only inside the outer one, are both written, outer first.
    ASSERT_EQ(found["root"]["symbols"].size(), 2u);
    // Outer component first, named by its first screen "Normal". The inner one, "Off", follows.
    EXPECT_EQ(found["root"]["symbols"][0]["screens"][0]["name"], "Normal");
    EXPECT_EQ(found["root"]["symbols"][1]["screens"][0]["name"], "Off");
}

// Checks that 2400 levels of layers survive a save and a reopen. It also checks that a deeper tree
// is refused at save time rather than written.
TEST(PrototypeArchive, DeeplyNestedLayersSaveAndReopen) {
    // A screen whose layers sit `depth` deep, one inside another.
    auto nested = [](size_t depth) {
        auto prototype = std::make_shared<FMPrototype>();
        // Each level adds one layer as the only sublayer of the one before. The screen is the top
        // of the chain.
        auto screen = std::make_shared<FMScreen>("Deep", CGSize{320, 480});
        FMLayerPtr parent = screen;
        for (size_t i = 0; i < depth; ++i) {
            auto layer = testing::makeLayer("Layer " + std::to_string(i));
            parent->addSublayer(layer);
            parent = layer;
        }
        prototype->addScreen(screen);
        return prototype;
    };
    // Follows the first sublayer down until a layer has none. The count excludes the starting
    // layer, so a chain of 2400 layers under a screen gives 2400.
    auto depthOf = [](FMLayerPtr layer) {
        size_t depth = 0;
        for (; !layer->sublayers().empty(); layer = layer->sublayers().front()) ++depth;
        return depth;
    };

    // On a stack like the program's threads have.
    size_t depthRead = 0;
    // These are captured by reference and filled inside the thread, then checked after it has
    // finished.
    Error error;
    std::optional<Error> deeperError;
    // Runs on a thread with the program's stack size, so recursive encoding and decoding face real
    // stack limits. The assertion checks that the thread ran.
    ASSERT_TRUE(testing::runOnThreadWithStack(testing::kProgramStackSize, [&] {
        auto bytes = archivePrototype(nested(2400));
        if (auto read = unarchivePrototype(bytes, &error)) depthRead = depthOf(read->screens().front());
        // Deeper than an archive holds: the save fails with a clear error instead of writing what cannot be read.
        KeyedArchiver archiver;
        // 2600 layers trip the 5000-level limit while 2400 do not. Each layer of nesting therefore
        // counts for more than one archive level.
        archiver.encodeObject(Value(nested(2600)), "root");
        // An empty result is how the archiver signals failure. The reason is then read from
        // error().
        if (archiver.finishEncoding().empty()) deeperError = archiver.error();
    }));
    EXPECT_EQ(depthRead, 2400u) << error.message();
    ASSERT_TRUE(deeperError);
    EXPECT_EQ(deeperError->description, "The document could not be written.");
    EXPECT_EQ(deeperError->failureReason, "Its objects are nested more than 5000 levels deep.");
}

// ---- The component set at save -----------------------------------------------------------------------------------

TEST(PrototypeArchive, SavingKeepsOnlyUsedComponents) {
    // makeRichPrototype already has two components, so adding the unused spare gives the three
    // counted below.
    auto rich = testing::makeRichPrototype();
    auto spare = std::make_shared<FMPrototype>();
    spare->addScreen(std::make_shared<FMScreen>("Spare", CGSize{10, 10}));
    rich.root->addComponent(spare);
    EXPECT_EQ(rich.root->masterComponents().size(), 3u);

    // Archiving rewrites masterComponents to the components in use, in the order shown.
    // all_symbols_ever_used still lists the spare afterwards.
    archivePrototype(rich.root);
    EXPECT_EQ(rich.root->masterComponents(), (std::vector<FMPrototypePtr>{rich.outer, rich.inner}));
    auto kept = rich.root->all_symbols_ever_used();
    EXPECT_NE(std::find(kept.begin(), kept.end(), spare), kept.end());

    // Deleting the only instances of the outer component drops both components at the next save.
    auto home = rich.root->screens()[0];
    auto detail = rich.root->screens()[1];
    for (const auto& screen : {home, detail})
        for (const auto& layer : screen->sublayers())
            if (layer->isComponentInstance()) layer->removeFromSuperPicture();
    // The inner component is used only inside the outer one, so dropping the outer drops both. The
    // history list keeps all three.
    auto read = unarchivePrototype(archivePrototype(rich.root));
    EXPECT_TRUE(rich.root->masterComponents().empty());
    EXPECT_EQ(rich.root->all_symbols_ever_used().size(), 3u);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->masterComponents().empty());
}

// ---- Older and newer archives ------------------------------------------------------------------------------------

// Archives written by hand with plistlib: the older key forms, a newer format, transitions that leave the
// prototype, components that contain themselves.
constexpr const char* kFixturesScript = R"PY(
import sys
from fmka import Builder, NULL
out = sys.argv[1]

# 1. Older key forms: no "version", "prefersMouseCursor" or "links" on the second screen; an empty "symbols";
#    links without property ids or keyframes; events without "type" or messages; an animation info with the older integer "curve"; a screen stored with behaviours and a centred anchor.
b = Builder()
root = b.reserve()
home = b.reserve()
other = b.reserve()
info = b.obj(['FMAnimationInfo', 'NSObject'], {'curve': 1, 'duration': 0.456, 'delay': 0.1})
slider_fields = b.layer_fields('Slider', x=100)
slider_fields['animationInfo'] = b.dictionary([b.value(5)], [info])
slider = b.obj(['FMLayer', 'NSObject'], slider_fields)
knob_fields = b.layer_fields('Knob', x=50, y=60)
knob_fields['optionalsMask'] = (1 << 1) | (1 << 6)   # Center Y and Opacity frozen
knob = b.obj(['FMLayer', 'NSObject'], knob_fields)
kf = lambda i, o: b.obj(['FMKeyframe', 'NSObject'], {'input': float(i), 'output': float(o)})
link1 = b.obj(['FMLink', 'NSObject'], {'inputLayer': slider, 'outputLayer': knob,
                                      'keyframes': b.array([kf(200, 20), kf(0, 10), kf(100, 15)])})
link2 = b.obj(['FMLink', 'NSObject'], {'inputLayer': slider, 'outputLayer': knob,
                                      'inputProperty': 1, 'outputProperty': 2})
b.screen('Home', uid=home, links=[link1, link2], children=[slider, knob],
         extra={'horizontalBehavior': 2, 'verticalBehavior': 3})
b.screen('Other', uid=other)
orphan = b.layer('Orphan')
foreign = b.screen('Foreign')
ev = lambda f: b.obj(['FMEvent', 'NSObject'], f)
e1 = ev({'dependent': slider, 'action': other, 'signal_to_parent': b.value('go')})
e2 = ev({'type': 3, 'dependent': orphan, 'action': other})
e3 = ev({'type': 0, 'dependent': knob, 'action': foreign})
e4 = ev({'type': 14, 'dependent': home, 'signal_to_parent': b.value('up')})
e5 = ev({'type': 12, 'dependent': knob, 'action': NULL})
b.prototype([home, other], uid=root, transitions=[e1, e2, e3, e4, e5], symbols=[], version=None)
b.write(out + '/legacy.fmd', root)

# 2. Format versions of the prototype: 16 refused; a component of version 16 is left out.
for version in (15, 16):
    b = Builder()
    root = b.prototype([b.screen('S')], version=version)
    b.write(out + '/version%d.fmd' % version, root)
b = Builder()
root = b.reserve()
screen = b.screen('S')
newer = b.prototype([b.screen('Newer')], version=16)
b.prototype([screen], uid=root, symbols=[newer])
b.write(out + '/newer-component.fmd', root)

# 3. A component screen that belongs to no prototype and holds an instance of itself.
b = Builder()
root = b.reserve()
lone = b.reserve()
b.screen('Lone', uid=lone, children=[b.instance('Again', lone)])
home = b.screen('Home', children=[b.instance('Use', lone)])
b.prototype([home], uid=root)
b.write(out + '/cycle-lone.fmd', root)

# 4. A component whose state holds an instance of the component's other state.
b = Builder()
root = b.reserve()
comp = b.reserve()
a = b.reserve()
bb = b.reserve()
b.screen('A', uid=a, owner=comp, children=[b.instance('ToB', bb)])
b.screen('B', uid=bb, owner=comp)
b.prototype([a, bb], uid=comp)
b.prototype([b.screen('Home', children=[b.instance('Use', a)])], uid=root, symbols=[comp])
b.write(out + '/states.fmd', root)

# 5. A message of the wrong kind (a number where a string belongs).
b = Builder()
root = b.reserve()
home = b.screen('Home')
e = b.obj(['FMEvent', 'NSObject'], {'type': 14, 'dependent': home, 'source_signal': b.value(5)})
b.prototype([home], uid=root, transitions=[e])
b.write(out + '/wrong-kind.fmd', root)
)PY";

// Each test reads archives written by the fixtures script, loading them by file name from the
// Python directory.
class ArchiveFixtures : public ::testing::Test {
protected:
    // Runs once before any test in the suite and writes every fixture file in one go. A script
    // failure fails the setup with its output.
    static void SetUpTestSuite() {
        std::string out;
        ASSERT_EQ(testing::runPrototypePython(kFixturesScript, {testing::prototypePythonDir()}, &out), 0) << out;
    }
    // A read error goes to `error` when one is passed. Otherwise only the null result shows the
    // failure.
    static FMPrototypePtr read(const std::string& name, Error* error = nullptr) {
        return unarchivePrototype(testing::readFileBytes(testing::prototypePythonDir() + "/" + name), error);
    }
};

TEST_F(ArchiveFixtures, OlderKeyFormsDecode) {
    Error error;
    auto p = read("legacy.fmd", &error);
    ASSERT_TRUE(p) << error.message();
    // An archive with no prefersMouseCursor key reads as false.
    EXPECT_FALSE(p->prefersMouseCursor());
    EXPECT_TRUE(p->masterComponents().empty());  // an empty "symbols" is not used
    ASSERT_EQ(p->countOfScreens(), 2u);
    auto home = p->screens()[0], other = p->screens()[1];
    // A screen read from the archive points back to the prototype that holds it.
    EXPECT_EQ(home->prototype(), p);
    // The stored anchor and behaviours are not kept on a screen. They read as the zero point and
    // behaviour 0.
    EXPECT_EQ(home->anchorPoint(), (CGPoint{0, 0}));
    EXPECT_EQ(home->horizontalBehavior(), 0);
    EXPECT_EQ(home->verticalBehavior(), 0);
    // A screen stored without links reads with an empty list.
    EXPECT_TRUE(other->links().empty());

    ASSERT_EQ(home->countOfLinks(), 2u);
    auto slider = home->sublayers()[0], knob = home->sublayers()[1];
    auto link1 = home->links()[0], link2 = home->links()[1];
    // Links stored without property ids read both ids as 0.
    EXPECT_EQ(link1->inputProperty(), 0);
    EXPECT_EQ(link1->outputProperty(), 0);
    EXPECT_EQ(link1->inputLayer(), slider);
    EXPECT_EQ(link1->outputLayer(), knob);
    EXPECT_EQ(link1->screen(), home);
    ASSERT_EQ(link1->countOfKeyframes(), 3u);
    // Keyframes stored with inputs 200, 0 and 100 come back sorted by input as 0, 100, 200.
    EXPECT_EQ(link1->keyframes()[0]->input(), 0);
    EXPECT_EQ(link1->keyframes()[2]->input(), 200);
    // Each keyframe points back to the link that holds it.
    EXPECT_EQ(link1->keyframes()[1]->link(), link1);
    EXPECT_EQ(link2->outputProperty(), 2);
    EXPECT_EQ(link2->countOfKeyframes(), 0u);
    // The driven property (Center Y) is unfrozen; Opacity stays frozen.
    EXPECT_FALSE(knob->isPropertyFrozen(PropertyId::CenterY));
    EXPECT_TRUE(knob->isPropertyFrozen(PropertyId::Opacity));

    // The older animation curve form.
    auto info = slider->animationInfo().at(PropertyId::Width);
    ASSERT_TRUE(info->curve());
    // The integer curve of the older form is turned into a curve object of the matching type.
    EXPECT_EQ(info->curve()->type(), AnimationType::EaseIn);
    // The stored 0.456 is expected to come back as 0.46.
    EXPECT_DOUBLE_EQ(info->duration(), 0.46);
    EXPECT_DOUBLE_EQ(info->delay(), 0.1);
    // No spring constant was stored, so the class default applies.
    EXPECT_DOUBLE_EQ(info->springConstant(), FMAnimationInfo::kDefaultSpringConstant);

    // Events: a missing type reads 0; the ones whose source or destination is on no screen are dropped.
    struct Row {
        int64_t type;
        FMLayerPtr source, destination;
        std::optional<std::string> trigger, sent;
    };
    // Of the five stored events, the one with the orphan source and the one leading to the foreign
    // screen are dropped. The remaining three keep their stored order. An event with no action
    // key, and one with a NULL action, both read with no destination.
    const Row rows[] = {
        {0, slider, other, std::nullopt, std::string("go")},
        {14, home, nullptr, std::nullopt, std::string("up")},
        {12, knob, nullptr, std::nullopt, std::nullopt},
    };
    ASSERT_EQ(p->countOfTransitions(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        auto e = p->transitions()[i];
        EXPECT_EQ(e->type(), rows[i].type);
        EXPECT_EQ(e->source(), rows[i].source);
        EXPECT_EQ(e->destination(), rows[i].destination);
        EXPECT_EQ(e->triggerMessage(), rows[i].trigger);
        EXPECT_EQ(e->sentMessage(), rows[i].sent);
        // Each kept event points back to its prototype.
        EXPECT_EQ(e->prototype(), p);
    }
}

TEST_F(ArchiveFixtures, AValueOfTheWrongKindIsAReadError) {
    Error error;
    EXPECT_FALSE(read("wrong-kind.fmd", &error));
    EXPECT_EQ(error.domain, "com.tarnwick.fablemark.error");
    // A number stored where a string belongs is a read error, not a silently empty message.
    EXPECT_EQ(error.code, KeyedUnarchiver::kDamagedValueError);
}

TEST_F(ArchiveFixtures, FormatVersions) {
    // The current format version reads.
    EXPECT_TRUE(read("version15.fmd"));
    Error error;
    EXPECT_FALSE(read("version16.fmd", &error));  // refused, without a crash
    // Only the component of version 16 is left out. The rest of the document still opens.
    auto p = read("newer-component.fmd");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->masterComponents().empty());
}

// An instance of a component inside one of that component's own states contains the component again as soon as
// it shows that state.
TEST_F(ArchiveFixtures, AStateHoldingItsOwnComponentIsRefused) {
    Error error;
    // Home uses only state A, but A holds an instance of B, and B is a state of the same
    // component. The file is refused.
    EXPECT_FALSE(read("states.fmd", &error));
    EXPECT_EQ(error.failureReason, "File has a component that contains itself");
}

// ---- Components that contain themselves --------------------------------------------------------------------------

struct Graph {
    // A root with one Home screen and `count` components. Use edges are added later through use().
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    std::vector<FMPrototypePtr> components;
    FMScreenPtr home = std::make_shared<FMScreen>("Home", CGSize{100, 100});
    // Component i gets one screen named "C" followed by i, and is added to the root's components
    // in index order.
    Graph(int count) {
        root->addScreen(home);
        for (int i = 0; i < count; ++i) {
            auto c = std::make_shared<FMPrototype>();
            c->addScreen(std::make_shared<FMScreen>("C" + std::to_string(i), CGSize{10, 10}));
            components.push_back(c);
            root->addComponent(c);
        }
    }
    // Returns the first screen of component i. i must be below the count given to the constructor.
    FMScreenPtr state(int i) { return components[size_t(i)]->screens()[0]; }
    // Puts an instance of component `to` (-1: the root's Home) into component `from` (-1: the root), on a screen
    // of its own. The screen joins with setScreens, which takes a list as it is: editing refuses to make a
    // component contain itself, and these graphs are for the reader to refuse.
    void use(int from, int to) {
        // The instance sits on a fresh screen, so it never disturbs a component's existing state
        // screens.
        auto holder = std::make_shared<FMScreen>("Uses", CGSize{10, 10});
        holder->addSublayer((to < 0 ? home : state(to))->createComponentInstance());
        FMPrototypePtr owner = from < 0 ? root : components[size_t(from)];
        auto screens = owner->screens();
        screens.push_back(holder);
        owner->setScreens(screens);
    }
};

// Each row builds a graph of use edges, saves it, and checks whether reading refuses it. A refusal
// must come with the fixed error fields.
TEST(PrototypeArchive, ComponentCyclesAreRefusedWithAReadError) {
    struct Row {
        const char* what;
        int components;
        std::vector<std::pair<int, int>> uses;
        bool refused;
    };
    std::vector<std::pair<int, int>> chain;
    // Builds the edges (-1, 0), (0, 1) up to (58, 59). The root uses component 0 and each
    // component uses the next, 60 deep with no cycle.
    for (int i = 0; i < 60; ++i) chain.emplace_back(i - 1, i);
    // Every row except the lone-screen one starts with the root using component 0. This keeps the
    // components in use, so the save writes them.
    const Row rows[] = {
        {"a component holding itself", 1, {{-1, 0}, {0, 0}}, true},
        {"two components holding each other", 2, {{-1, 0}, {0, 1}, {1, 0}}, true},
        {"a cycle of three", 3, {{-1, 0}, {0, 1}, {1, 2}, {2, 0}}, true},
        {"a screen holding an instance of itself", 0, {{-1, -1}}, true},
        {"a diamond is no cycle", 3, {{-1, 0}, {-1, 1}, {0, 2}, {1, 2}}, false},
        {"a long chain is no cycle", 60, chain, false},
    };
    // A fresh graph per row, so edges from one row never reach the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Graph g(row.components);
        for (auto [from, to] : row.uses) g.use(from, to);
        // Saving succeeds even for cyclic graphs. Only the reader refuses them.
        auto bytes = archivePrototype(g.root);
        ASSERT_FALSE(bytes.empty());
        Error error;
        auto read = unarchivePrototype(bytes, &error);
        // A refused read returns null. An accepted one returns a prototype.
        EXPECT_EQ(read == nullptr, row.refused);
        if (row.refused) {
            EXPECT_EQ(error.domain, "com.tarnwick.fablemark.error");
            EXPECT_EQ(error.code, -1);
            EXPECT_EQ(error.failureReason, "File has a component that contains itself");
            EXPECT_EQ(error.recoverySuggestion, "The file is corrupt.");
        }
    }
}

// Nothing in these graphs owns itself: a prototype is never its own component (even when its screen holds an
// instance of itself and it is saved), and a screen driving its own fill colour does not keep itself alive.
TEST(PrototypeArchive, SelfReferencesDoNotKeepObjectsAlive) {
    // Weak pointers outlive the scope below. They show whether anything still owns the root and
    // the Home screen.
    std::weak_ptr<FMPrototype> root;
    std::weak_ptr<FMScreen> screen;
    {
        Graph g(0);
        // Gives the root a second screen holding an instance of its own Home. This is why two
        // screens are expected.
        g.use(-1, -1);
        ASSERT_EQ(g.root->countOfScreens(), 2u);
        auto slider = testing::makeLayer("Slider");
        g.home->addSublayer(slider);
        auto link = std::make_shared<FMLink>();
        // The link's output is the screen that also holds the link in its own links list.
        link->initWithInputLayer(slider, PropertyId::CenterX, g.home, PropertyId::FillColor);
        g.home->insertObjectInLinksAtIndex(link, 0);
        EXPECT_EQ(link->outputLayer(), g.home);
        // Saving prunes components, and the root is not taken in as its own component.
        archivePrototype(g.root);
        EXPECT_TRUE(g.root->masterComponents().empty());
        root = g.root;
        screen = g.home;
    }
    // Both have expired once the graph goes out of scope. No strong reference loop keeps them
    // alive.
    EXPECT_TRUE(root.expired());
    EXPECT_TRUE(screen.expired());
}

TEST_F(ArchiveFixtures, ALoneScreenHoldingItselfIsRefused) {
    Error error;
    // The screen belongs to no prototype and holds an instance of itself. It is refused with the
    // same reason as the other cycles.
    EXPECT_FALSE(read("cycle-lone.fmd", &error));
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.failureReason, "File has a component that contains itself");
}

// ---- Other reading rules ----------------------------------------------------------------------------------------

TEST(PrototypeArchive, EventLayersAreConditionalReferences) {
    // An event archived on its own: its layers are written nowhere else, so they read as none.
    auto source = testing::makeLayer("Source");
    // Neither layer is archived anywhere but in the event, so the conditional references in the
    // event are written as absent.
    auto destination = std::make_shared<FMScreen>("D", CGSize{1, 1});
    auto event = testing::makeEvent(9, source, destination, std::string("t"), std::string("s"));
    // The model classes are registered before the archiver is given a model object, because this
    // test drives KeyedArchiver directly.
    registerModelArchiveClasses();
    KeyedArchiver archiver;
    archiver.encodeObject(Value(event), "root");
    auto bytes = archiver.finishEncoding();
    auto reader = KeyedUnarchiver::fromData(bytes);
    ASSERT_TRUE(reader);
    // Decoding is limited to the model's allowed classes. objectAs gives null if the root is not
    // an event.
    auto read = (*reader)->decodeObjectOfClasses("root", modelArchiveAllowedClasses()).objectAs<FMEvent>();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type(), 9);
    // Both layers read as null, while the event's type and messages survive.
    EXPECT_EQ(read->source(), nullptr);
    EXPECT_EQ(read->destination(), nullptr);
    EXPECT_EQ(read->triggerMessage(), std::optional<std::string>("t"));
    EXPECT_EQ(read->sentMessage(), std::optional<std::string>("s"));
}

// Flips random bits in a saved archive and reads the result. The test passes as long as nothing
// crashes.
TEST(PrototypeArchive, RandomDamageNeverCrashes) {
    auto bytes = archivePrototype(testing::makeRichPrototype().root);
    // A fixed seed makes every run damage the same bytes, so a failure can be reproduced.
    uint32_t seed = 12345;
    // A linear congruential step. Unsigned 32-bit arithmetic wraps modulo 2^32 by the language's
    // rules.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 300; ++round) {
        auto damaged = bytes;
        // Four single-bit flips per round, at a byte position and a bit chosen from the generator.
        // Two flips landing on the same bit cancel out.
        for (int i = 0; i < 4; ++i) damaged[next() % damaged.size()] ^= uint8_t(1u << (next() % 8));
        Error error;
        // Damage may make the read fail, which is allowed. Anything that does read must also
        // archive again without crashing.
        if (auto p = unarchivePrototype(damaged, &error)) archivePrototype(p);  // what was read can be written
    }
}

}  // namespace
}  // namespace fm
