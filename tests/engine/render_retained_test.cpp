// Frames drawn over the last one (RetainedFrame): after every kind of change a frame drawn over what the image holds is
// the frame drawn whole, only what changed is drawn again, and what is kept is dropped when the image, its size, clip
// or backdrop change, when told, and when a frame goes to GL.
#include <functional>
#include <random>
#include <vector>

#include "render_support.h"

namespace fm {
namespace {

using test::rgba;
using test::Tree;

// A w x h picture of four quadrants, the first in `colour`.
CGImageRef quadrants(int w, int h, uint32_t colour) {
    Bitmap b = Bitmap::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = x < w / 2 ? (y < h / 2 ? colour : rgba(0, 200, 0))
                                         : (y < h / 2 ? rgba(0, 0, 200) : rgba(250, 250, 0));
            std::memcpy(b.pixel(x, y), &c, 4);
        }
    return makeImage(std::move(b));
}

// An image and what it holds of the last frame drawn into it.
struct Image {
    int width, height;
    std::vector<uint8_t> pixels;
    RenderContext ctx{};
    RetainedFrame retained;
    Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0x33) {}
    ~Image() { context_destroy(&ctx); }
    // Over what the image holds (`retained`), or whole into fresh pixels (`fresh`).
    bool draw(Tree& t, Layer* root, test::TextureSource& pictures, bool fresh = false, Rect2 clip = {},
              uint32_t backdrop = 0xFF000000u) {
        if (rectIsZeroSized(clip)) clip = rect2(0, 0, float(width), float(height));
        if (fresh) std::fill(pixels.begin(), pixels.end(), uint8_t(0x77));
        return drawHierarchySoftware(&ctx, root, &t.doc, kMat23Identity, clip, pixels.data(), width, height,
                                     size_t(width) * 4, PixelOrder::RGBA, &pictures, &test::TextureSource::picture,
                                     backdrop, fresh ? nullptr : &retained);
    }
};

// Whether a frame drawn over the last one is the whole frame: the same pixels, but along the sides of the parts drawn
// again, where an anti-aliased outline crosses them (cairo scan-converts a curved or turned outline cut at a part's
// side by samples, not by areas, in the rows where the cut meets it: within 1/15 of a pixel's coverage, as a whole
// frame differs with the bands it is cut into), and there at few pixels. A layer left over from an earlier frame, or
// one missing, differs at far more pixels.
::testing::AssertionResult same_frame(const std::vector<uint8_t>& drawn, const std::vector<uint8_t>& whole) {
    int worst = 0;
    size_t differing = 0;
    for (size_t i = 0; i < drawn.size(); i += 4) {
        int d = 0;
        for (size_t c = 0; c < 4; ++c) d = std::max(d, std::abs(int(drawn[i + c]) - int(whole[i + c])));
        worst = std::max(worst, d);
        differing += d > 0;
    }
    if (worst <= 255 / 15 + 1 && differing <= drawn.size() / 4 / 200) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "differs by up to " << worst << " at " << differing << " pixels";
}

// A screen with what frames keep: opaque and translucent cards, a card casting a shadow off the pixel grid, a masking
// parent with a child sticking out (holding a round mask of its own), a translucent group, a picture, text and a turned
// card.
struct Screen {
    Tree t;
    test::TextureSource pictures;
    std::vector<CGImageRef> kept;  // pictures no longer shown
    Layer *root, *card, *translucent, *shadowed, *mask, *masked, *group, *grouped, *picture, *text, *turned, *inner;
    Screen() {
        root = t.rect(nullptr, 0, 0, 240, 200, rgba(245, 245, 245));
        card = t.rect(root, 10, 10, 50, 40, rgba(200, 30, 30));
        card->basic.corner_radius = 8;
        translucent = t.rect(root, 40, 30, 50, 40, rgba(30, 30, 200));
        translucent->opacity = 0.6f;
        translucent->basic.border_width = 3;
        translucent->basic.border_color = rgba(20, 160, 60);
        shadowed = t.rect(root, 120.3f, 12.6f, 60, 40, rgba(60, 120, 200));
        shadowed->basic.corner_radius = 10;
        shadowed->shadow_color = rgba(0, 0, 0, 160);
        shadowed->shadow_radius = 6;
        shadowed->shadow_offset_y = 3;
        mask = t.rect(root, 10, 90, 80, 60, rgba(220, 220, 120));
        mask->basic.corner_radius = 16;
        mask->masks_to_bounds = 1;
        masked = t.rect(mask, 50, 30, 50, 40, rgba(0, 150, 0));  // sticks out: clipped
        group = t.rect(root, 110, 80, 70, 60, rgba(240, 200, 0));
        group->opacity = 0.5f;
        grouped = t.rect(group, 20, 20, 40, 30, rgba(0, 0, 220));
        picture = t.rect(root, 190, 10, 40, 40, 0);
        picture->basic.asset_index = t.image_asset();
        picture->basic.corner_radius = 6;
        pictures.pictures[picture] = quadrants(8, 8, rgba(220, 0, 0));
        text = t.text(root, 100, 150, 130, 40, "Frames keep what did not change", "Helvetica", 14, rgba(20, 20, 120));
        turned = t.rect(root, 30, 160, 40, 25, rgba(160, 60, 160));
        turned->angle = 25;
        inner = t.rect(masked, 5, 5, 30, 30, rgba(250, 120, 0));  // a mask inside the mask, round
        inner->basic.corner_radius = 15;
        inner->masks_to_bounds = 1;
        t.rect(inner, 10, 10, 30, 30, rgba(0, 0, 0));
    }
};

enum class Redrawn { Nothing, Part, Whole };

struct Change {
    const char* name;
    std::function<void(Screen&)> apply;
    Redrawn redrawn;
};

// clang-format off
const std::vector<Change>& changes() {
    static const std::vector<Change> all = {
        {"nothing", [](Screen&) {}, Redrawn::Nothing},
        {"a card moved off the pixel grid", [](Screen& s) { s.card->x += 3.4f; s.card->y += 0.7f; }, Redrawn::Part},
        {"a card recoloured", [](Screen& s) { s.card->background_color = rgba(10, 200, 10); }, Redrawn::Part},
        {"a card resized", [](Screen& s) { s.card->width += 7; }, Redrawn::Part},
        {"a card's corners", [](Screen& s) { s.card->basic.corner_radius = 2; }, Redrawn::Part},
        {"a translucent card's opacity", [](Screen& s) { s.translucent->opacity = 0.3f; }, Redrawn::Part},
        {"a translucent card's border", [](Screen& s) { s.translucent->basic.border_width = 1; }, Redrawn::Part},
        {"a shadow caster moved a fraction", [](Screen& s) { s.shadowed->x += 0.37f; }, Redrawn::Part},
        {"a shadow caster moved by whole pixels", [](Screen& s) { s.shadowed->x += 4; s.shadowed->y -= 2; },
         Redrawn::Part},
        {"a shadow caster resized", [](Screen& s) { s.shadowed->width += 9; s.shadowed->height -= 5; },
         Redrawn::Part},
        {"a shadow's colour", [](Screen& s) { s.shadowed->shadow_color = rgba(120, 0, 0, 160); }, Redrawn::Part},
        {"a shadow's blur", [](Screen& s) { s.shadowed->shadow_radius = 3; }, Redrawn::Part},
        {"a masked child moved", [](Screen& s) { s.masked->x -= 12; s.masked->y -= 5; }, Redrawn::Part},
        {"a mask scrolled", [](Screen& s) { s.mask->basic.content_offset_x = 9; }, Redrawn::Part},
        {"a mask's corners", [](Screen& s) { s.mask->basic.corner_radius = 4; }, Redrawn::Part},
        {"a child of a translucent group moved", [](Screen& s) { s.grouped->x += 5; }, Redrawn::Part},
        {"a group's opacity", [](Screen& s) { s.group->opacity = 0.8f; }, Redrawn::Part},
        {"another picture for the same layer, the first kept", [](Screen& s) {
             s.kept.push_back(s.pictures.pictures[s.picture]);
             s.pictures.pictures[s.picture] = quadrants(8, 8, rgba(0, 0, 0)); }, Redrawn::Part},
        {"a picture layer moved", [](Screen& s) { s.picture->y += 20.5f; }, Redrawn::Part},
        {"a picture layer resized", [](Screen& s) { s.picture->width -= 11; }, Redrawn::Part},
        {"other text", [](Screen& s) { s.text->text.text_index = document_add_string(&s.t.doc, "Another text"); },
         Redrawn::Part},
        {"text coloured", [](Screen& s) { s.text->background_color = rgba(200, 0, 0); }, Redrawn::Part},
        {"two overlapping cards swapped", [](Screen& s) { removeFromParent(s.card); appendChild(s.root, s.card); },
         Redrawn::Part},
        {"a card hidden", [](Screen& s) { s.translucent->opacity = 0; }, Redrawn::Part},
        {"a card hidden behind an opaque one", [](Screen& s) {
             s.translucent->opacity = 1;
             s.translucent->basic.border_width = 0;
             s.translucent->background_color = rgba(30, 30, 200);
             s.translucent->x = s.card->x;
             s.translucent->y = s.card->y;
             s.translucent->width = 70;
             s.translucent->height = 60; }, Redrawn::Part},
        {"the screen recoloured", [](Screen& s) { s.root->background_color = rgba(0, 0, 0); }, Redrawn::Whole},
    };
    return all;
}
// clang-format on

class RetainedFrames : public ::testing::TestWithParam<Change> {};

INSTANTIATE_TEST_SUITE_P(Changes, RetainedFrames, ::testing::ValuesIn(changes()),
                         [](const ::testing::TestParamInfo<Change>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                             return name;
                         });

TEST_P(RetainedFrames, AFrameOverTheLastIsTheWholeFrame) {
    const Change& change = GetParam();
    Screen s;
    Image image(240, 200), fresh(240, 200);
    ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
    EXPECT_TRUE(image.retained.redrawn_whole) << "the first frame is drawn whole";
    change.apply(s);
    ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
    ASSERT_TRUE(fresh.draw(s.t, s.root, s.pictures, true));
    EXPECT_TRUE(same_frame(image.pixels, fresh.pixels));
    const RetainedFrame& r = image.retained;
    switch (change.redrawn) {
    case Redrawn::Nothing: EXPECT_EQ(r.redrawn_pixels, 0) << "an unchanged frame draws nothing"; break;
    case Redrawn::Part:
        EXPECT_FALSE(r.redrawn_whole);
        EXPECT_GT(r.redrawn_pixels, 0);
        EXPECT_LT(r.redrawn_pixels, 0.5 * 240 * 200);
        break;
    case Redrawn::Whole: EXPECT_TRUE(r.redrawn_whole); break;
    }
}

// The same layer in two places (two instances of one component tree): moving one instance draws both places right.
TEST(RetainedFrame, TheSameLayerShownInTwoPlacesIsKeptInEach) {
    Tree t;
    test::TextureSource none;
    Layer* root = t.rect(nullptr, 0, 0, 200, 120, rgba(255, 255, 255));
    Layer* component = t.rect(nullptr, 0, 0, 40, 30, rgba(200, 0, 0));
    component->basic.corner_radius = 6;
    t.rect(component, 10, 10, 20, 10, rgba(0, 0, 200));
    Layer* instances[2];
    for (int i = 0; i < 2; ++i) {
        instances[i] = t.make(LAYER_COMPONENT, root, 20 + 100.0f * i, 40, 0, 0);
        instances[i]->component = component;
    }
    Image image(200, 120), fresh(200, 120);
    ASSERT_TRUE(image.draw(t, root, none));
    for (const float dx : {7.5f, -3.25f, 0.0f}) {
        instances[0]->x += dx;
        component->background_color = dx == 0 ? rgba(0, 160, 0) : component->background_color;  // both change
        ASSERT_TRUE(image.draw(t, root, none));
        ASSERT_TRUE(fresh.draw(t, root, none, true));
        EXPECT_TRUE(same_frame(image.pixels, fresh.pixels)) << dx;
    }
}

// A picture freed and another made (possibly at the same address) is not taken for the one drawn before.
TEST(RetainedFrame, APictureFreedSinceIsDrawnAgain) {
    Screen s;
    Image image(240, 200), fresh(240, 200);
    ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
    for (int i = 0; i < 4; ++i) {
        s.pictures.pictures[s.picture].reset();
        s.pictures.pictures[s.picture] = quadrants(8, 8, rgba(uint8_t(60 * i), 0, 0));
        ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
        ASSERT_TRUE(fresh.draw(s.t, s.root, s.pictures, true));
        EXPECT_TRUE(same_frame(image.pixels, fresh.pixels)) << i;
    }
}

// What is kept goes with another image, size, clip or backdrop, when forgotten, and when a frame is left to GL.
TEST(RetainedFrame, IsDroppedWhenItNoLongerDescribesTheImage) {
    Screen s;
    Image image(240, 200);
    const Rect2 whole = rect2(0, 0, 240, 200), part = rect2(10, 10, 200, 150);
    struct Frame {
        const char* what;
        Rect2 clip;
        uint32_t backdrop;
        std::function<void()> before;
        bool drawnWhole;
    };
    const std::vector<Frame> frames = {
        {"the first", whole, 0xFF000000u, {}, true},
        {"the same", whole, 0xFF000000u, {}, false},
        {"another clip", part, 0xFF000000u, {}, true},
        {"the same clip", part, 0xFF000000u, {}, false},
        {"another backdrop", part, 0xFF0000FFu, {}, true},
        {"forgotten", part, 0xFF0000FFu, [&] { retained_frame_forget(&image.retained); }, true},
        {"another image", part, 0xFF0000FFu, [&] { std::vector<uint8_t>(image.pixels.size()).swap(image.pixels); },
         true},
        {"kept again", part, 0xFF0000FFu, {}, false},
        {"another size", part, 0xFF0000FFu, [&] { image.width = 230; }, true},
    };
    for (const Frame& f : frames) {
        if (f.before) f.before();
        ASSERT_TRUE(image.draw(s.t, s.root, s.pictures, false, f.clip, f.backdrop)) << f.what;
        EXPECT_EQ(image.retained.redrawn_whole, f.drawnWhole) << f.what;
    }
    // A frame only GL draws (a picture without a bitmap) draws nothing and forgets: the next is drawn whole.
    const CGImageRef kept = s.pictures.pictures[s.picture];
    s.pictures.pictures.erase(s.picture);
    EXPECT_FALSE(image.draw(s.t, s.root, s.pictures, false, part, 0xFF0000FFu));
    EXPECT_FALSE(image.retained.valid);
    s.pictures.pictures[s.picture] = kept;
    EXPECT_TRUE(image.draw(s.t, s.root, s.pictures, false, part, 0xFF0000FFu));
    EXPECT_TRUE(image.retained.redrawn_whole);
}

// A layer sliding past the screen's edge, which the screen clips (as the preview's screen does): every frame is drawn
// again only where the layer was and is, not wherever the screen's clip reaches, which changes with it.
TEST(RetainedFrame, ALayerSlidingPastTheScreensEdgeIsDrawnAgainOnlyWhereItMoves) {
    Screen s;
    s.root->masks_to_bounds = 1;
    Layer* sliding = s.t.rect(s.root, 200, 60, 60, 20, rgba(0, 120, 200));  // 20 past the right edge
    sliding->basic.corner_radius = 5;
    Image image(240, 200), fresh(240, 200);
    ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
    for (const float dx : {7.5f, 11.25f, -30.0f, 25.0f, -70.0f, 40.0f}) {  // -70: inside the screen; then out again
        sliding->x += dx;
        ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
        ASSERT_TRUE(fresh.draw(s.t, s.root, s.pictures, true));
        EXPECT_TRUE(same_frame(image.pixels, fresh.pixels)) << dx;
        if (dx == -70.0f || dx == 40.0f) continue;  // the screen's clip went or came: all it holds is drawn again
        EXPECT_LT(image.retained.redrawn_pixels, 0.1 * 240 * 200) << dx;
    }
}

// Text running on past its box inside a mask shows outside the rectangle its mask's children span (where the GL steps
// raise no depth): when a child moves, where the text shows changes with it, though the text did not change.
TEST(RetainedFrame, TextRunningPastItsMaskShowsOutsideWhatTheMasksChildrenSpan) {
    Tree t;
    test::TextureSource none;
    Layer* root = t.rect(nullptr, 0, 0, 240, 200, rgba(255, 255, 255));
    Layer* mask = t.rect(root, 20, 20, 160, 40, rgba(230, 230, 230));
    mask->masks_to_bounds = 1;
    t.text(mask, 4, 4, 150, 14, "Text that runs on for lines and lines past the bottom of its box and of its mask",
           "Helvetica", 14, rgba(20, 20, 120));
    // Two children sticking out below the mask: between them the text is hidden below the mask, until one moves in.
    t.rect(mask, 0, 30, 10, 40, rgba(0, 160, 0));
    Layer* corner = t.rect(mask, 150, 30, 10, 40, rgba(200, 0, 0));
    Image image(240, 200), fresh(240, 200);
    ASSERT_TRUE(image.draw(t, root, none));
    for (const float dy : {-30.0f, 30.0f, -12.0f}) {
        corner->y += dy;
        ASSERT_TRUE(image.draw(t, root, none));
        ASSERT_TRUE(fresh.draw(t, root, none, true));
        EXPECT_TRUE(same_frame(image.pixels, fresh.pixels)) << dy;
    }
}

// A layer taken from one translucent group into another at the same place and opacity (whose starts and ends look
// alike to the pairing) is drawn in its new group: its pixels over its old sibling's change.
TEST(RetainedFrame, ALayerMovedBetweenLikeGroupsIsDrawnInItsNewGroup) {
    Tree t;
    test::TextureSource none;
    Layer* root = t.rect(nullptr, 0, 0, 200, 120, rgba(255, 255, 255));
    Layer* groups[2];
    for (Layer*& g : groups) {
        g = t.rect(root, 20, 20, 120, 80, 0);
        g->opacity = 0.5f;
    }
    t.rect(groups[0], 10, 10, 50, 40, rgba(200, 0, 0));
    Layer* moved = t.rect(groups[1], 30, 20, 50, 40, rgba(0, 0, 200));
    t.rect(groups[1], 80, 30, 30, 30, rgba(0, 160, 0));
    Image image(200, 120), fresh(200, 120);
    ASSERT_TRUE(image.draw(t, root, none));
    for (int i = 0; i < 2; ++i) {
        removeFromParent(moved);
        appendChild(groups[i == 0 ? 0 : 1], moved);
        ASSERT_TRUE(image.draw(t, root, none));
        ASSERT_TRUE(fresh.draw(t, root, none, true));
        EXPECT_TRUE(same_frame(image.pixels, fresh.pixels)) << i;
    }
}

// Frames of a scene where a few layers change at random each time (moves off the grid, sizes, colours, opacity, order,
// turns, scrolling, pictures, texts): every frame drawn over the one before is the frame drawn whole.
TEST(RetainedFrame, ARunOfChangingFramesStaysTheWholeFrames) {
    Screen s;
    Image image(240, 200), fresh(240, 200);
    std::vector<Layer*> layers = {s.card,    s.translucent, s.shadowed, s.mask,   s.masked, s.group,
                                  s.grouped, s.picture,     s.text,     s.turned, s.inner};
    std::mt19937 random(61);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    int parts = 0;
    for (int frame = 0; frame < 150; ++frame) {
        for (int n = int(random() % 3); n >= 0; --n) {
            Layer* l = layers[random() % layers.size()];
            switch (random() % 9) {
            case 0: l->x += uniform(-6, 6), l->y += uniform(-6, 6); break;
            case 1: l->width = std::fmax(4.0f, l->width + uniform(-5, 5)); break;
            case 2: {  // shadows are of opaque cards
                const bool opaque = l == s.card || l == s.shadowed || l == s.mask;
                l->background_color = rgba(uint8_t(random()), uint8_t(random()), uint8_t(random()),
                                           opaque ? 255 : uint8_t(128 + random() % 128));
                break;
            }
            case 3: l->opacity = l == s.group || l == s.translucent ? uniform(0, 1) : 1; break;
            case 4:
                if (l->parent) {
                    Layer* p = l->parent;
                    removeFromParent(l);
                    appendChild(p, l);
                }
                break;
            case 5: s.pictures.pictures[s.picture] = quadrants(8, 8, rgba(uint8_t(random()), 0, 0)); break;
            case 6: s.text->text.text_index = document_add_string(&s.t.doc, frame % 2 ? "Odd" : "Even frame"); break;
            case 7: l->angle += uniform(-10, 10); break;
            default:
                if (l->kind == LAYER_BASIC) l->basic.content_offset_y = uniform(-4, 4);
                break;
            }
        }
        ASSERT_TRUE(image.draw(s.t, s.root, s.pictures));
        ASSERT_TRUE(fresh.draw(s.t, s.root, s.pictures, true));
        ASSERT_TRUE(same_frame(image.pixels, fresh.pixels)) << "frame " << frame;
        parts += !image.retained.redrawn_whole;
    }
    EXPECT_GT(parts, 75) << "most frames draw only what changed";
}

}  // namespace
}  // namespace fm
