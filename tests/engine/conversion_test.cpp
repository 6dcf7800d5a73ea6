#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/Conversion.h"
#include "model/FMPrototype.h"
#include "model/PropertyIds.h"
#include "platform/gl/GLContext.h"
#include "support/prototype_fixtures.h"
#include "util/StretchyBuffer.h"

namespace fm {
namespace {

using testing::appendTransition;
using testing::makeEvent;
using testing::makeInfo;
using testing::makeLayer;

// An initialised runtime document and mappings, converted from a prototype.
class ConversionTest : public ::testing::Test {
protected:
    RuntimeDocument doc{};
    DocumentMappings mappings;
    Error error;

    void SetUp() override { document_init(&doc); }
    void TearDown() override {
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }

    bool Convert(const FMPrototypePtr& prototype) {
        return createDocumentFromFMDocument(prototype, &doc, &mappings, &error);
    }
    Layer* Runtime(const FMLayerPtr& layer) { return map_get_ptr<Layer>(&mappings.FMLayerToLayer, layer.get()); }
    Transition* Runtime(const FMEventPtr& event) {
        return map_get_ptr<Transition>(&mappings.FMEventToTransition, event.get());
    }
    const char* String(uint16_t index) { return doc.strings_sb[index]; }
    // Whether the document is the empty one a failed conversion leaves.
    void ExpectEmpty() {
        EXPECT_EQ(sb_count(doc.strings_sb), 1);
        EXPECT_STREQ(doc.strings_sb[0], "NULL str");
        EXPECT_EQ(sb_count(doc.fonts_sb), 1);
        EXPECT_EQ(sb_count(doc.artboards_sb), 0);
        EXPECT_EQ(sb_count(doc.assets_sb), 0);
        EXPECT_EQ(sb_count(doc.all_transitions_sb), 0);
        EXPECT_TRUE(mappings.retained_FMImages_sb.empty());
        EXPECT_EQ(map_count(&mappings.FMLayerToLayer), 0u);
    }
};

TEST(ConversionTables, PropertyNumberingFrozenMaskAndDriverFields) {
    // The rows of model/PropertyTable.h by name (tests/engine/numbering_tables_test.cpp holds their numbers).
    using P = RuntimeProperty;
    constexpr uint8_t kNoIndex = 255;
    const struct {
        int64_t id;
        uint8_t index;
        uint8_t field;
    } rows[] = {
        {PropertyId::CenterX, uint8_t(P::CenterX), layer_field::position_x},
        {PropertyId::CenterY, uint8_t(P::CenterY), layer_field::position_y},
        {PropertyId::Angle, uint8_t(P::Angle), layer_field::angle},
        {PropertyId::Scale, uint8_t(P::Scale), layer_field::scale},
        {PropertyId::Width, uint8_t(P::Width), layer_field::width},
        {PropertyId::Height, uint8_t(P::Height), layer_field::height},
        {PropertyId::Opacity, uint8_t(P::Opacity), layer_field::opacity},
        {PropertyId::FillColor, uint8_t(P::FillColor), layer_field::background_color},
        {PropertyId::ScrollX, uint8_t(P::ScrollX), layer_field::content_offset_x},
        {PropertyId::ScrollY, uint8_t(P::ScrollY), layer_field::content_offset_y},
        {PropertyId::Radius, uint8_t(P::Radius), layer_field::corner_radius},
        {PropertyId::FontSize, uint8_t(P::FontSize), layer_field::font_size},
        {PropertyId::StrokeWidth, uint8_t(P::StrokeWidth), layer_field::border_width},
        {PropertyId::StrokeColor, uint8_t(P::StrokeColor), layer_field::border_color},
        {PropertyId::ShadowX, uint8_t(P::ShadowX), layer_field::shadow_offset_x},
        {PropertyId::ShadowY, uint8_t(P::ShadowY), layer_field::shadow_offset_y},
        {PropertyId::ShadowBlur, uint8_t(P::ShadowBlur), layer_field::shadow_radius},
        {PropertyId::ShadowColor, uint8_t(P::ShadowColor), layer_field::shadow_color},
        {PropertyId::Media, uint8_t(P::Media), kNoDrivableField},
        {PropertyId::Text, uint8_t(P::Text), kNoDrivableField},
        {PropertyId::MediaTime, uint8_t(P::MediaTime), layer_field::media_time},
        {PropertyId::ComponentArtboard, uint8_t(P::ComponentArtboard), kNoDrivableField},
        {PropertyId::MediaPaused, uint8_t(P::MediaPaused), kNoDrivableField},
        {PropertyId::MediaVolume, uint8_t(P::MediaVolume), layer_field::media_volume},
        // Properties of the model alone: no index, no field.
        {PropertyId::None, kNoIndex, kNoDrivableField},
        {PropertyId::HorizontalBehavior, kNoIndex, kNoDrivableField},
        {PropertyId::MaskSublayers, kNoIndex, kNoDrivableField},
        {PropertyId::VerticalBehavior, kNoIndex, kNoDrivableField},
        {PropertyId::AnchorX, kNoIndex, kNoDrivableField},
        {PropertyId::AnchorY, kNoIndex, kNoDrivableField},
        // Ids no row has (unused, or past the last): no index, and a driver falls back on position x.
        {8, kNoIndex, layer_field::position_x},
        {PropertyId::Last + 1, kNoIndex, layer_field::position_x},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(propertyIndexForFMProperty(row.id), row.index);
        EXPECT_EQ(offset_for_driavable_FMProperty(row.id), row.field);
    }
    // Model bit id - 1 becomes runtime bit index(id); bits of ids without an index are dropped.
    uint64_t model = 0;
    setMaskBit(&model, PropertyId::Angle, true);
    setMaskBit(&model, PropertyId::MediaPaused, true);
    setMaskBit(&model, PropertyId::MaskSublayers, true);  // no index
    EXPECT_EQ(frozen_property_bitmask(model), (1u << uint8_t(P::Angle)) | (1u << uint8_t(P::MediaPaused)));

    EXPECT_EQ(runtimeTextAlignment(0), 0);
    EXPECT_EQ(runtimeTextAlignment(1), 2);  // centre
    EXPECT_EQ(runtimeTextAlignment(2), 1);  // right
    EXPECT_EQ(runtimeTextAlignment(3), 3);
    EXPECT_EQ(runtimeTextAlignment(-4), 0);

    EXPECT_EQ(orientationForTransform({0, 1, -1, 0, 0, 0}), 1);
    EXPECT_EQ(orientationForTransform({0, -1, 1, 0, 0, 0}), 3);
    EXPECT_EQ(orientationForTransform({-1, 0, 0, -1, 0, 0}), 2);
    EXPECT_EQ(orientationForTransform(CGAffineTransformIdentity), 0);
}

TEST_F(ConversionTest, RichPrototypeWalkOrderStringsFontsAndEvents) {
    auto rich = testing::makeRichPrototype();
    ASSERT_TRUE(Convert(rich.root)) << error.message();

    // Screens in order, each component prototype converted where first used: Home uses Outer (Normal, Pressed),
    // whose Normal uses Inner (Off, On); Detail and Media follow.
    const std::vector<std::string> artboards = {"Off", "On", "Normal", "Pressed", "Home", "Detail", "Media"};
    // Home starts first but is appended once its tree is done, after the components it pulled in.
    ASSERT_EQ(sb_count(doc.artboards_sb), int(artboards.size()));
    for (size_t i = 0; i < artboards.size(); ++i) {
        auto* screen = map_get_ptr<FMScreen>(&mappings.root_layers_to_FMScreen_map, doc.artboards_sb[i]);
        ASSERT_TRUE(screen);
        EXPECT_EQ(*screen->name(), artboards[i]);
        EXPECT_EQ(map_get(&doc.artboard_to_component_id_map, doc.artboards_sb[i]), map_key(screen->prototype().get()));
    }
    // Index 1 is the first name met: the Home screen's.
    EXPECT_EQ(Runtime(rich.root->screens()[0])->name_index, 1);

    // Names shared by value and kept without text; texts kept as text.
    auto home = rich.root->screens()[0];
    auto detail = rich.root->screens()[1];
    auto title = home->sublayers()[0]->sublayers()[0];
    auto detailTitle = detail->sublayers()[1];
    Layer* rt = Runtime(title);
    ASSERT_EQ(rt->kind, LAYER_TEXT);
    EXPECT_EQ(rt->name_index, Runtime(detailTitle)->name_index);
    EXPECT_EQ(String(rt->name_index), nullptr);
    EXPECT_STREQ(String(rt->text.text_index), "Hello \u00e9\u6f22 \U0001F600");
    EXPECT_EQ(rt->text.alignment, 1);  // the model's right
    EXPECT_FLOAT_EQ(rt->text.font_size, 24);
    EXPECT_STREQ(doc.fonts_sb[rt->text.font_index].name, "Helvetica");
    EXPECT_EQ(Runtime(detailTitle)->text.font_index, rt->text.font_index);
    EXPECT_GT(rt->text.font_index, 0);

    // The Outer's label is centred in the model: centred in the runtime too.
    auto outerLabel = rich.outer->screens()[0]->sublayers()[0];
    EXPECT_EQ(Runtime(outerLabel)->text.alignment, 2);

    // Geometry and flags of a basic layer.
    auto card = home->sublayers()[1];
    Layer* rc = Runtime(card);
    const CGPoint centre = card->convertNormalizedPositionToParent({0.5, 0.5});
    EXPECT_FLOAT_EQ(rc->x, float(centre.x));
    EXPECT_FLOAT_EQ(rc->y, float(centre.y));
    EXPECT_FLOAT_EQ(rc->angle, 12.5f);
    EXPECT_FLOAT_EQ(rc->scale, 1.5f);
    EXPECT_EQ(rc->horz_ability, ABILITY_SCROLL);
    EXPECT_EQ(rc->vert_ability, ABILITY_PAGE);
    EXPECT_EQ(rc->touchable, 1);
    EXPECT_FLOAT_EQ(rc->basic.content_offset_y, 40);
    EXPECT_EQ(rc->parent, Runtime(home));

    // Animation settings: eased info loaded, the spring on the opacity kept, the spring on Fill Color left on the
    // default, the frozen Angle marked.
    auto* table = map_get_ptr<AnimationTable>(&doc.layer_to_animation_table_map, rc);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->frozen_mask, (1u << 5) | (1u << 18));
    const AnimationInfo* x = animation_table_info(table, 1);
    EXPECT_EQ(x->kind, ANIMATION_EASE);
    EXPECT_FLOAT_EQ(x->delay, 0.1f);
    EXPECT_FLOAT_EQ(x->duration, 0.25f);
    EXPECT_FLOAT_EQ(x->x1, 0.42f);
    const AnimationInfo* opacity = animation_table_info(table, 5);
    EXPECT_EQ(opacity->kind, ANIMATION_SPRING);
    EXPECT_FLOAT_EQ(opacity->stiffness, 200);
    EXPECT_FLOAT_EQ(opacity->damping, 12.5f);

    // Events: types 2 and 5 have no trigger and are left out; the rest are in their maps.
    EXPECT_EQ(sb_count(doc.all_transitions_sb), 3 + 3 + 13 + 3);
    for (const auto& event : rich.root->transitions()) {
        SCOPED_TRACE(event->type());
        Transition* t = Runtime(event);
        if (event->type() == 2 || event->type() == 5) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_TRUE(t);
        if (event->type() == 7) {
            EXPECT_EQ(map_get_ptr<Transition>(&doc.layer_to_auto_map, Runtime(home)), t);
        } else if (event->type() == 14) {
            EXPECT_STREQ(String(t->trigger_message), nullptr);
            EXPECT_GT(t->trigger_message, 0);
        }
    }
    auto press = rich.root->transitions()[15];
    EXPECT_GT(Runtime(press)->sent_message, 0u);
    EXPECT_EQ(Runtime(press)->destination, Runtime(home->sublayers()[3]));
    EXPECT_EQ(sb_count(doc.message_transitions_sb), 2 + 2 + 2);

    // Drivers on Home: position, colour (an FMColor) and opacity.
    ASSERT_EQ(sb_count(doc.drivers_sb), 3);
    Driver* colour = doc.drivers_sb[1];
    EXPECT_EQ(colour->output_property_offset, layer_field::background_color);
    EXPECT_EQ(colour->output_values[colour->num_keyframes - 1].u, makeFMColor(0, 0, 255, 255));
    Driver* fade = doc.drivers_sb[2];
    EXPECT_EQ(fade->input_property_offset, layer_field::content_offset_y);
    EXPECT_EQ(fade->input_layer, rc);
}

TEST_F(ConversionTest, ComponentUsedTwiceIsConvertedOnceAndDriversWithoutLayersAreLeftOut) {
    auto root = std::make_shared<FMPrototype>();
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{80, 40});
    component->addScreen(state);
    root->addComponent(component);
    auto a = std::make_shared<FMScreen>("A", CGSize{100, 100});
    auto b = std::make_shared<FMScreen>("B", CGSize{100, 100});
    auto ia = state->createComponentInstance();
    auto ib = state->createComponentInstance();
    a->addSublayer(ia);
    b->addSublayer(ib);
    root->addScreen(a);
    root->addScreen(b);
    // A driver whose output layer was deleted from the tree.
    auto slider = makeLayer("Slider");
    auto gone = makeLayer("Gone");
    a->addSublayer(slider);
    a->addSublayer(gone);
    auto link = std::make_shared<FMLink>();
    link->initWithInputLayer(slider, PropertyId::CenterX, gone, PropertyId::Opacity);
    a->insertObjectInLinksAtIndex(link, 0);
    gone->removeFromSuperPicture();
    // A font family named like the built-in font still gets its own record.
    auto text = FMLayer::textLayer();
    text->setFontFamily(std::string("debug font"));
    b->addSublayer(text);
    // A spring on a colour, and a setting of a frozen property: both leave the default curve.
    auto springy = makeLayer("Springy");
    springy->setAnimationInfo(makeInfo(AnimationType::Spring, 0, 1), PropertyId::FillColor);
    springy->setAnimationInfo(makeInfo(AnimationType::Linear, 0, 2), PropertyId::Width);
    springy->setAnimationInfo(makeInfo(AnimationType::Spring, 0.5, 1), PropertyId::ShadowBlur);
    springy->setProperty(PropertyId::Width, true);
    b->addSublayer(springy);

    ASSERT_TRUE(Convert(root)) << error.message();
    auto* table = map_get_ptr<AnimationTable>(&doc.layer_to_animation_table_map, Runtime(springy));
    ASSERT_TRUE(table);
    EXPECT_EQ(animation_table_info(table, 12), &kDefaultAnimationInfo);  // Fill Color
    EXPECT_EQ(animation_table_info(table, 6), &kDefaultAnimationInfo);   // Width, frozen
    EXPECT_EQ(animation_table_info(table, 8)->kind, ANIMATION_SPRING);   // Shadow Blur
    EXPECT_FLOAT_EQ(animation_table_info(table, 8)->delay, 0.5f);
    EXPECT_EQ(sb_count(doc.artboards_sb), 3);
    ASSERT_EQ(Runtime(ia)->kind, LAYER_COMPONENT);
    EXPECT_EQ(Runtime(ia)->component, Runtime(b->sublayers()[0])->component);
    EXPECT_EQ(Runtime(ia)->component, Runtime(state));
    EXPECT_EQ(Runtime(ia)->touchable, 0);
    EXPECT_EQ(sb_count(doc.drivers_sb), 0);
    EXPECT_EQ(Runtime(text)->text.font_index, 1);
    EXPECT_STREQ(doc.fonts_sb[1].name, "debug font");
}

// What a document from outside may hold that the runtime cannot play is left out with a log line.
TEST_F(ConversionTest, UnplayableEventsDriversAndComponentsAreLeftOut) {
    auto root = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    auto other = std::make_shared<FMScreen>("T", CGSize{100, 100});
    auto button = makeLayer("Button");
    auto text = FMLayer::textLayer();
    screen->addSublayer(button);
    screen->addSublayer(text);
    root->addScreen(screen);
    root->addScreen(other);
    auto outside = makeLayer("Outside");  // in no screen

    auto instanceScreen = std::make_shared<FMScreen>("C", CGSize{10, 10});
    auto component = std::make_shared<FMPrototype>();
    component->addScreen(instanceScreen);
    auto instance = instanceScreen->createComponentInstance();
    screen->addSublayer(instance);
    const std::optional<std::string> none, empty = std::string(""), message = std::string("go");
    const struct {
        int64_t type;
        FMLayerPtr source;
        std::optional<std::string> trigger, sent;
        FMLayerPtr destination;
        bool converted;
    } events[] = {
        {0, button, none, none, other, true},       {2, button, none, none, other, false},
        {5, button, none, none, other, false},      {99, button, none, none, other, false},
        {-3, button, none, none, other, false},     {14, button, none, none, other, false},
        {14, button, empty, none, other, true},     {0, outside, none, none, other, false},
        {0, nullptr, none, none, other, false},     {0, button, none, none, nullptr, false},
        {0, button, none, none, text, false},       {0, button, none, message, nullptr, true},
        {0, button, none, message, instance, true}, {0, button, none, message, text, false},
    };
    std::vector<FMEventPtr> made;
    for (const auto& e : events) {
        made.push_back(makeEvent(e.type, e.source, e.destination, e.trigger, e.sent));
        appendTransition(root, made.back());
    }
    // Drivers: an input that is not a position or scroll offset, an output a text layer does not have, an
    // unknown output id, and one without keyframes; the last is sound.
    const struct {
        FMLayerPtr input;
        int64_t inputProperty;
        FMLayerPtr output;
        int64_t outputProperty;
        bool keyframes;
    } links[] = {
        {button, PropertyId::Opacity, button, PropertyId::Opacity, true},
        {button, PropertyId::CenterX, text, PropertyId::Radius, true},
        {button, PropertyId::CenterX, button, PropertyId::Media, true},
        {text, PropertyId::ScrollX, button, PropertyId::Opacity, true},
        {button, PropertyId::CenterX, button, PropertyId::Opacity, false},
        {button, PropertyId::CenterY, text, PropertyId::FontSize, true},
    };
    for (const auto& l : links) {
        auto link = std::make_shared<FMLink>();
        link->setInputLayer(l.input);
        link->setInputProperty(l.inputProperty);
        link->setOutputLayer(l.output);
        link->setOutputProperty(l.outputProperty);
        if (l.keyframes) link->addKeyframe(std::make_shared<FMKeyframe>(1, 2));
        screen->insertObjectInLinksAtIndex(link, screen->countOfLinks());
    }

    ASSERT_TRUE(Convert(root)) << error.message();
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Runtime(made[i]) != nullptr, events[i].converted);
    }
    ASSERT_EQ(sb_count(doc.drivers_sb), 1);
    EXPECT_EQ(doc.drivers_sb[0]->output_property_offset, layer_field::font_size);
}

TEST_F(ConversionTest, ScreensOfNoPrototypeAndComponentsInsideThemselvesBecomeEmptyLayers) {
    auto root = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    root->addScreen(screen);
    auto loose = std::make_shared<FMScreen>("Loose", CGSize{10, 10});  // in no prototype
    auto instance = loose->createComponentInstance();
    screen->addSublayer(instance);
    // An instance of a screen inside that very screen, if the model lets it in.
    auto self = screen->createComponentInstance();
    screen->addSublayer(self);

    ASSERT_TRUE(Convert(root)) << error.message();
    EXPECT_EQ(Runtime(instance)->kind, LAYER_BASIC);
    EXPECT_EQ(Runtime(instance)->width, 0);
    if (self->superPicture()) {
        EXPECT_EQ(Runtime(self)->kind, LAYER_BASIC);
        EXPECT_EQ(Runtime(self)->basic.first_child, nullptr);
    }
    EXPECT_EQ(sb_count(doc.artboards_sb), 1);
}

TEST_F(ConversionTest, InstanceOfALaterScreenOfTheSamePrototypeConvertsItOnce) {
    auto root = std::make_shared<FMPrototype>();
    auto first = std::make_shared<FMScreen>("First", CGSize{100, 100});
    auto second = std::make_shared<FMScreen>("Second", CGSize{50, 50});
    second->addSublayer(makeLayer("Inside"));
    root->addScreen(second);
    auto instance = second->createComponentInstance();
    // Editing refuses this shape (the prototype would show itself); a file can still hold it, so the
    // tree is put together the way a reader does: the instance goes in before its screen joins.
    first->addSublayer(instance);
    ASSERT_EQ(instance->superPicture().get(), first.get());
    root->setScreens({first, second});
    ASSERT_TRUE(Convert(root)) << error.message();
    EXPECT_EQ(sb_count(doc.artboards_sb), 2);
    EXPECT_EQ(Runtime(instance)->component, Runtime(second));
}

TEST_F(ConversionTest, TheStringTableHoldsSixtyFiveThousandFiveHundredAndThirtyFiveStrings) {
    // Index 0 is "NULL str"; the screen's name takes index 1, so 65,534 more distinct names fit exactly.
    auto build = [](int names) {
        auto root = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Screen", CGSize{100, 100});
        root->addScreen(screen);
        for (int i = 0; i < names; ++i) screen->addSublayer(makeLayer("L" + std::to_string(i)));
        return root;
    };
    ASSERT_TRUE(Convert(build(65534))) << error.message();
    EXPECT_EQ(sb_count(doc.strings_sb), 65536);
    auto full = build(65535);
    EXPECT_FALSE(Convert(full));
    EXPECT_EQ(error.domain, errors::kFablemarkDomain);
    EXPECT_NE(error.failureReason.find("65535"), std::string::npos);
    ExpectEmpty();
    // The document is usable again afterwards.
    auto small = build(1);
    ASSERT_TRUE(Convert(small));
    EXPECT_EQ(sb_count(doc.artboards_sb), 1);
}

TEST_F(ConversionTest, TreesDeeperThanTheLimitAreRefused) {
    // The limit is what a document may hold on this process's smallest thread stack, component instances followed:
    // also through a component that a shallow instance showed first and a deep one shows again.
    const size_t limit = admittedLayerDepth();
    auto chain = [](const FMLayerPtr& top, size_t levels) {
        FMLayerPtr parent = top;
        for (size_t i = 1; i < levels; ++i) {
            auto layer = makeLayer("L");
            parent->addSublayer(layer);
            parent = layer;
        }
        return parent;
    };
    auto oneTree = [&](size_t depth) {
        auto root = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Screen", CGSize{100, 100});
        root->addScreen(screen);
        chain(screen, depth);
        return root;
    };
    auto shownTwice = [&](size_t depth) {
        auto root = std::make_shared<FMPrototype>();
        auto component = std::make_shared<FMPrototype>();
        auto state = std::make_shared<FMScreen>("State", CGSize{80, 40});
        component->addScreen(state);
        root->addComponent(component);
        chain(state, depth / 2);
        auto screen = std::make_shared<FMScreen>("Screen", CGSize{100, 100});
        root->addScreen(screen);
        screen->addSublayer(state->createComponentInstance());
        chain(screen, depth - depth / 2 - 1)->addSublayer(state->createComponentInstance());
        return root;
    };
    for (const auto& build :
         {std::function<FMPrototypePtr(size_t)>(oneTree), std::function<FMPrototypePtr(size_t)>(shownTwice)}) {
        ASSERT_TRUE(Convert(build(limit))) << error.message();
        EXPECT_FALSE(Convert(build(limit + 1)));
        EXPECT_EQ(error.failureReason, "Its layers are nested more than " + std::to_string(limit) + " levels deep.");
        ExpectEmpty();
    }
}

TEST_F(ConversionTest, AssetsFollowTheirImagesAndTexturesUploadInTheSharedContext) {
    Bitmap bitmap = Bitmap::make(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            p[0] = uint8_t(x * 80), p[1] = uint8_t(y * 200), p[2] = 7, p[3] = 255;
        }
    auto image = FMImage::imageWithCGImage(makeImage(bitmap), 1);
    ASSERT_TRUE(image);
    auto root = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    root->addScreen(screen);
    auto a = FMLayer::layerWithImage(image), b = FMLayer::layerWithImage(image);
    screen->addSublayer(a);
    screen->addSublayer(b);

    ASSERT_TRUE(Convert(root));
    ASSERT_EQ(sb_count(doc.assets_sb), 1);
    ASSERT_EQ(mappings.retained_FMImages_sb.size(), 1u);
    EXPECT_EQ(mappings.retained_FMImages_sb[0], image);
    EXPECT_EQ(Runtime(a)->basic.asset_index, 1);
    EXPECT_EQ(Runtime(b)->basic.asset_index, 1);
    const ImageRecord& record = doc.assets_sb[0].image;
    EXPECT_EQ(doc.assets_sb[0].kind, ASSET_IMAGE);
    EXPECT_EQ(record.texture, 0u);
    EXPECT_EQ(record.pixel_width, 3u);
    EXPECT_EQ(record.pixel_height16, 2);
    EXPECT_FLOAT_EQ(record.texture_scale_x, 1);

    EXPECT_EQ(textureFromCGImage(image->CGImage(), false), 0u) << "no context is current";
    pushFablemarkGLContext();
    for (bool mipmaps : {false, true}) {
        GLuint texture = textureFromCGImage(image->CGImage(), mipmaps);
        ASSERT_NE(texture, 0u);
        glBindTexture(GL_TEXTURE_2D, texture);
        GLint width = 0, minFilter = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        EXPECT_EQ(width, 3);
        EXPECT_EQ(minFilter, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
        std::vector<uint8_t> pixels(3 * 2 * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        EXPECT_EQ(pixels, bitmap.tightBytes());
        glDeleteTextures(1, &texture);
    }
    popFablemarkGLContext();
}

}  // namespace
}  // namespace fm
