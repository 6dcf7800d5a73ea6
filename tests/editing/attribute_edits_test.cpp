// Attribute edits: text boxes fitted to their text by the text layer that draws them, anchor points, flags,
// forwarding of unused touches, media and animation settings.
#include <gtest/gtest.h>

#include <cmath>

#include "editing/FMEditController.h"
#include "editing/edit_harness.h"
#include "platform/net/URL.h"
#include "platform/text/TextLayout.h"
#include "support/media_fixtures.h"

namespace fm::testing {
namespace {

using AttributeTest = EditTest;

TextSize measured(const std::string& text, double width = kUnlimitedTextSize, double size = 17) {
    return measureText(text, TextFont::withName("Helvetica", size), width);
}

// A text box that fits "Hi" on one line, its top-left corner at (40, 100).
FMLayerPtr fittedText(EditDocument& d, int64_t alignment) {
    auto layer = FMLayer::textLayer();
    layer->setText(std::string("Hi"));
    layer->setTextAlignment(alignment);
    TextSize size = measured("Hi");
    layer->setSize({std::ceil(size.width), std::ceil(size.height)});
    layer->positionAnchor({0, 0}, {40, 100}, false);
    d.detail->addSublayer(layer);
    return layer;
}

TEST_F(AttributeTest, ABoxThatFitsItsTextKeepsFittingItAnchoredByItsAlignment) {
    const std::string text = "Hello, wide world";
    const double width = std::ceil(measured(text).width), height = std::ceil(measured(text).height);
    ASSERT_GT(width, std::ceil(measured("Hi").width));
    for (int64_t alignment : {0, 1, 2}) {
        SCOPED_TRACE(alignment);
        open(EditDocument::make());
        FMLayerPtr layer = fittedText(d, alignment);
        const CGRect before = layer->extentsInSuperLayer();
        endTurn();
        auto steps = doUndoRedo([&] { editor->setText(text, layer); });
        EXPECT_EQ(steps.actionName, "Text Change");
        CGRect after = layer->extentsInSuperLayer();
        EXPECT_EQ(after.size.width, width);
        EXPECT_EQ(after.size.height, height);
        EXPECT_EQ(after.origin.y, before.origin.y) << "the top stays";
        // Left edge for left alignment, the centre (then put on a whole point) for centre, the right edge for
        // right alignment.
        double expectedLeft = alignment == 0   ? CGRectGetMinX(before)
                              : alignment == 1 ? std::round(CGRectGetMidX(before) - width / 2)
                                               : CGRectGetMaxX(before) - width;
        EXPECT_EQ(after.origin.x, expectedLeft);
        EXPECT_EQ(after.origin.x, std::round(after.origin.x)) << "whole points";
    }
}

TEST_F(AttributeTest, AWrappedBoxGrowsInHeightOnly) {
    // The fixture's title is 44 points wide, narrower than "Type Something": its text wraps.
    FMLayerPtr title = d.title;
    ASSERT_LT(title->width(), measured(*title->text()).width);
    const std::string text = "Type something longer that wraps over several lines";
    const CGRect before = title->extentsInSuperLayer();
    auto steps = doUndoRedo([&] { editor->setText(text, title); });
    CGRect after = title->extentsInSuperLayer();
    EXPECT_EQ(after.size.width, 44);
    EXPECT_EQ(after.size.height, std::ceil(measured(text, 44).height));
    EXPECT_GT(after.size.height, 3 * measured("T").height);
    EXPECT_EQ(after.origin.y, before.origin.y);
    EXPECT_EQ(after.origin.x, before.origin.x);

    // A bigger font keeps the width too; the box follows the new line height.
    doUndoRedo([&] { editor->setFontSize(30, title); });
    EXPECT_EQ(title->width(), 44);
    EXPECT_EQ(title->height(), std::ceil(measured(text, 44, 30).height));

    // Undo puts text, size and position back in one step, without measuring; redo likewise.
    auto original = snapshot();
    editor->setText(std::string("Short"), title);
    endTurn();
    undo->undo();
    expectDocument(original, "one undo");

    // Recalculating fits the height and keeps the width.
    title->setSize({200, 5});
    endTurn();
    doUndoRedo([&] { editor->recalculateHeightForTextLayer(title); });
    EXPECT_EQ(title->width(), 200);
    EXPECT_EQ(title->height(), std::ceil(measured(text, 200, 30).height));
}

// Whether the box's old text wrapped decides whether the width follows the new text: the box is narrower than that
// text on one line. Long texts too, however far into them the first line wider than the box stands.
TEST_F(AttributeTest, TheWidthFollowsTheTextUnlessTheOldTextWrapped) {
    std::string shortLines;
    for (int i = 0; i < 2000; ++i) shortLines += "Short line " + std::to_string(i % 10) + "\n";
    const std::string wideLast = shortLines + "and at last a line much wider than any line before it";
    const double shortWidth = std::ceil(measured(shortLines).width);
    const struct {
        const char* name;
        std::string before;
        double width;
        std::string after;
        bool wrapped;
    } cases[] = {
        {"a text that wrapped", "Type something longer that wraps", 60, "Another text, long enough to wrap", true},
        {"a text that did not wrap", "Hi", std::ceil(measured("Hi").width), "Hello, wide world", false},
        {"its first wider line far into a long text", wideLast, shortWidth + 2, wideLast + "!", true},
        {"a long text of short lines", shortLines, shortWidth, shortLines + "one line wider than the others", false},
        {"an empty text", "", 50, "Something", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.width < measured(c.before).width, c.wrapped);
        auto layer = FMLayer::textLayer();
        layer->setText(c.before);
        layer->setSize({c.width, 40});
        layer->positionAnchor({0, 0}, {10, 20}, false);
        d.detail->addSublayer(layer);
        endTurn();
        editor->setText(c.after, layer);
        endTurn();
        const TextSize unwrapped = measured(c.after), wrapped = measured(c.after, c.width);
        EXPECT_EQ(layer->width(), c.wrapped ? c.width : std::ceil(unwrapped.width));
        EXPECT_EQ(layer->height(), std::ceil(c.wrapped ? wrapped.height : unwrapped.height));
        EXPECT_EQ(layer->extentsInSuperLayer().origin, (CGPoint{10, 20}));
    }
}

// The renderers draw text of any size past 4,096 points at 4,096 points: a box is fitted to what they draw.
TEST_F(AttributeTest, ABoxIsFittedToTextPastTheLargestSizeAsTheRenderersDrawIt) {
    FMLayerPtr layer = fittedText(d, 0);
    layer->setFontFamily(std::string("Helvetica"));
    endTurn();
    editor->setFontSize(4096, layer);
    endTurn();
    const CGSize largest = layer->size();
    doUndoRedo([&] { editor->setFontSize(5000, layer); });
    const TextSize drawn = measureText("Hi", TextFont::forTextLayer("Helvetica", 5000));
    EXPECT_EQ(layer->size(), (CGSize{std::ceil(drawn.width), std::ceil(drawn.height)}));
    EXPECT_EQ(layer->size(), largest);
    EXPECT_EQ(layer->fontSize(), 5000) << "the size asked for is kept";
}

TEST_F(AttributeTest, TextEditsWithoutAFontOrWithoutTextLeaveTheBoxAlone) {
    // A family that is not installed: the text changes, the box does not.
    d.title->setFontFamily(std::string("No Such Family Anywhere"));
    CGRect before = d.title->extentsInSuperLayer();
    endTurn();
    doUndoRedo([&] { editor->setText(std::string("Something else entirely"), d.title); });
    EXPECT_EQ(d.title->extentsInSuperLayer(), before);

    // Font size on a layer without text: nothing changes, but the step is registered and named.
    auto snapshotBefore = snapshot();
    editor->setFontSize(40, d.knob);
    endTurn();
    EXPECT_EQ(snapshot(), snapshotBefore);
    EXPECT_EQ(undo->undoActionName(), "Text Size");
    // Text needs a text layer; fonts are set only on layers with text.
    editor->setText(std::string("x"), d.knob);
    editor->setFontNamed(std::string("Liberation Serif"), d.knob);
    editor->setText(std::nullopt, d.title);
    EXPECT_EQ(snapshot(), snapshotBefore);
    EXPECT_FALSE(d.knob->text());

    // A new font measures with that font.
    FMLayerPtr layer = fittedText(d, 0);
    endTurn();
    doUndoRedo([&] { editor->setFontNamed(std::string("Liberation Serif"), layer); });
    EXPECT_EQ(layer->width(), std::ceil(measureText("Hi", TextFont::withName("Liberation Serif", 17)).width));
}

TEST_F(AttributeTest, AnAnchorPointMovesWithoutMovingTheLayer) {
    // The card is turned 30 degrees and scaled twice.
    CGRect before = d.card->extents();
    auto steps = doUndoRedo([&] { editor->setAnchorPoint({1, 0}, {d.card, d.icon}); });
    EXPECT_EQ(steps.actionName, "Anchor Point");
    EXPECT_EQ(d.card->anchorPoint(), (CGPoint{1, 0}));
    CGRect after = d.card->extents();
    EXPECT_NEAR(after.origin.x, before.origin.x, 1e-9);
    EXPECT_NEAR(after.origin.y, before.origin.y, 1e-9);
    EXPECT_NEAR(after.size.width, before.size.width, 1e-9);
}

TEST_F(AttributeTest, FlagsChangeOnlyWhenTheyChange) {
    // A screen is never hidden; a hidden one can be shown.
    auto before = snapshot();
    bool couldUndo = undo->canUndo();
    editor->setLayerHidden(d.home, true);
    editor->setLayerLocked(d.home, true);
    editor->setLayerHidden(d.knob, false);  // already shown
    endTurn();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo->canUndo(), couldUndo);
    d.detail->setHidden(true);
    endTurn();
    auto steps = doUndoRedo([&] { editor->setLayerHidden(d.detail, false); });
    EXPECT_EQ(steps.actionName, "Show Layer");
    steps = doUndoRedo([&] { editor->setLayerLocked(d.knob, true); });
    EXPECT_TRUE(steps.doNotes.empty()) << "locking posts nothing";

    // An image goes to layers without text; clearing works on any layer.
    auto pixels = std::make_shared<Bitmap>(Bitmap::make(1, 1));
    FMImagePtr image = FMImage::imageWithCGImage(pixels, 1);
    editor->setImage(image, {d.title, d.knob});
    EXPECT_FALSE(d.title->image());
    EXPECT_EQ(d.knob->image(), image);
    d.title->setImage(image);
    editor->setImage(nullptr, {d.title, d.knob});
    EXPECT_FALSE(d.title->image());
    EXPECT_FALSE(d.knob->image());
}

TEST_F(AttributeTest, ForwardingTouchesDropsTouchEventsAndScrolling) {
    // The badge has a tap to Detail; give it a horizontal scroll behaviour too.
    d.badge->setHorizontalBehavior(Behavior::Scroll);
    auto hover = makeEvent(EventType::HoverInside, d.badge, d.settings);
    appendTransition(d.root, hover);
    endTurn();
    auto steps = doUndoRedo([&] { editor->setForwardUnusedTouches(true, d.badge); });
    EXPECT_EQ(steps.actionName, "Toggle Touchable");
    EXPECT_EQ(d.badge->horizontalBehavior(), 0);
    EXPECT_EQ(d.root->countOfTransitions(), 4u) << "the tap goes, the hover stays";
    EXPECT_EQ(d.root->transitions().back(), hover);
}

TEST_F(AttributeTest, ResumingMediaDeletesItsTimeDriver) {
    std::string sound = audioFixture("table.wav");
    ASSERT_FALSE(sound.empty());
    d.knob->setImage(FMImage::imageWithURL(URL::fileURLWithPath(sound)));
    d.knob->setMediaPaused(true);
    auto timeDriver = std::make_shared<FMLink>();
    timeDriver->initWithInputLayer(d.badge, PropertyId::CenterX, d.knob, PropertyId::MediaTime);
    d.home->insertObjectInLinksAtIndex(timeDriver, 2);
    endTurn();
    // Pausing deletes nothing.
    editor->setLayersPaused({d.knob}, true);
    EXPECT_EQ(d.home->countOfLinks(), 3u);
    endTurn();
    auto steps = doUndoRedo([&] { editor->setLayersPaused({d.knob}, false); });
    EXPECT_FALSE(d.knob->mediaPaused());
    EXPECT_EQ(d.home->countOfLinks(), 2u);
    EXPECT_EQ(steps.actionName, "Toggle Media Paused");

    // Empty lists still name the action and announce no screen.
    notes.take();
    editor->setPlayOnce(true, {});
    EXPECT_EQ(undo->undoActionName(), "Toggle Loop");
    editor->setLayersVolume({}, 0.5f);
    EXPECT_EQ(undo->undoActionName(), "Volume");
    EXPECT_TRUE(notes.take().empty());
}

TEST_F(AttributeTest, AnimationSettingsAreCopiedForUndo) {
    // An editor that changes a setting in place takes the copy first; undo puts the old values back.
    auto info = makeInfo(1, 0, 0.3);
    d.knob->setAnimationInfo(info, PropertyId::Opacity);
    endTurn();
    auto before = snapshot();
    editor->prepareAnimationUndoForLayer(d.knob, PropertyId::Opacity);
    info->setDuration(2);
    endTurn();
    EXPECT_EQ(undo->undoActionName(), "Change Animation");
    undo->undo();
    expectDocument(before, "undo of an edit in place");
    EXPECT_NE(d.knob->animationInfo().at(PropertyId::Opacity), info);

    // A property without a setting of its own has none again after undo.
    auto steps = doUndoRedo([&] { editor->setAnimationInfo(makeInfo(5, 0, 1), d.knob, PropertyId::Angle); });
    EXPECT_EQ(steps.doNotes, (std::vector<std::string>{"animationChanged editor"}));
    undo->undo();
    EXPECT_EQ(d.knob->animationInfo().count(PropertyId::Angle), 0u);
}

}  // namespace
}  // namespace fm::testing
