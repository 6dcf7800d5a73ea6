// Edits that would nest a document deeper than the process admits (what a read of it would refuse on the smallest
// thread stack, here that of `ulimit -s 1024`) are refused where they are made: the user is told why and nothing
// changes. The same edits on a document one level shallower go through, undo and redo.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "editing/FMEditController.h"
#include "editing/edit_harness.h"
#include "model/FMLayer.h"
#include "support/thread_stack.h"

namespace fm::testing {
namespace {

class DepthRefusalTest : public EditTest {
protected:
    void SetUp() override {
        EditTest::SetUp();
        editor->setRefusalHandler([this](const std::string& message, const std::string& information) {
            refusals.push_back(message + " / " + information);
        });
    }

    // makeDeepPrototype's document: a chain of layers on "Screen" (through a component's screen with `component`),
    // and "Next" holding one layer.
    void openDeep(size_t depth, bool component) {
        EditDocument document;
        document.root = makeDeepPrototype(depth, component);
        open(std::move(document));
    }
    FMScreenPtr screenNamed(const std::string& name) const {
        for (const auto& screen : editor->basePrototype()->screens())
            if (screen->name() == name) return screen;
        return nullptr;
    }
    FMLayerPtr chainTop() const { return screenNamed("Screen")->sublayers().front(); }
    FMLayerPtr nextLayer() const { return screenNamed("Next")->sublayers().front(); }
    size_t depth() const { return prototypeLayerDepth(*editor->basePrototype()); }

    ScopedDefaultThreadStack stack{size_t(1) << 20};
    const size_t admitted = admittedLayerDepth();
    std::vector<std::string> refusals;
};

TEST_F(DepthRefusalTest, AnEditThatWouldNestTooDeeplyIsRefusedAndToldAndTheSameOneLevelLessGoesThrough) {
    ASSERT_LT(admitted, kMostLayerDepth) << "the small stack admits less than the most";
    const struct {
        const char* name;
        size_t deepens;              // by how many levels the edit deepens the document
        bool component;              // the chain runs through a component's screen
        std::function<bool()> edit;  // answers whether the edit went through
    } cases[] = {
        {"group the chain", 1, false, [this] { return editor->groupLayers({chainTop()}, CGRectNull) != nullptr; }},
        {"make a component of the chain", 2, false,
         [this] { return editor->makeComponentContaining({chainTop()}) != nullptr; }},
        {"move the chain into a layer", 1, false,
         [this] { return editor->addLayers({chainTop()}, nextLayer(), -1) == AddResult::Added; }},
        {"paste a copy of the chain into a layer", 1, false,
         [this] { return editor->addNewLayers({chainTop()->copy()}, nextLayer(), -1) == AddResult::Added; }},
        {"paste a screen holding the chain in a layer", 1, false,
         [this] {
             auto screen = std::make_shared<FMScreen>("Pasted", CGSize{320, 480});
             auto wrapper = makeLayer("Wrapper");
             wrapper->addSublayer(chainTop()->copy());
             screen->addSublayer(wrapper);
             return editor->addNewLayers({screen}, nullptr, 0) == AddResult::Added;
         }},
        {"show a component screen as deep as the chain", 2, false,
         [this] {
             // A component whose screen is a copy of the chain's.
             auto component = std::make_shared<FMPrototype>();
             auto shown = std::dynamic_pointer_cast<FMScreen>(screenNamed("Screen")->copy());
             component->addScreen(shown);
             editor->basePrototype()->addComponent(component);
             editor->replaceLayer(nextLayer(), shown);
             return nextLayer()->componentScreen() == shown;
         }},
        // The component's own screen is shallow; the instance that shows it lies deep.
        {"group inside a component shown deep", 1, true,
         [this] {
             const auto inner = editor->basePrototype()->masterComponents().front()->screens().front();
             return editor->groupLayers({inner->sublayers().front()}, CGRectNull) != nullptr;
         }},
    };
    const std::string told = "The layers cannot be nested more than " + std::to_string(admitted) +
                             " levels deep. / A larger stack limit (ulimit -s) lets Fablemark open more deeply "
                             "nested documents.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openDeep(admitted + 1 - c.deepens, c.component);
        undo->removeAllActions();
        refusals.clear();
        const auto before = snapshot();
        EXPECT_FALSE(c.edit());
        endTurn();
        EXPECT_EQ(refusals, std::vector<std::string>{told});
        EXPECT_FALSE(undo->canUndo()) << "a refused edit leaves nothing to undo";
        expectDocument(before, "the refused edit changed it");
        EXPECT_EQ(depth(), admitted + 1 - c.deepens);

        openDeep(admitted - c.deepens, c.component);
        refusals.clear();
        doUndoRedo([&] { EXPECT_TRUE(c.edit()); });
        EXPECT_TRUE(refusals.empty());
        EXPECT_EQ(depth(), admitted);
    }
}

}  // namespace
}  // namespace fm::testing
