// The hover preview against the real preview player (EGL): the frame shown after hovering forward to a time is
// the frame of a player run straight to that time.
#include "animation_view_fixture.h"
#include "engine/Conversion.h"
#include "model/PropertyIds.h"
#include "preview/FMPlaybackView.h"

namespace fm::testing {
namespace {

// The window controller's part: the runtime copy of the prototype.
struct RuntimeCopy : FMSimulatorDelegate {
    // Set up by document_init in the constructor and released by document_destroy in the
    // destructor. Both players read this one runtime document through the delegate methods below.
    RuntimeDocument doc{};
    DocumentMappings mappings;
    // EXPECT_TRUE records a failed conversion but lets the test go on, so a failure shows up again
    // later as a frame mismatch.
    explicit RuntimeCopy(const FMPrototypePtr& prototype) {
        document_init(&doc);
        EXPECT_TRUE(createDocumentFromFMDocument(prototype, &doc, &mappings));
    }
    ~RuntimeCopy() override {
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }
    // Returns the member's own address, so every player given this delegate shares the same
    // document and mappings.
    RuntimeDocument* nullableDocument() override { return &doc; }
    DocumentMappings* nullableDocumentMappings() override { return &mappings; }
};

// The shell's part: the timeline's view of the player.
struct PlayerControl : PreviewControl {
    // Keeps a reference to the player and forwards each PreviewControl call to it unchanged, so
    // the player must outlive this object.
    explicit PlayerControl(FMPlaybackView& player) : player(player) {}
    bool isRecording() const override { return player.isRecording(); }
    void setScreen(const std::shared_ptr<FMScreen>& screen) override { player.setScreen(screen); }
    void runEvent(const std::shared_ptr<FMEvent>& event, double time) override { player.runEvent(event, time); }
    void stepSimTo(float time) override { player.stepSimTo(time); }
    FMPlaybackView& player;
};

using HoverPlaybackTest = AnimationViewTest;

// The hovered player reaches 0.25 s in two steps driven by the view. The straight player runs the
// event to 0.25 s in one call. Equal images show that stepping through a hover gives the same
// frame as a direct run.
TEST_F(HoverPlaybackTest, TheHoveredFrameIsTheFrameOfTheEventRunToThatTime) {
    TwoArtboards screens;
    screens.a->setSize({100, 200});
    screens.b->setSize({100, 200});
    screens.a->setBackgroundColor(0xFFFFFFFFu);
    screens.b->setBackgroundColor(0xFFFFFFFFu);
    auto [box, boxB] = screens.pair("Box", {25, 100});
    box->setBackgroundColor(0xFF0000FFu);
    boxB->setBackgroundColor(0xFF0000FFu);
    // Only the destination box is moved and animated on CenterX, so the event has one visible
    // change and the frame at 0.25 s differs from the start.
    boxB->setX(75);
    boxB->setAnimationInfo(makeInfo(AnimationType::EaseBoth, 0.05, 0.4), PropertyId::CenterX);
    show(screens);
    editor->setCurrentScreen(screens.a);

    // Built after every screen edit so that the runtime copy sees the final positions and
    // animation.
    RuntimeCopy runtime(screens.root);
    // The two players share geometry, delegate and starting screen, so any later difference
    // between their frames comes only from how they were driven.
    auto makePlayer = [&] {
        auto* player = new FMPlaybackView(window.get(), false);
        player->setGeometry(0, 0, 100, 200);
        player->setDelegate(&runtime);
        player->setScreen(screens.a);
        return player;
    };
    FMPlaybackView* hovered = makePlayer();
    FMPlaybackView* straight = makePlayer();
    // Only the hovered player is wired to the view. The straight player is driven directly and is
    // never touched by mouse moves.
    PlayerControl control(*hovered);
    view->setPreview(&control);

    // displayIfNeeded forces any pending draw first, so the image reflects the latest run or step
    // rather than an older frame.
    auto frameOf = [](FMPlaybackView* player) {
        player->glLayer().displayIfNeeded();
        return player->glLayer().image();
    };
    const QImage start = frameOf(hovered);
    for (double t : {0.1, 0.25}) {
        // The pointer's x is 295 + 400 × t: 335 for t = 0.1 and 395 for t = 0.25. The first move
        // starts the preview and the second steps it further.
        script().setPointer({295 + 400 * t, 30});
        view->mouseMoved({});
        ASSERT_EQ(view->previewTime(), t);
    }
    straight->runEvent(screens.event, 0.25);
    const QImage shown = frameOf(hovered);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown, frameOf(straight));
    EXPECT_NE(shown, start) << "the box has moved";

    // Leaving the view puts the player back on the current screen, so its frame must equal the one
    // captured before any hover.
    view->mouseExited();  // back on the current screen
    EXPECT_EQ(frameOf(hovered), start);
    // Detached before `control` is destroyed at the end of the test, so the view keeps no pointer
    // to it.
    view->setPreview(nullptr);
}

}  // namespace
}  // namespace fm::testing
