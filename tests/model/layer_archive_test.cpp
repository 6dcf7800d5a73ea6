// The keyed-archive form of layers and colours: round trips, the keys python's plistlib finds, older key forms,
// and documents whose layer trees are not trees.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "model/ColorCoding.h"
#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/net/URL.h"
#include "support/layer_python.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

using testing::runLayerPython;

class LayerArchive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerModelArchiveClasses(); }

    // Opening the bytes can fail before any object is read; then an empty Value comes back and the
    // reader's error is passed out. Otherwise the reader's error is copied after decoding, so a
    // call can return an object and still report an error, as the not-a-tree test relies on. The
    // error pointer may be null when the caller does not care.
    static Value decodeRoot(const std::vector<uint8_t>& bytes, std::optional<Error>* error = nullptr) {
        auto reader = KeyedUnarchiver::fromData(bytes);
        if (!reader.ok()) {
            if (error) *error = reader.error();
            return Value();
        }
        // Only the model's allowed classes may be built for the root and everything under it.
        Value root = (*reader)->decodeObjectOfClasses("root", modelArchiveAllowedClasses());
        if (error) *error = (*reader)->error();
        return root;
    }
    // Returns null when the root is missing or not an FMLayer. Any reader error fails the
    // expectation. gtest evaluates the streamed message only when the check fails, so error is
    // engaged whenever message() is called.
    static FMLayerPtr decodeLayer(const std::vector<uint8_t>& bytes) {
        std::optional<Error> error;
        auto layer = decodeRoot(bytes, &error).objectAs<FMLayer>();
        EXPECT_FALSE(error) << error->message();
        return layer;
    }
};

// Builds an animation setting from a curve type plus delay and duration, in that order.
std::shared_ptr<FMAnimationInfo> info(int64_t type, double delay, double duration) {
    return FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(type), delay, duration);
}

// Sets every archived layer field away from its default so the round trip and the key check in the
// first test can see each one. Two sublayers are added in a fixed order, a text layer and then a
// child with its own child; the script expects subPictures in that order and two levels of
// nesting.
FMLayerPtr fullLayer() {
    auto l = std::make_shared<FMLayer>();
    l->initWithName("Full");
    l->setHidden(true);
    l->setLocked(true);
    l->setOpacity(0.25f);
    l->setScale(2.5);
    l->setPosition({12.25, -7.5});
    l->setAngle(33.5);
    // The script expects optionalsMask bits 3 and 33 from these two properties. It fits the rule
    // shown in OlderKeys, where id i maps to bit i minus one.
    l->setProperty(PropertyId::Scale, true);
    l->setProperty(PropertyId::MediaTime, true);
    // The Scale and Opacity settings are written under their property ids in the animationInfo
    // dictionary. The script reads them back under keys 4 and 7.
    l->setAnimationInfo(info(AnimationType::EaseOut, 0.1, 0.5), PropertyId::Scale);
    auto spring = info(AnimationType::Spring, 0, 1.25);
    spring->setSpringConstant(200);
    spring->setSpringFriction(10);
    l->setAnimationInfo(spring, PropertyId::Opacity);
    l->setAnchorPoint({0.25, 0.75});
    l->setImportID(std::string("imp-1"));
    l->setHorizontalBehavior(Behavior::Scroll);
    l->setVerticalBehavior(Behavior::Drag);
    l->setForwardUnusedTouches(false);
    l->setBorderWidth(1.5);
    // Colours are archived as four sRGB components, each byte divided by 255. For example, 10 is
    // written as 10/255.
    l->setBorderColor(makeFMColor(10, 20, 30, 40));
    l->setShadowColor(makeFMColor(50, 60, 70, 80));
    l->setShadowOffset({3, -4});
    l->setShadowRadius(6.5);
    l->setContentOffset({5, 6});
    l->setBackgroundColor(makeFMColor(90, 100, 110, 120));
    l->setRadius(7.25f);
    l->setSize({120, 80});
    l->setMasksToBounds(true);
    l->setLockAspectRatio(true);

    // Text fields appear only on this sublayer; the script checks that the parent and the plain
    // child carry no text or fontSize keys.
    auto text = FMLayer::textLayer();
    text->setText(std::string("Hello"));
    text->setFontSize(21.5);
    text->setFontFamily(std::string("Courier"));
    text->setTextAlignment(2);
    text->setBackgroundColor(makeFMColor(1, 2, 3, 255));
    l->addSublayer(text);
    auto child = std::make_shared<FMLayer>();
    child->initWithName("Child");
    auto grandchild = std::make_shared<FMLayer>();
    grandchild->initWithName("Grandchild");
    grandchild->setPosition({1, 2});
    child->addSublayer(grandchild);
    l->addSublayer(child);
    return l;
}

// Every archived field, recursively.
void expectSameLayer(const FMLayer& a, const FMLayer& b, const std::string& path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(a.className(), b.className());
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.importID(), b.importID());
    EXPECT_EQ(a.hidden(), b.hidden());
    EXPECT_EQ(a.locked(), b.locked());
    EXPECT_EQ(a.opacity(), b.opacity());
    EXPECT_EQ(a.scale(), b.scale());
    EXPECT_EQ(a.position(), b.position());
    EXPECT_EQ(a.angle(), b.angle());
    EXPECT_EQ(a.optionalProperties(), b.optionalProperties());
    EXPECT_EQ(a.anchorPoint(), b.anchorPoint());
    EXPECT_EQ(a.horizontalBehavior(), b.horizontalBehavior());
    EXPECT_EQ(a.verticalBehavior(), b.verticalBehavior());
    EXPECT_EQ(a.forwardUnusedTouches(), b.forwardUnusedTouches());
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(a.fontSize(), b.fontSize());
    EXPECT_EQ(a.fontFamily(), b.fontFamily());
    EXPECT_EQ(a.textAlignment(), b.textAlignment());
    EXPECT_EQ(a.borderWidth(), b.borderWidth());
    EXPECT_EQ(a.borderColor(), b.borderColor());
    EXPECT_EQ(a.shadowColor(), b.shadowColor());
    EXPECT_EQ(a.shadowOffset(), b.shadowOffset());
    EXPECT_EQ(a.shadowRadius(), b.shadowRadius());
    EXPECT_EQ(a.contentOffset(), b.contentOffset());
    EXPECT_EQ(a.backgroundColor(), b.backgroundColor());
    EXPECT_EQ(a.radius(), b.radius());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.masksToBounds(), b.masksToBounds());
    EXPECT_EQ(a.lockAspectRatio(), b.lockAspectRatio());
    EXPECT_EQ(a.isComponentInstance(), b.isComponentInstance());
    EXPECT_EQ(bool(a.image()), bool(b.image()));
    EXPECT_EQ(a.mediaVolume(), b.mediaVolume());
    EXPECT_EQ(a.mediaTime(), b.mediaTime());
    EXPECT_EQ(a.mediaPaused(), b.mediaPaused());
    EXPECT_EQ(a.playOnce(), b.playOnce());
    // ASSERT returns only from this helper, so a size mismatch stops the comparison of this level
    // without aborting the caller's remaining checks.
    ASSERT_EQ(a.animationInfo().size(), b.animationInfo().size());
    for (const auto& [id, ai] : a.animationInfo()) {
        auto it = b.animationInfo().find(id);
        ASSERT_NE(it, b.animationInfo().end()) << id;
        EXPECT_TRUE(ai->isEqual(*it->second)) << id;
        EXPECT_EQ(ai->springConstant(), it->second->springConstant()) << id;
        EXPECT_EQ(ai->springFriction(), it->second->springFriction()) << id;
        EXPECT_EQ(ai->curve()->type(), it->second->curve()->type()) << id;
    }
    ASSERT_EQ(a.countOfSublayers(), b.countOfSublayers());
    for (size_t i = 0; i < a.countOfSublayers(); ++i) {
        // The decoder must set each child's parent pointer to the decoded parent, not merely
        // rebuild the list.
        EXPECT_EQ(b.objectInSublayersAtIndex(i)->superPicture().get(), &b);
        expectSameLayer(*a.objectInSublayersAtIndex(i), *b.objectInSublayersAtIndex(i), path + "/" + std::to_string(i));
    }
}

// Round trips a fully set layer, a default layer and a component instance, then checks the raw
// keys with the Python reader.
TEST_F(LayerArchive, RoundTripsAndPlistlibReadsTheKeys) {
    auto full = fullLayer();
    auto plain = std::make_shared<FMLayer>();
    // A component instance points at a screen of a prototype; the screen's size and border width
    // are what the decoded instance is expected to inherit.
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{64, 32});
    component->addScreen(state);
    state->setBorderWidth(3);
    auto instance = std::make_shared<FMLayer>();
    instance->initWithName("Instance");
    instance->setComponentScreen(state);

    const auto fullBytes = KeyedArchiver::archivedData(Value(full));
    const auto plainBytes = KeyedArchiver::archivedData(Value(plain));
    // Archiving the screen beside the instance puts the screen in the archive, so the instance's
    // conditional reference to it is kept. The lone archive below leaves it out.
    const auto instanceBytes = KeyedArchiver::archivedData(Value(Value::Array{Value(state), Value(instance)}));
    const auto loneInstanceBytes = KeyedArchiver::archivedData(Value(instance));

    // Read back equal, as a hierarchy and field by field.
    auto back = decodeLayer(fullBytes);
    ASSERT_TRUE(back);
    // The hierarchy comparison and the field-by-field walk both run, so a difference shows up in
    // at least one of them with a path.
    EXPECT_TRUE(back->isApproximatlyEqualToLayerHierarchy(*full));
    expectSameLayer(*full, *back, "full");
    auto plainBack = decodeLayer(plainBytes);
    ASSERT_TRUE(plainBack);
    expectSameLayer(*plain, *plainBack, "plain");

    Value pair = decodeRoot(instanceBytes);
    ASSERT_EQ(pair.size(), 2u);
    auto stateBack = pair.asArray()[0].objectAs<FMScreen>();
    auto instanceBack = pair.asArray()[1].objectAs<FMLayer>();
    ASSERT_TRUE(stateBack && instanceBack);
    // Pointer identity: the instance must resolve to the very screen object decoded as the array's
    // first element.
    EXPECT_EQ(instanceBack->componentScreen(), stateBack);
    // An instance writes none of its own content, so its size here can only have come from the 64
    // by 32 screen.
    EXPECT_EQ(instanceBack->size(), (CGSize{64, 32}));
    EXPECT_EQ(instanceBack->borderWidth(), 3);  // inner style taken from the component screen
    EXPECT_EQ(instanceBack->name(), std::optional<std::string>("Instance"));
    // Without the screen in the archive the reference is dropped and the layer is a plain one.
    auto lone = decodeLayer(loneInstanceBytes);
    ASSERT_TRUE(lone);
    EXPECT_FALSE(lone->isComponentInstance());

    // Runs the script with the four byte buffers as named inputs; a status of zero means every
    // assert passed. The checks compare both value and Python type, so a bool written as an
    // integer, or a whole-number float written as an int, fails. Points and sizes are split into
    // .x/.y or .width/.height keys. A nil image is a UID of 0. The plain layer omits
    // default-valued keys but still writes the rest. The instance writes the shared keys and
    // prototypeLayer only.
    auto py = runLayerPython(
        R"PY(
import struct
import layer_keyed_archive as ka
f32 = lambda v: struct.unpack('f', struct.pack('f', v))[0]

r = ka.Reader(ka.read_input('full'))
L = r.root()
assert r.classname(L) == 'FMLayer' and r.classes(L) == ['FMLayer', 'NSObject'], r.classes(L)
expect = {
    'hidden': True, 'locked': True, 'opacity': 0.25, 'scale': 2.5, 'position.x': 12.25, 'position.y': -7.5,
    'angle': 33.5, 'optionalsMask': (1 << 3) | (1 << 33), 'anchorPoint.x': 0.25, 'anchorPoint.y': 0.75,
    'FMLayerVersion': 2, 'horizontalBehavior': 1, 'verticalBehavior': 3, 'forwardUnusedTouches': False,
    'borderWidth': 1.5, 'shadowOffset.width': 3.0, 'shadowOffset.height': -4.0, 'shadowRadius': 6.5,
    'contentOffset.x': 5.0, 'contentOffset.y': 6.0, 'radius': 7.25, 'size.width': 120.0, 'size.height': 80.0,
    'maskToBounds': True, 'lockAspect': True,
}
for k, v in expect.items():
    assert L.get(k) == v and type(L.get(k)) == type(v), (k, L.get(k), v)
assert r.resolve(L['name']) == 'Full' and r.resolve(L['importID']) == 'imp-1', L
assert L['image'].data == 0, L['image']  # nil is written as $null
for key, rgba in (('borderColor', (10, 20, 30, 40)), ('shadowColor', (50, 60, 70, 80)),
                  ('backgroundColor', (90, 100, 110, 120))):
    assert r.resolve(L[key + '.space_name']) == 'kCGColorSpaceSRGB', key
    assert L[key + '.count'] == 4, key
    assert [L['%s.%d' % (key, i)] for i in range(4)] == [c / 255 for c in rgba], key
    assert key + '.profile' not in L, key
for absent in ('text', 'fontSize', 'prototypeLayer', 'mediaVolume', 'playOnce', 'mediaTime', 'mediaPaused'):
    assert absent not in L, absent
infos = r.dictionary(L['animationInfo'])
assert sorted(infos) == [4, 7], infos
assert r.classname(infos[4]) == 'FMAnimationInfo' and infos[4]['delay'] == 0.1 and infos[4]['duration'] == 0.5
assert infos[7]['springConstant'] == 200.0 and infos[7]['springFriction'] == 10.0, infos[7]
assert r.resolve(infos[4]['customCurve'])['type'] == 2
subs = r.array(L['subPictures'])
assert [r.classname(s) for s in subs] == ['FMLayer', 'FMLayer']
text, child = subs
assert r.resolve(text['text']) == 'Hello' and text['fontSize'] == 21.5, text
assert r.resolve(text['fontFamily']) == 'Courier' and text['textAlignment'] == 2, text
assert 'subPictures' not in text
assert [r.resolve(g['name']) for g in r.array(child['subPictures'])] == ['Grandchild']
assert 'text' not in child and 'fontSize' not in child

# Defaults are left out.
r = ka.Reader(ka.read_input('plain'))
P = r.root()
for absent in ('hidden', 'locked', 'opacity', 'scale', 'animationInfo', 'subPictures', 'text', 'fontSize',
               'borderWidth', 'maskToBounds', 'lockAspect', 'mediaVolume'):
    assert absent not in P, absent
for present in ('position.x', 'angle', 'optionalsMask', 'anchorPoint.y', 'name', 'importID', 'FMLayerVersion',
                'horizontalBehavior', 'verticalBehavior', 'forwardUnusedTouches', 'borderColor.count',
                'shadowColor.0', 'shadowOffset.height', 'shadowRadius', 'contentOffset.x', 'backgroundColor.3',
                'radius', 'image', 'size.width'):
    assert present in P, present
assert P['forwardUnusedTouches'] is True and P['optionalsMask'] == 0 and P['importID'].data == 0

# An instance writes the common keys and a reference to its component screen, nothing of its content.
r = ka.Reader(ka.read_input('instance'))
state, inst = r.array(r.plist['$top']['root'])
assert r.classes(state) == ['FMScreen', 'FMLayer', 'NSObject'], r.classes(state)
assert r.resolve(inst['prototypeLayer']) is state
for absent in ('subPictures', 'size.width', 'backgroundColor.count', 'radius', 'image', 'shadowRadius'):
    assert absent not in inst, absent
assert r.resolve(inst['name']) == 'Instance' and inst['FMLayerVersion'] == 2
# Alone, the conditional reference is written as $null.
r = ka.Reader(ka.read_input('lone'))
assert r.root()['prototypeLayer'].data == 0
)PY",
        {{"full", fullBytes}, {"plain", plainBytes}, {"instance", instanceBytes}, {"lone", loneInstanceBytes}});
    // On failure the script's output, including the failing assert's tuple, is shown.
    EXPECT_EQ(py.status, 0) << py.output;
}

// Media keys are written only for a video or audio image and only when they differ from the
// defaults. The volume is stored as set and clamped only when read back.
TEST_F(LayerArchive, MediaLayers) {
    // The true argument presumably selects a video fixture; the assertion two lines down checks
    // that it really is video or audio before anything relies on it.
    auto video = FMImage::imageWithURL(URL::fileURLWithPath(testing::videoFixture(true, "layer_media.mp4")));
    auto still = FMImage::imageWithURL(URL::fileURLWithPath(testing::stillFixture("layer_media.png")));
    ASSERT_TRUE(video && still);
    ASSERT_TRUE(video->isVideoOrAudio());

    // None of the four layers sets lockAspect or an optional property, yet the script expects the
    // video layer written with lockAspect true and optionalsMask exactly bit 33.
    auto playing = FMLayer::layerWithImage(video);
    playing->setPlayOnce(true);
    playing->setMediaVolume(0.5f);
    playing->setMediaTime(1.25);
    playing->setMediaPaused(true);
    auto quiet = FMLayer::layerWithImage(video);  // defaults: volume 1, time 0
    auto loud = FMLayer::layerWithImage(video);
    loud->setMediaVolume(-0.5f);  // the setter stores what it is given; reading clamps
    auto picture = FMLayer::layerWithImage(still);
    picture->setMediaVolume(0.5f);  // not media: not written
    picture->setPlayOnce(true);
    // All four go into one archive so the single Python run can compare them side by side.
    const auto bytes = KeyedArchiver::archivedData(Value(Value::Array{playing, quiet, loud, picture}));

    Value list = decodeRoot(bytes);
    ASSERT_EQ(list.size(), 4u);
    auto playingBack = list.asArray()[0].objectAs<FMLayer>();
    auto quietBack = list.asArray()[1].objectAs<FMLayer>();
    auto loudBack = list.asArray()[2].objectAs<FMLayer>();
    auto pictureBack = list.asArray()[3].objectAs<FMLayer>();
    ASSERT_TRUE(playingBack && quietBack && loudBack && pictureBack);
    expectSameLayer(*playing, *playingBack, "playing");
    expectSameLayer(*quiet, *quietBack, "quiet");
    // The video image itself must survive the round trip, not just be present as expectSameLayer
    // checks.
    EXPECT_TRUE(playingBack->image()->isEqual(*video));
    EXPECT_TRUE(playingBack->isApproximatlyEqualToLayerHierarchy(*playing));
    // Written as -0.5, as the script confirms, and read back clamped to 0.
    EXPECT_EQ(loudBack->mediaVolume(), 0.0f);
    // The still picture's media settings were never written, so the read gives the defaults:
    // volume 1 and playOnce false.
    EXPECT_EQ(pictureBack->mediaVolume(), 1.0f);
    EXPECT_FALSE(pictureBack->playOnce());
    EXPECT_TRUE(pictureBack->image()->isEqual(*still));

    auto py = runLayerPython(R"PY(
import layer_keyed_archive as ka
r = ka.Reader(ka.read_input('media'))
playing, quiet, loud, picture = r.array(r.plist['$top']['root'])
assert r.classname(r.resolve(playing['image'])) == 'FMImage'
assert playing['playOnce'] is True and playing['mediaPaused'] is True, playing
assert playing['mediaVolume'] == 0.5 and playing['mediaTime'] == 1.25, playing
assert playing['optionalsMask'] == 1 << 33, playing['optionalsMask']  # Media Time frozen
assert playing['lockAspect'] is True
for k in ('playOnce', 'mediaPaused', 'mediaVolume', 'mediaTime'):
    assert k not in quiet, k
    assert k not in picture, k
assert loud['mediaVolume'] == -0.5
)PY",
                             {{"media", bytes}});
    EXPECT_EQ(py.status, 0) << py.output;
}

// Fixtures come from the script: each file holds one layer built from the base fields, with keys
// added or dropped, or from no fields at all for "empty". Each file is decoded and checked by its
// own case.
TEST_F(LayerArchive, DefaultsAndClampsOnReading) {
    // Fixtures in older and partial forms, written with plistlib.
    auto py = runLayerPython(R"PY(
import layer_keyed_archive as ka
L, S = ka.LAYER, ka.SCREEN

def layer(a, extra={}, drop=(), base=True):
    f = ka.layer_fields() if base else {}
    for k in drop:
        f.pop(k, None)
    f.update(extra)
    return a.obj(L, f)

def single(name, extra={}, drop=(), base=True):
    a = ka.KA()
    ka.write_output(name, a.data(layer(a, extra, drop, base)))

single('empty', base=False)
single('text_nofont', {'text': 'T'})
single('text_tiny', {'text': 'T', 'fontSize': 0.005, 'fontFamily': 'Courier'})
single('text_min', {'text': 'T', 'fontSize': 0.01})
single('neg_centre', {'size.width': -40.0, 'size.height': 20.0, 'position.x': 100.0, 'position.y': 100.0})
single('neg_corner', {'size.width': -40.0, 'size.height': 20.0, 'position.x': 100.0, 'position.y': 100.0,
                      'anchorPoint.x': 0.0, 'anchorPoint.y': 0.0})
single('neg_rotated', {'size.width': -40.0, 'size.height': -20.0, 'position.x': 0.0, 'position.y': 0.0,
                       'anchorPoint.x': 0.0, 'anchorPoint.y': 0.0, 'angle': 90.0, 'scale': 2.0})
single('anchor_half', drop=('anchorPoint.y',))
single('no_forward', drop=('forwardUnusedTouches',))
single('shadow2', {'shadowOffset2': True, 'shadowOffset2.width': 7.0, 'shadowOffset2.height': 8.0,
                   'shadowRadius2': 9.0})
single('shadow2_subkeys_only', {'shadowOffset2.width': 7.0, 'shadowOffset2.height': 8.0})
single('zero_scale', {'scale': 0.0, 'opacity': 0.5})
)PY");
    // The fixtures must exist before any case reads py.files; ASSERT stops the test otherwise.
    ASSERT_EQ(py.status, 0) << py.output;

    // Pairs a fixture name with the checks its decoded layer must pass.
    struct Case {
        const char* file;
        std::function<void(const FMLayer&)> check;
    } cases[] = {
        {"empty",
         [](const FMLayer& l) {
             EXPECT_FALSE(l.name());
             EXPECT_EQ(l.opacity(), 1.0f);
             EXPECT_EQ(l.scale(), 1);
             EXPECT_FALSE(l.hidden() || l.locked() || l.masksToBounds() || l.lockAspectRatio());
             // A freshly made layer archives forwardUnusedTouches as true (see the plain check),
             // but an archive with no key reads as false.
             EXPECT_FALSE(l.forwardUnusedTouches());  // off for archives without the key
             EXPECT_EQ(l.anchorPoint(), (CGPoint{0.5, 0.5}));
             EXPECT_EQ(l.borderColor(), 0xFF000000u);  // opaque black when absent
             EXPECT_EQ(l.backgroundColor(), 0u);
             EXPECT_EQ(l.shadowColor(), 0u);
             EXPECT_EQ(l.size(), (CGSize{0, 0}));
             EXPECT_FALSE(l.text());
             EXPECT_TRUE(l.animationInfo().empty());
         }},
        {"text_nofont",
         [](const FMLayer& l) {
             // Text without a font size or family falls back to 17 and Helvetica.
             EXPECT_EQ(l.fontSize(), 17);
             EXPECT_EQ(l.fontFamily(), std::optional<std::string>("Helvetica"));
         }},
        {"text_tiny",
         [](const FMLayer& l) {
             // A size of 0.005 is replaced by 17 while the given family is kept; 0.01 in the next
             // case is kept. The lower bound therefore lies between the two.
             EXPECT_EQ(l.fontSize(), 17);
             EXPECT_EQ(l.fontFamily(), std::optional<std::string>("Courier"));
         }},
        {"text_min", [](const FMLayer& l) { EXPECT_EQ(l.fontSize(), 0.01); }},
        {"neg_centre",
         [](const FMLayer& l) {
             // A negative width becomes positive; with the anchor in the middle the rectangle's
             // centre does not move, so the position stays at (100, 100).
             EXPECT_EQ(l.size(), (CGSize{40, 20}));
             EXPECT_EQ(l.position(), (CGPoint{100, 100}));
         }},
        {"neg_corner",
         [](const FMLayer& l) {
             // The rectangle stays where it was: x 60..100, y 100..120.
             EXPECT_EQ(l.size(), (CGSize{40, 20}));
             // The anchor is at the corner, so the flip must move the position. Worked: x 100 plus
             // width -40 gives 60, and 60 plus the new width 40 ends at 100 again.
             EXPECT_EQ(l.position(), (CGPoint{60, 100}));
             EXPECT_EQ(l.extents(), CGRectMake(60, 100, 40, 20));
         }},
        {"neg_rotated",
         [](const FMLayer& l) {
             // Both axes are flipped under a 90 degree rotation and scale 2. The position must be
             // corrected in the transformed frame so the centre lands where it was; EXPECT_NEAR
             // allows for the rounding in the rotation.
             EXPECT_EQ(l.size(), (CGSize{40, 20}));
             // The centre was at R(90) * 2 * (-20, -10), about (20, -40).
             CGPoint c = l.convertNormalizedPositionToParent({0.5, 0.5});
             EXPECT_NEAR(c.x, 20, 1e-5);
             EXPECT_NEAR(c.y, -40, 1e-5);
         }},
        {"anchor_half",
         [](const FMLayer& l) {
             // Only anchorPoint.y is missing, and the anchor still reads as the centre.
             EXPECT_EQ(l.anchorPoint(), (CGPoint{0.5, 0.5}));
         }},
        {"no_forward", [](const FMLayer& l) { EXPECT_FALSE(l.forwardUnusedTouches()); }},
        {"shadow2",
         [](const FMLayer& l) {
             // With the shadowOffset2 flag present, the ...2 keys replace the base shadow offset
             // and radius.
             EXPECT_EQ(l.shadowOffset(), (CGSize{7, 8}));
             EXPECT_EQ(l.shadowRadius(), 9);
         }},
        {"shadow2_subkeys_only",
         [](const FMLayer& l) {
             // Without the flag, the ...2 subkeys are ignored and the base fields' shadow of (0,
             // 2) with radius 4 remains.
             EXPECT_EQ(l.shadowOffset(), (CGSize{0, 2}));
             EXPECT_EQ(l.shadowRadius(), 4);
         }},
        {"zero_scale",
         [](const FMLayer& l) {
             EXPECT_EQ(l.scale(), 0);  // stored as archived
             EXPECT_EQ(l.opacity(), 0.5f);
             // The singular transform is returned unchanged when inverted: no NaN, no crash.
             CGPoint p = FMconvertPoint(nullptr, &l, {1, 1});
             EXPECT_FALSE(std::isnan(p.x) || std::isnan(p.y));
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.file);
        // py.files holds the bytes the script wrote under each name; a name the script did not
        // write decodes as nothing and fails the ASSERT below.
        auto layer = decodeLayer(py.files[k.file]);
        ASSERT_TRUE(layer);
        k.check(*layer);
    }
}

// The script gets the last property id as a prefix line so its optionals fixtures can name ids
// just inside and just past the table.
TEST_F(LayerArchive, OlderKeys) {
    // LAST: the largest property id of the table.
    auto py = runLayerPython("LAST = " + std::to_string(PropertyId::Last) + R"PY(
import layer_keyed_archive as ka
L, S = ka.LAYER, ka.SCREEN
INFO, CURVE = ['FMAnimationInfo', 'NSObject'], ['FMAnimationCurve', 'NSObject']

def write(name, build):
    a = ka.KA()
    ka.write_output(name, a.data(build(a)))

def behaviours(name, extra, keep=()):
    f = ka.layer_fields()
    for k in ('horizontalBehavior', 'verticalBehavior'):
        if k not in keep:
            f.pop(k)
    f.update(extra)
    write(name, lambda a: a.obj(L, f))

behaviours('scrollable2', {'scrollable': 2})
behaviours('drag1_scroll0', {'draggable': 1, 'scrollable': 0})
behaviours('scrollHV', {'scrollHorizontal': 1, 'scrollVertical': 2})
behaviours('dragH', {'dragHorizontal': True})
behaviours('dragV', {'dragVertical': True})
behaviours('draggable0_dragV', {'draggable': 0, 'dragVertical': True})
behaviours('draggable2', {'draggable': 2})
behaviours('draggable3', {'draggable': 3})
behaviours('scroll1_drag3', {'scrollable': 1, 'draggable': 3})
behaviours('scrollH1_dragH', {'scrollHorizontal': 1, 'dragHorizontal': True})
behaviours('current_wins', {'horizontalBehavior': 2, 'scrollable': 1}, keep=('horizontalBehavior',))

def optionals(a, ids, mask=None):
    f = ka.layer_fields()
    f.pop('optionalsMask')
    f['optionals'] = a.array([a.number(i) for i in ids])
    if mask is not None:
        f['optionalsMask'] = mask
    return a.obj(L, f)
write('optionals', lambda a: optionals(a, [1, LAST, LAST + 1, 0, -1]))
write('optionals_mask_wins', lambda a: optionals(a, [1], mask=4))

def info(a, type_):
    return a.obj(INFO, {'curve': type_, 'duration': 0.5, 'delay': 0.0})
def infos(a, version, ids):
    f = ka.layer_fields()
    if version is None:
        f.pop('FMLayerVersion')
    else:
        f['FMLayerVersion'] = version
    f['animationInfo'] = a.dictionary([a.number(i) for i in ids], [info(a, n) for n in range(1, len(ids) + 1)])
    return a.obj(L, f)
write('v0_width', lambda a: infos(a, None, [5]))
write('v2_width', lambda a: infos(a, 2, [5]))
write('v0_both', lambda a: infos(a, 0, [5, 6]))

# Older files kept a layer under "prototypeLayer" whose component screen is the one meant.
def old_reference(a):
    screen = a.obj(S, ka.layer_fields(name=a.string('State')))
    middle = a.obj(L, ka.layer_fields(prototypeLayer=screen))
    outer = a.obj(L, ka.layer_fields(prototypeLayer=middle, name=a.string('Outer')))
    return a.array([screen, middle, outer])
write('old_reference', old_reference)
def reference_loop(a):
    one, two = a.ref(), a.ref()
    a.put(one, L, ka.layer_fields(prototypeLayer=two))
    a.put(two, L, ka.layer_fields(prototypeLayer=one))
    return one
write('reference_loop', reference_loop)
)PY");
    ASSERT_EQ(py.status, 0) << py.output;

    // Expected behaviours for archives that carry only the older keys. Behaviour 1 is Scroll and 3
    // is Drag, as the first test's script shows. draggable acts as bits, 1 for vertical and 2 for
    // horizontal, so draggable 3 drags both ways. A scroll setting takes precedence over drag for
    // the same axis (scroll1_drag3 gives 1, 1). draggable 0 overrides dragVertical. A current
    // horizontalBehavior key wins over scrollable for its own axis only (current_wins gives 2, 1).
    struct Behaviour {
        const char* file;
        int64_t horizontal, vertical;
    } behaviours[] = {
        {"scrollable2", 2, 2},   {"drag1_scroll0", 0, 3},    {"scrollHV", 1, 2},     {"dragH", 3, 0},
        {"dragV", 0, 3},         {"draggable0_dragV", 0, 0}, {"draggable2", 3, 0},   {"draggable3", 3, 3},
        {"scroll1_drag3", 1, 1}, {"scrollH1_dragH", 1, 0},   {"current_wins", 2, 1},
    };
    for (const auto& k : behaviours) {
        auto l = decodeLayer(py.files[k.file]);
        ASSERT_TRUE(l) << k.file;
        EXPECT_EQ(l->horizontalBehavior(), k.horizontal) << k.file;
        EXPECT_EQ(l->verticalBehavior(), k.vertical) << k.file;
    }

    // The older optionals array lists property ids; the list here is 1, LAST, LAST+1, 0 and -1.
    auto l = decodeLayer(py.files["optionals"]);
    ASSERT_TRUE(l);
    // Ids in the table set their bits; the first id past it, 0 and negative ids are nobody's.
    EXPECT_EQ(l->optionalProperties(), (1ull << 0) | (1ull << (PropertyId::Last - 1)));
    // When both forms are present, optionalsMask wins: the result is 4, not the bit 0 that id 1
    // would give.
    l = decodeLayer(py.files["optionals_mask_wins"]);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->optionalProperties(), 4u);

    // Version 0 kept one setting for both dimensions under Width.
    l = decodeLayer(py.files["v0_width"]);
    ASSERT_TRUE(l);
    // The script wrote one setting; the second entry is the copy for Height.
    ASSERT_EQ(l->animationInfo().size(), 2u);
    // Compares pointers: Height shares Width's setting object rather than getting an equal copy.
    EXPECT_EQ(l->animationInfo().at(PropertyId::Height), l->animationInfo().at(PropertyId::Width));
    // The older form stores the curve as a bare integer; the first setting is written with 1,
    // which must read as EaseIn.
    EXPECT_EQ(l->animationInfo().at(PropertyId::Width)->curve()->type(), AnimationType::EaseIn);
    l = decodeLayer(py.files["v2_width"]);
    ASSERT_TRUE(l);
    // From version 2 on, nothing is copied to Height.
    EXPECT_EQ(l->animationInfo().count(PropertyId::Height), 0u);
    l = decodeLayer(py.files["v0_both"]);
    ASSERT_TRUE(l);
    // When version 0 already has both settings, each keeps its own (curves 1 and 2).
    EXPECT_NE(l->animationInfo().at(PropertyId::Height), l->animationInfo().at(PropertyId::Width));

    // The outer layer's prototypeLayer names a layer, not a screen. The reader follows that
    // layer's own reference on to the screen, and the middle layer resolves to the same screen.
    Value list = decodeRoot(py.files["old_reference"]);
    ASSERT_EQ(list.size(), 3u);
    auto screen = list.asArray()[0].objectAs<FMScreen>();
    auto outer = list.asArray()[2].objectAs<FMLayer>();
    ASSERT_TRUE(screen && outer);
    EXPECT_EQ(outer->componentScreen(), screen);
    EXPECT_EQ(list.asArray()[1].objectAs<FMLayer>()->componentScreen(), screen);
    EXPECT_EQ(outer->name(), std::optional<std::string>("Outer"));

    // Two layers that name each other as prototypeLayer form a loop; following the chain must stop
    // rather than run forever.
    l = decodeLayer(py.files["reference_loop"]);  // ends, without a component screen
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->isComponentInstance());
}

// Colours written one after another under distinct keys and read back in the same order.
struct ColourList : Object, Coding {
    std::vector<FMColor> colors;
    // May hold null entries; for those nothing is written, and reading the key back gives null.
    std::vector<CGColorRef> general;
    size_t generalCount = 0;
    // This name must match the one registered in the Colours test and the one decoded as the root
    // class.
    std::string className() const override { return "LayerColourList"; }
    std::vector<std::string> archiveClassChain() const override { return {"LayerColourList", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& c) const override {
        for (size_t i = 0; i < colors.size(); ++i)
            encodeFMColorWithCGColorCompatibleFormat(c, colors[i], "c" + std::to_string(i));
        for (size_t i = 0; i < general.size(); ++i) encodeCGColor(c, general[i], "g" + std::to_string(i));
        c.encodeInteger(int64_t(colors.size()), "n");
        c.encodeInteger(int64_t(general.size()), "m");
    }
    // Counts of zero or less read nothing.
    bool initWithCoder(KeyedUnarchiver& c) override {
        for (int64_t i = 0, n = c.decodeInteger("n"); i < n; ++i)
            colors.push_back(decodeFMColorFromCGColorCompatibleFormatForKey(c, "c" + std::to_string(i), 7));
        for (int64_t i = 0, m = c.decodeInteger("m"); i < m; ++i)
            general.push_back(newCGColorForKey(c, "g" + std::to_string(i)));
        return true;
    }
};

TEST_F(LayerArchive, Colours) {
    // Registers a factory for the test class so the unarchiver can build an empty instance and
    // fill it through initWithCoder.
    KeyedUnarchiver::registerClass("LayerColourList", [] { return std::make_shared<ColourList>(); });
    auto list = std::make_shared<ColourList>();
    // Every byte value survives the /255 and *255 round trip, in every channel.
    for (unsigned i = 0; i < 256; ++i) list->colors.push_back(makeFMColor(i, 255 - i, (i * 7) & 0xFF, (i * 13) & 0xFF));
    const double grey[2] = {0.25, 0.5};
    // Covers an sRGB colour, a two-component device grey, a colour in a space made from ICC
    // profile data, and none.
    list->general = {CGColorCreateSRGB(0.1, 0.2, 0.3, 0.4), CGColorCreate(CGColorSpaceCreateDeviceGray(), grey, 2),
                     CGColorCreate(CGColorSpaceCreateWithICCData(sRGBICCProfile()), std::vector<double>{1, 0, 0, 1}),
                     nullptr};
    const auto written = KeyedArchiver::archivedData(Value(list));

    auto reader = KeyedUnarchiver::fromData(written);
    ASSERT_TRUE(reader.ok());
    auto back = (*reader)->decodeObjectOfClass("root", "LayerColourList").objectAs<ColourList>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->colors, list->colors);
    ASSERT_EQ(back->general.size(), 4u);
    // The sRGB colour must come back equal as a CGColor, not only after conversion to bytes.
    EXPECT_TRUE(CGColorEqualToColor(back->general[0], list->general[0]));
    ASSERT_TRUE(back->general[1]);
    // The grey keeps its monochrome model and its two components rather than being widened to RGB.
    EXPECT_EQ(back->general[1]->space->model(), CGColorSpaceModel::Monochrome);
    EXPECT_EQ(back->general[1]->components, (std::vector<double>{0.25, 0.5}));
    // The profile-based colour reads back as opaque red.
    EXPECT_EQ(FMColorFromCGColor(back->general[2]), makeFMColor(255, 0, 0, 255));
    EXPECT_FALSE(back->general[3]);  // nothing was written for none

    // Checks the raw keys: a count, a space name and numbered components for each colour, and a
    // profile blob only for the ICC-based one. Its header carries 'acsp' at offset 36 as the ICC
    // format requires. The script then writes layer fixtures that give the background and border
    // colours identical subkeys.
    auto py = runLayerPython(R"PY(
import layer_keyed_archive as ka
r = ka.Reader(ka.read_input('colours'))
o = r.root()
assert o['c0.count'] == 4 and r.resolve(o['c0.space_name']) == 'kCGColorSpaceSRGB'
assert [o['c1.%d' % i] for i in range(4)] == [1 / 255, 254 / 255, 7 / 255, 13 / 255]
assert [o['g0.%d' % i] for i in range(4)] == [0.1, 0.2, 0.3, 0.4] and o['g0.count'] == 4
assert o['g1.count'] == 2 and r.resolve(o['g1.space_name']) == 'kCGColorSpaceDeviceGray', o
assert 'g1.profile' not in o and 'g3.count' not in o and 'g3.space_name' not in o
profile = r.resolve(o['g2.profile'])
assert isinstance(profile, bytes) and profile[36:40] == b'acsp', profile[:40]
assert r.resolve(o['g2.space_name']) == 'kCGColorSpaceSRGB'  # the sRGB profile is named

# Fixtures for the reader, as a layer's fill and border colours.
L = ka.LAYER
def colour(name, fields):
    a = ka.KA()
    f = ka.layer_fields()
    for key in ('backgroundColor', 'borderColor'):
        f.update({key + '.' + k: v for k, v in fields.items()})
    ka.write_output(name, a.data(a.obj(L, f)))
comps = {'0': 1.0, '1': 0.5, '2': 0.0, '3': 1.0}
colour('profile_only', dict(comps, count=4, profile=profile))
colour('grey', {'count': 2, '0': 0.5, '1': 1.0, 'space_name': 'kCGColorSpaceDeviceGray'})
colour('unknown_name', dict(comps, count=4, space_name='nonsense'))
colour('count_mismatch', dict(comps, count=3, space_name='kCGColorSpaceSRGB'))
colour('grey_count_mismatch', dict(comps, count=4, space_name='kCGColorSpaceDeviceGray'))
colour('count_zero', dict(comps, count=0))
colour('no_count', dict(comps, space_name='kCGColorSpaceSRGB'))
)PY",
                             {{"colours", written}});
    // The colour fixtures are read only after this passes.
    ASSERT_EQ(py.status, 0) << py.output;

    // Expected background and border colour for each colour fixture.
    struct Case {
        const char* file;
        FMColor background, border;
    } cases[] = {
        {"profile_only", makeFMColor(255, 128, 0, 255), makeFMColor(255, 128, 0, 255)},
        {"grey", makeFMColor(128, 128, 128, 255), makeFMColor(128, 128, 128, 255)},
        {"unknown_name", makeFMColor(255, 128, 0, 255), makeFMColor(255, 128, 0, 255)},  // read as sRGB
        {"count_mismatch", 0, 0xFF000000u},                                              // the caller's defaults
        {"grey_count_mismatch", 0, 0xFF000000u},
        {"count_zero", 0, 0xFF000000u},
        {"no_count", 0, 0xFF000000u},
    };
    for (const auto& k : cases) {
        auto l = decodeLayer(py.files[k.file]);
        ASSERT_TRUE(l) << k.file;
        EXPECT_EQ(l->backgroundColor(), k.background) << k.file;
        EXPECT_EQ(l->borderColor(), k.border) << k.file;
    }
}

// The node helper writes a layer under a UID reserved in advance, so children can point at the
// layer itself or at an ancestor. The fixtures cover a self-child, a two-layer cycle, a
// three-layer cycle under a screen, a screen below itself, a layer with two parents, a child
// listed twice in one list, and a proper tree.
TEST_F(LayerArchive, LayerTreesThatAreNotTreesAreRefused) {
    auto py = runLayerPython(R"PY(
import layer_keyed_archive as ka
L, S = ka.LAYER, ka.SCREEN

def write(name, build):
    a = ka.KA()
    ka.write_output(name, a.data(build(a)))

def node(a, uid, children, chain=L, name=None):
    f = ka.layer_fields(name=a.string(name or 'n%d' % uid.data))
    if children:
        f['subPictures'] = a.array(children)
    return a.put(uid, chain, f)

def self_child(a):
    me = a.ref()
    return node(a, me, [me])
def ancestor(a):
    top, mid = a.ref(), a.ref()
    node(a, mid, [top])
    return node(a, top, [mid])
def deep(a):
    screen, one, two, three = a.ref(), a.ref(), a.ref(), a.ref()
    node(a, three, [one])
    node(a, two, [three])
    node(a, one, [two])
    return node(a, screen, [one], chain=S)
def screen_below_itself(a):
    screen, one = a.ref(), a.ref()
    node(a, one, [screen])
    return node(a, screen, [one], chain=S)
def two_parents(a):
    root, left, right, shared = a.ref(), a.ref(), a.ref(), a.ref()
    node(a, shared, [])
    node(a, left, [shared])
    node(a, right, [shared])
    return node(a, root, [left, right])
def listed_twice(a):
    root, child = a.ref(), a.ref()
    node(a, child, [])
    return node(a, root, [child, child])
def a_tree(a):
    root, left, right, leaf = a.ref(), a.ref(), a.ref(), a.ref()
    node(a, leaf, [], name='leaf')
    node(a, left, [leaf], name='left')
    node(a, right, [], name='right')
    return node(a, root, [left, right], name='root')
for name, build in (('self', self_child), ('ancestor', ancestor), ('deep', deep),
                    ('screen_below_itself', screen_below_itself), ('two_parents', two_parents),
                    ('listed_twice', listed_twice), ('tree', a_tree)):
    write(name, build)
)PY");
    ASSERT_EQ(py.status, 0) << py.output;

    // Every malformed file must produce the same error, whatever object decoding also returns.
    for (const char* file : {"self", "ancestor", "deep", "screen_below_itself", "two_parents", "listed_twice"}) {
        SCOPED_TRACE(file);
        std::optional<Error> error;
        Value root = decodeRoot(py.files[file], &error);
        ASSERT_TRUE(error.has_value());
        // The model's own error domain, with code -1 and fixed reason and suggestion strings.
        EXPECT_EQ(error->domain, "com.tarnwick.fablemark.error");
        EXPECT_EQ(error->code, -1);
        EXPECT_EQ(error->failureReason, "File has a layer that is its own ancestor or has two parents");
        EXPECT_EQ(error->recoverySuggestion, "The file is corrupt.");
        // Whatever came back can still be walked: no layer is its own ancestor.
        if (auto layer = root.objectAs<FMLayer>()) {
            size_t visited = 0;
            enumerateLayerTrees({layer}, [&](const FMLayerPtr&, int64_t*) { ++visited; });
            // A bound well above the at most four layers any fixture holds; a cycle left in place
            // would never finish the walk.
            EXPECT_LT(visited, 10u);
        }
    }

    // A proper tree reads with every parent set.
    auto root = decodeLayer(py.files["tree"]);
    ASSERT_TRUE(root);
    std::string walk;
    // Records each layer as name<parent name, with the root having no parent.
    enumerateLayerTrees({root}, [&](const FMLayerPtr& l, int64_t*) {
        walk += l->name().value() + "<" + (l->superPicture() ? l->superPicture()->name().value() : "") + " ";
    });
    // The walk visits a parent before its children and children in list order: root, left, leaf,
    // right.
    EXPECT_EQ(walk, "root< left<root leaf<left right<root ");
}

}  // namespace
}  // namespace fm
