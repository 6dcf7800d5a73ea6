// Align, distribute and pixel-align: edge tables, and every move undoable through the edit controller.
#include <gtest/gtest.h>

#include "editing/Alignment.h"
#include "editing/edit_harness.h"

namespace fm::testing {
namespace {

class AlignmentTest : public EditTest {
protected:
    // Three 10 x 10 layers on Settings (375 x 667), anchored at their top-left corner.
    FMLayerList threeLayers(std::initializer_list<CGPoint> origins) {
        // Each layer gets a name from L1 upward.
        FMLayerList layers;
        int n = 0;
        for (CGPoint origin : origins) {
            auto layer = makeLayer("L" + std::to_string(++n), origin, {10, 10});
            // With the anchor at the top-left corner, a layer's position is its origin, so each
            // given point is where that layer's corner lands.
            layer->setAnchorPoint({0, 0});
            d.settings->addSublayer(layer);
            layers.push_back(layer);
        }
        endTurn();
        return layers;
    }
};

TEST_F(AlignmentTest, EdgesAlignAmongSiblingsThenToTheParent) {
    // f measures the edge being aligned, property is the axis that moves, and the two values are
    // the edge that every layer should share after the first call and after the second.
    struct Row {
        const char* label;
        RectFunction f;
        int64_t property;
        double amongSiblings, toParent;
    };
    // The siblings span x 10..40 and y 5..90 on a 375 x 667 screen.
    const Row rows[] = {
        {"left", CGRectGetMinX, PropertyId::CenterX, 10, 0},
        {"centre", CGRectGetMidX, PropertyId::CenterX, 25, 187.5},
        {"right", CGRectGetMaxX, PropertyId::CenterX, 40, 375},
        {"top", CGRectGetMinY, PropertyId::CenterY, 5, 0},
        {"middle", CGRectGetMidY, PropertyId::CenterY, 47.5, 333.5},
        {"bottom", CGRectGetMaxY, PropertyId::CenterY, 90, 667},
    };
    // For centre, the siblings span 10..40, so every 10-wide layer is centred at 25 (origin 20);
    // the second call centres each layer at 375 / 2 = 187.5.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        FMLayerList layers = threeLayers({{10, 5}, {20, 40}, {30, 80}});
        // The first call aligns the layers with each other. Once they are already aligned, the
        // same call aligns them with their parent's edge.
        auto steps = doUndoRedo([&] { edgeAligner(layers, row.property, row.f, *editor); });
        EXPECT_EQ(steps.actionName, "Move");
        for (const auto& layer : layers) EXPECT_DOUBLE_EQ(row.f(layer->extentsInSuperLayer()), row.amongSiblings);
        doUndoRedo([&] { edgeAligner(layers, row.property, row.f, *editor); });
        for (const auto& layer : layers) EXPECT_DOUBLE_EQ(row.f(layer->extentsInSuperLayer()), row.toParent);
    }

    open(EditDocument::make());
    FMLayerList layers = threeLayers({{10, 5}, {20, 40}, {30, 80}});
    // The left edges 10, 20 and 30 go to 10, which moves the layers 0, 10 and 20; the largest
    // move, 20, is returned. An empty list moves nothing and returns 0.
    EXPECT_EQ(align(layers, PropertyId::CenterX, CGRectGetMinX, *editor, 10), 20) << "the largest move";
    EXPECT_EQ(align({}, PropertyId::CenterX, CGRectGetMinX, *editor, 10), 0);
}

TEST_F(AlignmentTest, SingleLayersAndLayersOfDifferentParentsGoToTheirParent) {
    // Badge (in Header, 375 wide, from x 0) and Row (in Panel, 300 wide): each to its own parent's left edge.
    doUndoRedo([&] { edgeAligner({d.badge, d.row, d.home}, PropertyId::CenterX, CGRectGetMinX, *editor); });
    EXPECT_DOUBLE_EQ(d.badge->extentsInSuperLayer().origin.x, 0);
    EXPECT_DOUBLE_EQ(d.row->extentsInSuperLayer().origin.x, 0);
    EXPECT_EQ(d.home->position().x, 0) << "screens never move";

    doUndoRedo([&] { edgeAligner({d.knob}, PropertyId::CenterY, CGRectGetMaxY, *editor); });
    EXPECT_DOUBLE_EQ(CGRectGetMaxY(d.knob->extentsInSuperLayer()), 667);

    // A list that holds only screens, or an empty list, changes nothing in the document.
    auto before = snapshot();
    edgeAligner({d.home, d.detail}, PropertyId::CenterX, CGRectGetMinX, *editor);
    edgeAligner({}, PropertyId::CenterX, CGRectGetMinX, *editor);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(AlignmentTest, DistributeSpacesTheMiddleLayersEvenly) {
    struct Row {
        const char* label;
        bool horizontal;
        std::vector<CGPoint> origins;
        std::vector<double> expected;  // leading edges, in the order given
    };
    // Four across: sorted by origin, the layers sit at 0, 10, 30 and 100, and the outer ones stay.
    // 110 - 40 = 70 points of space give three gaps of 70 / 3, rounded to 23, so the middle layers
    // land at 0 + 10 + 23 = 33 and 33 + 10 + 23 = 66.
    const Row rows[] = {
        {"three across", true, {{0, 0}, {15, 50}, {100, 20}}, {0, 50, 100}},
        {"three down, given out of order", false, {{0, 100}, {50, 0}, {20, 15}}, {100, 0, 50}},
        {"four across, gaps rounded to whole points", true, {{30, 0}, {0, 0}, {100, 0}, {10, 0}}, {66, 0, 100, 33}},
        {"two: nothing moves", true, {{0, 0}, {90, 0}}, {0, 90}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        FMLayerList layers;
        for (CGPoint origin : row.origins) {
            auto layer = makeLayer("L", origin, {10, 10});
            layer->setAnchorPoint({0, 0});
            d.settings->addSublayer(layer);
            layers.push_back(layer);
        }
        endTurn();
        auto before = snapshot();
        distribute(layers, *editor, row.horizontal);
        endTurn();
        for (size_t i = 0; i < layers.size(); ++i) {
            CGRect r = layers[i]->extentsInSuperLayer();
            EXPECT_DOUBLE_EQ(row.horizontal ? r.origin.x : r.origin.y, row.expected[i]) << i;
        }
        // With two layers nothing moves, so undo is checked only for three or more.
        if (layers.size() >= 3) {
            undo->undo();
            EXPECT_EQ(snapshot(), before);
        }
    }

    // In a turned, scaled parent sizes and gaps are measured in that parent (not in canvas units).
    open(EditDocument::make());
    FMLayerList inCard;
    for (double x : {0.0, 15.0, 100.0}) {
        auto layer = makeLayer("In card", {x, 0}, {10, 10});
        layer->setAnchorPoint({0, 0});
        d.card->addSublayer(layer);
        inCard.push_back(layer);
    }
    distribute(inCard, *editor, true);
    // Measured in the card: the span 0..110 holds 80 points of space, which gives two gaps of 40,
    // so the middle layer's origin is 10 + 40 = 50.
    EXPECT_NEAR(inCard[1]->extentsInSuperLayer().origin.x, 50, 1e-9);
}

TEST_F(AlignmentTest, PixelAlignPutsTheCornerOnAWholePoint) {
    // The corner layer's origin is its position, (10.4, 7.6), which rounds to (10, 8). The centred
    // layer is 11 wide, so its origin is 10.7 - 5.5 = 5.2; that goes to 5, and its position
    // becomes 10.5.
    auto corner = makeLayer("Corner", {10.4, 7.6}, {10, 10});
    corner->setAnchorPoint({0, 0});
    auto centred = makeLayer("Centred", {10.7, 3}, {11, 11});
    d.settings->addSublayer(corner);
    d.settings->addSublayer(centred);
    endTurn();
    doUndoRedo([&] {
        pixelAlign({corner, centred, d.home}, PropertyId::CenterX, *editor);
        pixelAlign({corner}, PropertyId::CenterY, *editor);
    });
    EXPECT_EQ(corner->position().x, 10);
    EXPECT_EQ(corner->position().y, 8);
    EXPECT_EQ(centred->position().x, 10.5) << "origin 5.2 goes to 5";
}

}  // namespace
}  // namespace fm::testing
