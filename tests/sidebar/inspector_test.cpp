// The inspector bound to an edit controller over the editing tests' document: what it shows for each kind of
// selection, what its controls write back, and undo.
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>

#include <functional>

#include "editing/edit_harness.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ScriptedEventSource.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/FMPropertiesView.h"
#include "sidebar/NumberFields.h"
#include "sidebar_test_support.h"
#include "support/user_fonts.h"

using namespace fm;
using namespace fm::testing;

namespace {

class ScriptedAlerts : public AlertPresenter {
public:
    int answer = AlertFirstButtonReturn;
    std::vector<Alert> shown;
    int runModal(const Alert& alert) override {
        shown.push_back(alert);
        return answer;
    }
    void beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) override {
        shown.push_back(alert);
        if (completion) completion(answer);
    }
};

class InspectorTest : public EditTest {
protected:
    void SetUp() override {
        app();
        EditTest::SetUp();
        view = std::make_unique<FMPropertiesView>();
        view->setEditor(editor);
    }
    void TearDown() override {
        view.reset();
        EditTest::TearDown();
    }
    void select(const FMLayerList& layers) {
        editor->setSelection(layers);
        endTurn();
    }
    // A scrub of the control's label by the given steps. The label's loop pulls the drags itself, inside the
    // press, as the window system would deliver them.
    void scrub(ButtonBG* control, std::initializer_list<double> steps) {
        QWidget* window = control->window();
        auto source = ScriptedEventSource::install(window);
        const QPointF start = control->scrubber()->mapTo(window, QPointF(5, 5));
        double x = start.x();
        for (double step : steps) {
            x += step;
            source->leftMouseDragged({x, start.y()});
        }
        source->leftMouseUp({x, start.y()});
        pressInOneTurn(control->scrubber(), {5, 5});
        source->uninstall();
    }
    // A press handled in one turn of the main loop, as the window system's press is: a tracking loop it runs
    // stays inside that turn.
    static void pressInOneTurn(QWidget* widget, QPointF at) {
        mainQueue().async([widget, at] { sendMouse(widget, QEvent::MouseButtonPress, at, Qt::LeftButton); });
        drainMainQueue();
        endTurn();
    }
    static bool shown(QWidget* w) { return !w->isHidden(); }
    std::unique_ptr<FMPropertiesView> view;
};

}  // namespace

TEST_F(InspectorTest, WhatEachSelectionShows) {
    // Nothing selected.
    select({});
    EXPECT_TRUE(shown(view->sizePresetsButton));
    EXPECT_FALSE(shown(view->rotateField));
    EXPECT_FALSE(shown(view->scaleField));
    for (ButtonBG* field : {view->widthField, view->heightField, view->opacityTextfield, view->radiusField}) {
        EXPECT_EQ(field->stringValue(), "");
        EXPECT_EQ(field->textField()->placeholderText(), " ");
    }
    EXPECT_EQ(view->xField->textField()->placeholderText(), "");
    EXPECT_TRUE(shown(view->behaviorRow));
    EXPECT_FALSE(view->horizontalBehavior->isEnabled());
    EXPECT_FALSE(view->verticalBehavior->isEnabled());
    EXPECT_FALSE(view->blockTouches->isChecked());
    EXPECT_FALSE(view->blockTouches->isEnabled());

    // One artboard, the entry one, then another.
    select({d.home});
    EXPECT_TRUE(shown(view->sizePresetsButton));
    EXPECT_FALSE(shown(view->behaviorRow));
    for (ButtonBG* field :
         {view->opacityTextfield, view->rotateField, view->scaleField, view->shadowRadius, view->radiusField})
        EXPECT_FALSE(field->isEnabled());
    EXPECT_FALSE(view->shadowColor->isEnabled());
    EXPECT_FALSE(view->startArtboardButton->isEnabled());
    EXPECT_EQ(view->startArtboardButton->text(), "This is the Home Artboard");
    EXPECT_EQ(view->widthField->doubleValue(), 375);
    select({d.detail});
    EXPECT_TRUE(view->startArtboardButton->isEnabled());
    EXPECT_EQ(view->startArtboardButton->text(), "Set as Home Artboard");
    view->setStartArtboard();
    EXPECT_EQ(d.root->screens()[0], d.detail);
    EXPECT_EQ(view->startArtboardButton->text(), "This is the Home Artboard");

    // Two layers of different widths: W shows "Multiple", the height they share shows.
    d.knob->setSize({20, 30});
    d.badge->setSize({30, 30});
    select({d.badge, d.knob});
    EXPECT_EQ(view->widthField->stringValue(), "");
    EXPECT_EQ(view->widthField->textField()->placeholderText(), "Multiple");
    EXPECT_EQ(view->heightField->doubleValue(), 30);
    EXPECT_FALSE(shown(view->sizePresetsButton));
    EXPECT_TRUE(shown(view->rotateField));
    EXPECT_TRUE(view->opacityTextfield->isEnabled());

    // A text layer: no border, switch or behaviour rows; the text panel.
    select({d.title, d.badge});
    EXPECT_FALSE(shown(view->borderRow));
    EXPECT_FALSE(shown(view->checkboxRow));
    EXPECT_FALSE(shown(view->behaviorRow));
    EXPECT_TRUE(shown(view->fontView));
    EXPECT_FALSE(view->assetView->isEnabled());

    // A component instance: no shadow, border or switch rows; one component group; W, H, fill, asset disabled.
    auto second = d.off->createComponentInstance();
    second->setName(std::string("Button 2"));
    d.home->addSublayer(second);
    select({d.button, second, d.badge});
    EXPECT_FALSE(shown(view->shadowRow));
    EXPECT_FALSE(shown(view->borderRow));
    EXPECT_FALSE(shown(view->checkboxRow));
    EXPECT_TRUE(shown(view->symbolView));
    EXPECT_FALSE(shown(view->fontView));
    for (QWidget* control : std::initializer_list<QWidget*>{view->widthField, view->heightField,
                                                            view->backgroundColorWell, view->assetView})
        EXPECT_FALSE(control->isEnabled());
    std::vector<std::string> items;
    for (int i = 0; i < view->symbolStatePopup->count(); ++i)
        items.push_back(view->symbolStatePopup->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Button", "Off", "On"}));
    EXPECT_EQ(view->symbolStatePopup->currentIndex(), 1);
    view->changeState(2);
    EXPECT_EQ(d.button->componentScreen(), d.on);
    EXPECT_EQ(second->componentScreen(), d.on);

    // The stack closes the gaps of hidden rows.
    select({d.badge});
    int top = view->borderRow->geometry().top();
    EXPECT_EQ(view->shadowRow->geometry().top(), top + 27 + 1);
    view->borderRow->hide();
    EXPECT_EQ(view->shadowRow->geometry().top(), top);
}

TEST_F(InspectorTest, ControlsFollowTheLastLayer) {
    select({d.badge, d.knob});
    d.badge->setOpacity(0.25);
    d.knob->setOpacity(0.25);
    endTurn();
    // Values come from the first layer, notices from the last.
    EXPECT_EQ(view->opacityTextfield->stringValue(), "25%");
    d.badge->setOpacity(0.5);
    EXPECT_EQ(view->opacityTextfield->stringValue(), "25%");  // the first layer is not observed
    d.knob->setOpacity(0.75);
    EXPECT_EQ(view->opacityTextfield->textField()->placeholderText(), "Multiple");
    d.knob->setBackgroundColor(makeFMColor(1, 2, 3, 255));
    EXPECT_EQ(view->backgroundColorWell->fmColor(), makeFMColor(1, 2, 3, 255));
    d.knob->setPosition({200, 200});
    QApplication::processEvents();
    QTest::qWait(5);
    EXPECT_EQ(view->xField->textField()->placeholderText(), "Multiple");
    // A new selection drops the old observations.
    select({d.card});
    size_t before = d.knob->observationCount();
    select({d.badge});
    EXPECT_LT(d.knob->observationCount(), before + 1);
    EXPECT_EQ(d.card->observationCount(), 0u);
}

TEST_F(InspectorTest, TypedValuesAreWrittenToEveryLayer) {
    d.badge->setLockAspectRatio(true);
    select({d.badge, d.knob});
    view->widthField->textField()->setText("2*3+1");
    emit view->widthField->textField()->editingFinished();
    endTurn();
    EXPECT_EQ(d.badge->width(), 7);
    EXPECT_EQ(d.knob->width(), 7);
    EXPECT_EQ(d.badge->height(), 7);  // the aspect lock keeps it square
    EXPECT_EQ(d.knob->height(), 20);
    undo->undo();
    EXPECT_EQ(d.badge->width(), 30);
    EXPECT_EQ(d.knob->width(), 20);
    // X is the untransformed left edge.
    select({d.knob});
    view->xField->textField()->setText("10");
    emit view->xField->textField()->editingFinished();
    EXPECT_EQ(d.knob->position().x, 20);
}

// A field emptied by the user (its text deleted, blanks, or only its suffix left) stores 0, whether Return or Tab ends
// the typing: one undo step, which puts the value back. The colour picker's field follows the typing: emptied, it
// gives the colour 0 before the typing ends.
TEST_F(InspectorTest, AnEmptiedFieldStoresZero) {
    d.badge->setOpacity(0.5);
    d.badge->setBackgroundColor(makeFMColor(200, 100, 50, 255));
    select({d.badge});
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto emptyAndEnd = [&](IncrementingTextField* field, const std::string& shown, const std::string& zero,
                           const std::function<double()>& value, bool followsTyping,
                           std::initializer_list<const char*> leftovers) {
        const double old = value();
        for (const char* left : leftovers) {
            for (Qt::Key ending : {Qt::Key_Return, Qt::Key_Tab}) {
                SCOPED_TRACE(std::string("left \"") + left + "\", then " +
                             (ending == Qt::Key_Return ? "Return" : "Tab"));
                field->setFocus(Qt::MouseFocusReason);
                ASSERT_TRUE(field->hasFocus());
                EXPECT_EQ(field->text().toStdString(), shown);
                QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClick(field, Qt::Key_Backspace);
                QTest::keyClicks(field, left);
                endTurn();
                if (followsTyping) EXPECT_EQ(value(), 0);
                QTest::keyClick(field, ending);
                endTurn();
                EXPECT_EQ(field->text().toStdString(), zero);
                EXPECT_EQ(value(), 0);
                ASSERT_TRUE(undo->canUndo());
                undo->undo();
                endTurn();
                EXPECT_FALSE(undo->canUndo());
                EXPECT_EQ(value(), old);
                // The position fields follow their layer on a timer.
                EXPECT_TRUE(QTest::qWaitFor([&] { return field->text().toStdString() == shown; }))
                    << field->text().toStdString();
            }
        }
    };
    {
        SCOPED_TRACE("X");
        emptyAndEnd(view->xField->textField(), "325", "0", [&] { return d.badge->position().x - d.badge->width() / 2; },
                    false, {"", "  "});
    }
    {
        SCOPED_TRACE("opacity");
        emptyAndEnd(view->opacityTextfield->textField(), "50%", "0%", [&] { return d.badge->opacity(); }, false,
                    {"", "  ", "%"});
    }
    view->backgroundColorWell->wellPressed();
    SSColorPickerViewController* picker = view->backgroundColorWell->colorPicker();
    ASSERT_TRUE(picker);
    picker->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker->window()));
    {
        SCOPED_TRACE("red");
        emptyAndEnd(picker->redValue(), "200", "0", [&] { return double(FMColorRed(d.badge->backgroundColor())); },
                    true, {"", " "});
    }
    view->backgroundColorWell->closePopover();
}

TEST_F(InspectorTest, AScrubOverTwoLayersIsOneUndoStepNamedAfterTheProperty) {
    d.badge->setOpacity(0.2);
    d.card->setOpacity(0.6);
    select({d.badge, d.card});
    scrub(view->opacityTextfield, {3, 2});
    EXPECT_NEAR(d.badge->opacity(), 0.25, 1e-6);
    EXPECT_NEAR(d.card->opacity(), 0.65, 1e-6);
    EXPECT_EQ(view->opacityTextfield->stringValue(), "");  // the field changes no value of its own
    EXPECT_EQ(undo->undoActionName(), "Opacity");
    EXPECT_TRUE(undo->isUndoRegistrationEnabled());
    undo->undo();
    EXPECT_NEAR(d.badge->opacity(), 0.2, 1e-6);
    EXPECT_NEAR(d.card->opacity(), 0.6, 1e-6);
    EXPECT_FALSE(undo->canUndo());

    // Scrubbing W over two layers of different widths adds the same offset to each.
    d.knob->setSize({20, 20});
    d.badge->setSize({30, 30});
    select({d.badge, d.knob});
    scrub(view->widthField, {4});
    EXPECT_EQ(d.badge->width(), 34);
    EXPECT_EQ(d.knob->width(), 24);
}

TEST_F(InspectorTest, AScrubOfOneLayerNamesItsUndoStep) {
    // The names Edit > Undo and Edit > Redo show for a scrub of each field of one plain layer, and that undo
    // restores the layer.
    struct Case {
        const char* field;
        ButtonBG* FMPropertiesView::*control;
        const char* name;
    };
    const Case cases[] = {
        {"X", &FMPropertiesView::xField, "Center X"},       {"Y", &FMPropertiesView::yField, "Center Y"},
        {"W", &FMPropertiesView::widthField, "Resize"},     {"H", &FMPropertiesView::heightField, "Height"},
        {"angle", &FMPropertiesView::rotateField, "Angle"}, {"opacity", &FMPropertiesView::opacityTextfield, "Opacity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        d.badge->setSize({30, 30});
        d.badge->setOpacity(0.5);
        select({d.badge});
        const CGPoint position = d.badge->position();
        scrub(view.get()->*c.control, {2, 3});
        ASSERT_TRUE(undo->canUndo());
        EXPECT_EQ(undo->undoActionName(), c.name);
        // Undo and redo keep the gesture's name, whatever the inverses put back last.
        undo->undo();
        EXPECT_EQ(undo->redoActionName(), c.name);
        undo->redo();
        EXPECT_EQ(undo->undoActionName(), c.name);
        undo->undo();
        endTurn();
        EXPECT_EQ(d.badge->position().x, position.x);
        EXPECT_EQ(d.badge->position().y, position.y);
        EXPECT_EQ(d.badge->width(), 30);
        EXPECT_EQ(d.badge->angle(), 0);
        EXPECT_EQ(d.badge->opacity(), 0.5);
    }

    // A typed width likewise.
    view->widthField->textField()->setText("44");
    emit view->widthField->textField()->editingFinished();
    endTurn();
    EXPECT_EQ(d.badge->width(), 44);
    undo->undo();
    EXPECT_EQ(undo->redoActionName(), "Resize");
}

TEST_F(InspectorTest, OneGestureIsOneUndoStep) {
    // A scrub of W over several moves.
    d.badge->setSize({30, 30});
    select({d.badge});
    scrub(view->widthField, {2, 3, 4});
    EXPECT_EQ(d.badge->width(), 39);
    undo->undo();
    EXPECT_EQ(d.badge->width(), 30);

    // Holding the font size's stepper: every repeat comes in a turn of its own, the press is one step.
    d.title->setFontSize(12);
    select({d.title});
    StepperButton* up = view->fontSize->addButton();
    sendMouse(up, QEvent::MouseButtonPress, {4, 4}, Qt::LeftButton);
    for (int repeat = 0; repeat < 3; ++repeat) {
        emit up->clicked();
        endTurn();
    }
    sendMouse(up, QEvent::MouseButtonRelease, {4, 4}, Qt::NoButton);
    endTurn();
    EXPECT_GE(d.title->fontSize(), 15);
    undo->undo();
    EXPECT_EQ(d.title->fontSize(), 12);

    // A drag in the colour picker's area: the colour follows every move, one step in all.
    select({d.badge});
    const FMColor fill = d.badge->backgroundColor();
    view->backgroundColorWell->wellPressed();
    SSColorPickerViewController* picker = view->backgroundColorWell->colorPicker();
    ASSERT_TRUE(picker);
    ColorArea* area = picker->areaSlider();
    auto at = [area](double fx) {
        const QPointF p = area->mapTo(area->window(), QPointF(4.5 + (area->width() - 9) * fx, area->height() / 2.0));
        return CGPoint{p.x(), p.y()};
    };
    auto source = ScriptedEventSource::install(area->window());
    for (double fx : {0.2, 0.4, 0.6}) source->leftMouseDragged(at(fx));
    source->leftMouseUp(at(0.6));
    pressInOneTurn(area, {4.5, area->height() / 2.0});
    source->uninstall();
    EXPECT_NEAR(area->point().x(), 0.6, 0.01);
    EXPECT_NE(d.badge->backgroundColor(), fill);
    undo->undo();
    EXPECT_EQ(d.badge->backgroundColor(), fill);

    // Typing a hex colour a keystroke a turn; "ff0" on the way is a colour too, but no step of its own.
    QLineEdit* hex = picker->hexField();
    for (QString typed : {"f", "ff", "ff0", "ff00", "ff000", "ff0000"}) {
        hex->setText(typed);
        emit hex->textEdited(typed);
        endTurn();
    }
    emit hex->editingFinished();
    endTurn();
    EXPECT_EQ(FMColorRed(d.badge->backgroundColor()), 255);
    EXPECT_EQ(FMColorGreen(d.badge->backgroundColor()), 0);
    undo->undo();
    EXPECT_EQ(d.badge->backgroundColor(), fill);
    view->backgroundColorWell->closePopover();
}

// A family served through fontconfig's metric-compatible alias (the default family "Helvetica", drawn with Nimbus
// Sans) is not in the list but is not missing either: it shows as stored, unmarked.
TEST_F(InspectorTest, TheFontPopUpShowsAnAliasedFamilyUnmarked) {
    QComboBox* popup = view->fontFamilyPopup;
    ASSERT_EQ(popup->findData(QString("Helvetica")), -1) << "no face names itself Helvetica here";
    d.title->setFontFamily(std::string("Helvetica"));
    select({d.title});
    EXPECT_EQ(popup->currentText(), "Helvetica");
    EXPECT_FALSE(popup->itemData(popup->currentIndex(), Qt::ForegroundRole).isValid()) << "not greyed";
}

// A family that is not installed shows as the layer stores it, marked missing, and choosing it again keeps it; the
// mark goes once the layer's family is an installed one.
TEST_F(InspectorTest, TheFontPopUpShowsAMissingFamilyAsStored) {
    QComboBox* popup = view->fontFamilyPopup;
    ASSERT_GT(popup->count(), 1);
    const QString installed = popup->itemText(1);
    const int families = popup->count();
    d.title->setFontFamily(installed.toStdString());
    select({d.title});
    EXPECT_EQ(popup->currentText(), installed);

    d.title->setFontFamily(std::string("No Such Family"));
    select({});
    select({d.title});
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_EQ(popup->currentText(), "No Such Family (missing)");
    popup->setCurrentIndex(0);
    view->fontFamilyChanged();
    EXPECT_EQ(d.title->fontFamily(), std::optional<std::string>("No Such Family")) << "the stored name, unmarked";

    d.title->setFontFamily(installed.toStdString());
    select({});
    select({d.title});
    EXPECT_EQ(popup->currentText(), installed);
    EXPECT_EQ(popup->count(), families) << "no missing item left behind";
    popup->setCurrentIndex(popup->findText(installed) == 1 ? 2 : 1);
    const std::string other = popup->currentText().toStdString();
    view->fontFamilyChanged();
    EXPECT_EQ(d.title->fontFamily(), std::optional<std::string>(other));
}

// A family of the list whose font file was removed since the list was made is drawn in a substitute: it shows as
// missing, as a family never installed does.
TEST_F(InspectorTest, TheFontPopUpShowsAListedFamilyWhoseFileWasRemovedAsMissing) {
    const std::string path = fm::testing::installUserFont("Removed Faces", "RemovedFaces.ttf");
    view->updateFontFamilyPopup();
    QComboBox* popup = view->fontFamilyPopup;
    ASSERT_GE(popup->findData(QString("Removed Faces")), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    d.title->setFontFamily(std::string("Removed Faces"));
    select({d.title});
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_EQ(popup->currentText(), "Removed Faces (missing)");
    popup->setCurrentIndex(0);
    view->fontFamilyChanged();
    EXPECT_EQ(d.title->fontFamily(), std::optional<std::string>("Removed Faces")) << "the stored name, unmarked";
}

// X repeats a held key as presses; Qt marks them as repeats only when a repeat's release and press reach it
// together, which a loaded machine does not promise. However they come, a held arrow key is one undo step, in the
// inspector's fields and in the colour picker's; a later press is a step of its own.
TEST_F(InspectorTest, AHeldArrowKeyIsOneUndoStepHoweverXRepeatsIt) {
    enum class Repeats { Marked, ReleasedUnmarked, PressesOnly };
    auto send = [](QWidget* field, QEvent::Type type, bool autoRepeat, quint64 time) {
        QKeyEvent key(type, Qt::Key_Up, Qt::NoModifier, QString(), autoRepeat);
        key.setTimestamp(time);
        QCoreApplication::sendEvent(field, &key);
        endTurn();
    };
    quint64 time = 1000;
    auto hold = [&](QWidget* field, Repeats how) {
        time += 500;
        send(field, QEvent::KeyPress, false, time);
        for (int i = 0; i < 3; ++i) {
            time += 33;
            if (how != Repeats::PressesOnly) send(field, QEvent::KeyRelease, how == Repeats::Marked, time);
            send(field, QEvent::KeyPress, how == Repeats::Marked, time);
        }
        time += 200;
        send(field, QEvent::KeyRelease, false, time);
    };
    select({d.badge});
    view->backgroundColorWell->wellPressed();
    SSColorPickerViewController* picker = view->backgroundColorWell->colorPicker();
    ASSERT_TRUE(picker);
    struct Field {
        const char* name;
        QWidget* field;
        std::function<double()> value;
    };
    const Field fields[] = {
        {"X", view->xField->textField(), [this] { return d.badge->position().x; }},
        {"red", picker->redValue(), [this] { return double(FMColorRed(d.badge->backgroundColor())); }},
    };
    for (const auto& f : fields)
        for (Repeats how : {Repeats::Marked, Repeats::ReleasedUnmarked, Repeats::PressesOnly}) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(int(how)));
            const double before = f.value();
            hold(f.field, how);
            EXPECT_EQ(f.value(), before + 4);
            hold(f.field, how == Repeats::Marked ? Repeats::PressesOnly : Repeats::Marked);
            EXPECT_EQ(f.value(), before + 8);
            undo->undo();
            EXPECT_EQ(f.value(), before + 4) << "the second hold is a step of its own";
            undo->undo();
            EXPECT_EQ(f.value(), before) << "the first hold went back in one step";
            endTurn();
            view->updatePositionFields();  // as the inspector's 1 ms timer does after a move
        }
    view->backgroundColorWell->closePopover();
}

TEST_F(InspectorTest, LabelsSwitchesAndWells) {
    d.badge->setOpacity(0);
    d.badge->setBorderWidth(0);
    d.badge->setBorderColor(makeFMColor(9, 8, 7, 0));
    d.knob->setBackgroundColor(makeFMColor(10, 20, 30, 0));
    d.badge->setBackgroundColor(makeFMColor(40, 50, 60, 0));
    select({d.badge, d.knob});
    view->blockTouches->setChecked(true);
    view->blockTouchesChanged();
    EXPECT_FLOAT_EQ(d.badge->opacity(), 0.01f);
    EXPECT_FALSE(d.badge->forwardUnusedTouches());
    view->borderLabelClicked();
    EXPECT_EQ(d.badge->borderWidth(), 1);
    EXPECT_EQ(d.badge->borderColor(), makeFMColor(9, 8, 7, 255));
    view->fillLabelClicked();
    EXPECT_EQ(d.badge->backgroundColor(), makeFMColor(40, 50, 60, 255));
    EXPECT_EQ(d.knob->backgroundColor(), makeFMColor(10, 20, 30, 255));
    view->strokeColorWell->setColor(PickerColor::fromFMColor(makeFMColor(255, 0, 0, 255)));
    d.knob->setBorderWidth(0);
    view->strokeColorChanged();
    EXPECT_EQ(d.knob->borderColor(), makeFMColor(255, 0, 0, 255));
    EXPECT_EQ(d.knob->borderWidth(), 1);
    view->horizontalBehavior->setCurrentIndex(1);
    view->horizontalBehaviorChanged();
    EXPECT_EQ(d.knob->horizontalBehavior(), Behavior::Drag);
    EXPECT_EQ(view->stateForType(PropertyId::Opacity), 0);
}

TEST_F(InspectorTest, PresetsShowLandscapeTitlesWithAltAndResizeScreens) {
    QStringList portrait = view->presetTitles(false), landscape = view->presetTitles(true);
    EXPECT_TRUE(portrait.contains("iPhone 14 (390 x 844)"));
    EXPECT_FALSE(portrait.contains("iPhone 14 Landscape (844 x 390)"));
    EXPECT_TRUE(landscape.contains("iPhone 14 Landscape (844 x 390)"));
    EXPECT_TRUE(landscape.contains("iPad Pro 12.9\" Landscape (1366 x 1024)"));
    EXPECT_TRUE(portrait.contains("iPad Pro 11\" (834 x 1194)"));
    EXPECT_TRUE(landscape.contains("Apple Watch 38mm (272 x 340)"));  // watches have no landscape item
    EXPECT_EQ(portrait.size(), landscape.size());
    EXPECT_EQ(portrait[0], "Size Presets");
    EXPECT_EQ(portrait[1], "Enter Custom Size...");

    view->sizePresetChosen("iPhone 14 Landscape (844 x 390)");
    for (const auto& screen : d.root->screens()) {
        EXPECT_EQ(screen->width(), 844);
        EXPECT_EQ(screen->height(), 390);
    }
    view->sizePresetChosen("Something odd");  // no size in it: nothing happens
    EXPECT_EQ(d.home->width(), 844);

    QWidget window;
    view->setParent(&window);
    window.show();
    select({d.badge, d.knob});
    view->sizePresetChosen("Enter Custom Size...", true);
    EXPECT_EQ(editor->selection(), FMLayerList{d.home});
    EXPECT_EQ(window.focusWidget(), view->widthField->textField());
    view->setParent(nullptr);

    for (int i = 0; i < view->fontFamilyPopup->count(); ++i)
        EXPECT_FALSE(view->fontFamilyPopup->itemText(i).startsWith('.'));
    EXPECT_GT(view->fontFamilyPopup->count(), 0);
}

TEST_F(InspectorTest, ReplacingASharedAssetAsks) {
    auto alerts = std::make_shared<ScriptedAlerts>();
    auto previous = setAlertPresenter(alerts);
    auto bitmap = [](uint8_t shade) {
        Bitmap b = Bitmap::make(2, 2);
        std::fill(b.data.begin(), b.data.end(), shade);
        return FMImage::imageWithCGImage(std::make_shared<const Bitmap>(std::move(b)), 1);
    };
    FMImagePtr old = bitmap(100), replacement = bitmap(200), other = bitmap(50);
    for (const auto& layer : {d.badge, d.knob, d.slider}) layer->setImage(old);
    for (int answer : {AlertSecondButtonReturn, AlertFirstButtonReturn}) {
        for (const auto& layer : {d.badge, d.knob, d.slider}) layer->setImage(old);
        select({d.badge});
        alerts->answer = answer;
        view->assetView->_setAssetAndNotifyTarget(replacement);
        ASSERT_EQ(alerts->shown.size(), 1u);
        const Alert& alert = alerts->shown.back();
        EXPECT_EQ(alert.messageText, "Update All Assets?");
        EXPECT_EQ(alert.informativeText,
                  "Would you like to change all 3 layers that use this asset? Layers in other components with this "
                  "asset will not be changed.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Change & Select Similar", "Just Selected Layer"}));
        alerts->shown.clear();
        EXPECT_EQ(d.badge->image(), replacement);
        bool all = answer == AlertFirstButtonReturn;
        EXPECT_EQ(d.knob->image(), all ? replacement : old);
        EXPECT_EQ(d.slider->image(), all ? replacement : old);
        EXPECT_EQ(editor->countOfSelection(), all ? 3u : 1u);
        // One undo step either way.
        endTurn();
        undo->undo();
        EXPECT_EQ(d.badge->image(), old);
        EXPECT_EQ(d.knob->image(), old);
    }
    // Layers with different assets: no question.
    d.knob->setImage(other);
    select({d.badge, d.knob});
    view->assetView->_setAssetAndNotifyTarget(replacement);
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(d.knob->image(), replacement);
    setAlertPresenter(previous);
}

// A picture pasted in the asset well that came after the selection moved on goes to the layers the well showed, as
// one undoable change (in a component the user has left too), and nowhere when they have left the document meanwhile.
TEST_F(InspectorTest, ALatePasteGoesToItsLayersWhileTheyAreInTheDocument) {
    const FMImagePtr picture = FMImage::imageWithData(std::vector<uint8_t>(
        {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,    0,    13,  'I',  'H',  'D',  'R',  0,
         0,    0,    1,    0,    0,    0,    1,    8,    0,    0,    0,    0,   0x3A, 0x7E, 0x9B, 0x55, 0,
         0,    0,    10,   'I',  'D',  'A',  'T',  0x78, 0x9C, 0x63, 0x60, 0,   0,    0,    2,    0,    1,
         0x48, 0xAF, 0xA4, 0x71, 0,    0,    0,    0,    'I',  'E',  'N',  'D', 0xAE, 0x42, 0x60, 0x82}));
    ASSERT_TRUE(picture);
    select({d.slider});
    const auto before = snapshot();
    editor->removeLayers({d.knob});
    endTurn();
    const auto removed = snapshot();
    view->pastedAssetForLayers(picture, {d.knob});
    endTurn();
    expectDocument(removed, "a paste for a layer that left the document");
    undo->undo();
    endTurn();
    expectDocument(before, "the removal undone");
    view->pastedAssetForLayers(picture, {d.knob});
    endTurn();
    EXPECT_EQ(d.knob->image(), picture);
    EXPECT_EQ(d.slider->image(), nullptr);  // the selection, not shown when Paste was chosen
    undo->undo();
    EXPECT_EQ(d.knob->image(), nullptr);

    // A layer of a component the user has left meanwhile is still in the document.
    const FMLayerPtr instance = editor->makeComponentContaining({d.knob});
    ASSERT_TRUE(instance && instance->componentScreen());
    ASSERT_FALSE(instance->componentScreen()->sublayers().empty());
    const FMLayerPtr inComponent = instance->componentScreen()->sublayers().front();
    editor->pushComponent(instance);
    endTurn();
    editor->popComponent();
    endTurn();
    view->pastedAssetForLayers(picture, {inComponent});
    endTurn();
    EXPECT_EQ(inComponent->image(), picture);
}
