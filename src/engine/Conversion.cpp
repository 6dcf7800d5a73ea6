/*
 * Converts a prototype model into the flat runtime document that the player draws and plays, and
 * records in the mappings which model object became which runtime object. A Converter walks the
 * prototype: each screen becomes a tree of pool-allocated Layers through gl_copyDesignHierarchy,
 * and its links become drivers. After all screens, the prototype's transitions become runtime
 * transitions. Names, texts, fonts and assets are interned into the document's tables through
 * maps, so each one is stored once. A component instance pulls in its screen's prototype on
 * demand. The first failure stops the walk, and createDocumentFromFMDocument then empties the
 * document again and passes the error out.
 */
#include "engine/Conversion.h"

#include <epoxy/gl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/gl/GLContext.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

// --- Property numbering -------------------------------------------------------------------------

// clang-format off
#define FM_PROPERTY_INDEX(name, id, index, ...) case id: return index;
// clang-format on
uint8_t propertyIndexForFMProperty(int64_t propertyId) {
    // Each layer property in the X-macro list becomes a case that returns its runtime index; any
    // other id gives 255, which the `index < 32` test in frozen_property_bitmask rejects.
    switch (propertyId) {
        FM_LAYER_PROPERTIES(FM_PROPERTY_INDEX, FM_NO_PROPERTY)
    default: return 255;
    }
}
#undef FM_PROPERTY_INDEX

// Bit id-1 of the model's optional-property set stands for property id. For example, if property 3
// has runtime index 5 and bit 2 is set, the mask gains bit 5. Properties whose index is 32 or
// more, or 255, cannot be frozen.
uint32_t frozen_property_bitmask(uint64_t optionalProperties) {
    uint32_t mask = 0;
    for (int64_t id = 1; id <= PropertyId::Last; ++id) {
        const uint8_t index = propertyIndexForFMProperty(id);
        if (index < 32 && (optionalProperties >> (id - 1)) & 1) mask |= 1u << index;
    }
    return mask;
}

uint32_t frozen_property_bitmask(const FMLayer& layer) { return frozen_property_bitmask(layer.optionalProperties()); }

// clang-format off
#define FM_RUNTIME_PROPERTY_FIELD(name, id, index, slot, field, ...) case id: return layer_field::field;
#define FM_MODEL_PROPERTY_FIELD(name, id, title) case id: return kNoDrivableField;
// clang-format on

uint8_t offset_for_driavable_FMProperty(int64_t propertyId) {
    // Runtime properties map to their layer_field offset and model-only properties to
    // kNoDrivableField. Ids in neither list fall back to layer_field::position_x.
    switch (propertyId) {
        FM_LAYER_PROPERTIES(FM_RUNTIME_PROPERTY_FIELD, FM_MODEL_PROPERTY_FIELD)
    default: return layer_field::position_x;
    }
}
#undef FM_RUNTIME_PROPERTY_FIELD
#undef FM_MODEL_PROPERTY_FIELD

// clang-format off
#define FM_EVENT_TYPE_TRIGGER(name, type, title, touch, trigger, ...) case type: return trigger;
// clang-format on
std::optional<int32_t> triggerForEventType(int64_t type) {
    // Unknown event types give no trigger, and convertEvent skips them with a log line.
    switch (type) {
        FM_EVENT_TYPES(FM_EVENT_TYPE_TRIGGER)
    default: return std::nullopt;
    }
}
#undef FM_EVENT_TYPE_TRIGGER

// Exact comparisons, so only transforms with entries of exactly ±1 count. b is tested before a, so
// a transform with b == 1 and a == -1 still gives 1; anything unmatched, including the identity,
// gives 0.
uint8_t orientationForTransform(const CGAffineTransform& t) {
    if (t.b == 1) return 1;
    if (t.b == -1) return 3;
    if (t.a == -1) return 2;
    return 0;
}

// --- Images -------------------------------------------------------------------------------------

bool imageFromPixelSize(ImageRecord* record, int width, int height) {
    // The whole record is zeroed first, so every field not set below is 0. The 16-bit copies
    // clamp: a width of 70000 stores 65535 there, while pixel_width keeps 70000.
    if (!record || width <= 0 || height <= 0) return false;
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->texture = 0;
    record->texture_scale_x = 1;
    record->texture_scale_y = 1;
    record->pixel_width = uint32_t(width);
    record->pixel_height = uint32_t(height);
    record->pixel_width16 = uint16_t(width > UINT16_MAX ? UINT16_MAX : width);
    record->pixel_height16 = uint16_t(height > UINT16_MAX ? UINT16_MAX : height);
    return true;
}

bool imageFromCGImage(ImageRecord* record, const CGImageRef& image) {
    // A null image gives false without touching the record.
    return image && imageFromPixelSize(record, image->width, image->height);
}

uint32_t textureFromCGImage(const CGImageRef& image, bool mipmaps) {
    // Returns a new texture name, or 0 on any refusal. Sizes must be positive and below INT_MAX
    // because glTexImage2D takes int sizes.
    if (!image || image->width <= 0 || image->height <= 0) return 0;
    if (image->width >= INT_MAX || image->height >= INT_MAX) return 0;
    if (!activeContextAvaible()) return 0;
    // Rows must hold whole 4-byte pixels, and the data must cover every row. For example, height 2
    // with bytesPerRow 48 needs at least 96 bytes.
    if (image->bytesPerRow % 4 != 0 || image->data.size() < size_t(image->height) * image->bytesPerRow) return 0;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) return 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    // Clamping keeps edge texels from wrapping onto the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    // The canonical bitmap is already premultiplied R, G, B, A bytes; only the row length may differ.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // GL_UNPACK_ROW_LENGTH counts pixels, not bytes, so padded rows are stepped over. For example,
    // bytesPerRow 48 gives a row length of 12 for an image 10 pixels wide.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(image->bytesPerRow / 4));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->width, image->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image->data.data());
    // Pixel-store state is global to the context, so it is reset before any later upload can
    // inherit this row length.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (mipmaps) glGenerateMipmap(GL_TEXTURE_2D);
    // Unbinding leaves the texture unit as it was found, so later GL calls cannot change this
    // texture by accident.
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// --- The conversion -----------------------------------------------------------------------------

namespace {

char* copy_text(const std::string& text) {
    // The copy includes the terminating zero. An allocation failure goes to engine_out_of_memory
    // instead of returning null.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) engine_out_of_memory("string out of memory");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string pointerText(const void* p) { return format("%p", p); }

// A single-use converter. Its maps are keyed by model pointer or by text and make each image,
// string and font enter the document once. layerCount_ and depth_ enforce the runtime limits, and
// error_ keeps only the first failure.
class Converter {
public:
    Converter(RuntimeDocument* doc, DocumentMappings* mappings) : doc_(doc), mappings_(mappings) {}

    bool run(const FMPrototypePtr& prototype) {
        // The walks over the runtime tree recurse once a level, on the threads that draw and play it.
        if (prototype && prototypeLayerDepth(*prototype) > admittedLayerDepth())
            return fail(layersNestedTooDeeplyReason(admittedLayerDepth()));
        if (prototype) add_component(prototype);
        return !error_;
    }
    const std::optional<Error>& error() const { return error_; }

private:
    RuntimeDocument* doc_;
    DocumentMappings* mappings_;
    std::unordered_map<const FMImage*, uint16_t> assets_;
    std::unordered_map<std::string, uint16_t> strings_;
    std::unordered_map<std::string, uint16_t> fonts_;
    std::unordered_set<const FMScreen*> screensInProgress_;
    std::unordered_set<const FMPrototype*> prototypesStarted_;
    uint32_t layerCount_ = 0;
    uint32_t depth_ = 0;
    std::optional<Error> error_;

    // Only the first reason is kept and logged. It always returns false, so callers can write
    // `return fail(...)`.
    [[gnu::noinline]] bool fail(const std::string& reason) {
        if (!error_) {
            error_ = Error(errors::kFablemarkDomain, -1, localized("The prototype cannot be played."), reason);
            logLine("The prototype cannot be played: " + reason);
        }
        return false;
    }

    // The index of a string in the document's table, appended when new; with `copy` the entry keeps the text.
    // 0 (and the conversion fails) when the table is full.
    uint16_t intern_string(const std::string& text, bool copy) {
        auto it = strings_.find(text);
        if (it != strings_.end()) {
            // A string first interned as a name has a null entry. A later caller that needs the
            // text fills it in here; empty text is never copied.
            char*& entry = doc_->strings_sb[it->second];
            if (copy && !text.empty() && !entry) entry = copy_text(text);
            return it->second;
        }
        // The count is checked before the push, and the new index is the count before the push.
        if (uint32_t(sb_count(doc_->strings_sb)) > kRuntimeMaxStrings) {
            fail(format("It holds more than %u different names and texts.", kRuntimeMaxStrings));
            return 0;
        }
        const uint16_t index = uint16_t(sb_count(doc_->strings_sb));
        sb_push(doc_->strings_sb, copy ? copy_text(text) : nullptr);
        strings_.emplace(text, index);
        return index;
    }

    uint16_t fontIndex(const std::string& name) {
        auto it = fonts_.find(name);
        if (it != fonts_.end()) return it->second;
        // Font 0 is the built-in font pushed by resetDocument, so named fonts start at 1. That is
        // why the message reports one fewer than the limit.
        if (uint32_t(sb_count(doc_->fonts_sb)) >= kRuntimeMaxFonts) {
            fail(format("It uses more than %u fonts.", kRuntimeMaxFonts - 1));
            return 0;
        }
        Font font{};
        font.name = copy_text(name);
        const uint16_t index = uint16_t(sb_count(doc_->fonts_sb));
        sb_push(doc_->fonts_sb, font);
        fonts_.emplace(name, index);
        return index;
    }

    void add_component(const FMPrototypePtr& prototype) {
        // The prototype is marked before its screens are converted, so a component instance that
        // leads back into it does not start it a second time.
        prototypesStarted_.insert(prototype.get());
        for (const auto& screen : prototype->screens()) {
            if (error_) return;
            // Screens already converted as a component's screen are skipped.
            if (!screen || map_contains(&mappings_->FMLayerToLayer, screen.get())) continue;
            convertScreen(screen, prototype.get());
        }
        // Transitions come after every screen, so their sources and destinations are already in
        // FMLayerToLayer.
        for (const auto& event : prototype->transitions()) {
            if (error_) return;
            if (event) convertEvent(*event);
        }
    }

    // One screen: its layer tree, its place among the artboards, then its drivers.
    void convertScreen(const FMScreenPtr& screen, const FMPrototype* prototype) {
        Layer* root = gl_copyDesignHierarchy(*screen);
        // A null root means the conversion has failed, so nothing is added for this screen.
        if (!root) return;
        sb_push(doc_->artboards_sb, root);
        map_put(&doc_->artboard_to_component_id_map, map_key(root), map_key(prototype));
        map_put_ptr(&mappings_->root_layers_to_FMScreen_map, root, screen.get());
        // Links run after the whole tree. A link whose end lies in a screen not yet converted is
        // dropped by convertLink.
        for (const auto& link : screen->links())
            if (link) convertLink(*link);
    }

    // Recursive: the work of each layer is in functions of their own, so that a level of nesting costs little
    // stack.
    Layer* gl_copyDesignHierarchy(const FMLayer& model) {
        if (!withinLimits()) return nullptr;
        // The guard restores depth_ on every return path, including the early null returns.
        struct DepthGuard {
            uint32_t& depth;
            explicit DepthGuard(uint32_t& d) : depth(d) { ++depth; }
            ~DepthGuard() { --depth; }
        } guard(depth_);

        auto* layer = pool_new_zeroed<Layer>(&doc_->layer_pool);
        // The model is mapped before its attributes and children are converted.
        map_put_ptr(&mappings_->FMLayerToLayer, &model, layer);
        copyLayerAttributes(layer, model);
        if (error_) return nullptr;
        setupAnimationInfo(model, layer);

        // A component instance gets no asset or children of its own. It points at the component
        // screen's root Layer, which it shares.
        if (layer->kind == LAYER_COMPONENT) {
            layer->component = componentRoot(model);
            if (error_) return nullptr;
            if (!layer->component) layer->kind = LAYER_BASIC;  // left empty: a zero-sized layer without content
            return layer;
        }
        // Text layers stop here: they have no asset and no children.
        if (layer->kind != LAYER_BASIC) return layer;
        layer->basic.asset_index = setupAsset(model.image());
        if (error_) return nullptr;
        const auto* screen = dynamic_cast<const FMScreen*>(&model);
        // While a screen's tree is being walked, a component instance inside it that shows the
        // same screen is refused by componentRoot.
        if (screen) screensInProgress_.insert(screen);
        for (const auto& sublayer : model.sublayers()) {
            if (!sublayer) continue;
            Layer* child = gl_copyDesignHierarchy(*sublayer);
            // A null child only comes back after fail() has set error_, so the remaining siblings
            // are not converted.
            if (!child) break;
            appendChild(layer, child);
        }
        // This runs after a break too, so the screen is never left marked.
        if (screen) screensInProgress_.erase(screen);
        return error_ ? nullptr : layer;
    }

    [[gnu::noinline]] bool withinLimits() {
        // The counter grows before the test, so the layer that takes the count past
        // kRuntimeMaxLayers fails. depth_ is tested before the guard increments it, so depths 0 to
        // kRuntimeMaxLayerDepth - 1 are admitted.
        if (++layerCount_ > kRuntimeMaxLayers) return fail(format("It holds more than %u layers.", kRuntimeMaxLayers));
        if (depth_ >= kRuntimeMaxLayerDepth) return fail(layersNestedTooDeeplyReason(kRuntimeMaxLayerDepth));
        return true;
    }

    // The design root of an instance's component screen, converting the component first when it is new. Null
    // (with a log line) when the screen cannot be converted.
    [[gnu::noinline]] Layer* componentRoot(const FMLayer& instance) {
        const FMScreenPtr componentScreen = instance.componentScreen();
        const FMScreen* screen = componentScreen.get();
        if (screensInProgress_.count(screen)) {
            logLine("component not added: " + pointerText(&instance) + " shows a screen that contains it");
            return nullptr;
        }
        // When the screen is new, its whole prototype is converted first, which maps every screen
        // that prototype lists.
        if (!map_contains(&mappings_->FMLayerToLayer, screen)) {
            const FMPrototypePtr prototype = componentScreen->prototype();
            if (!prototype) {
                logLine("component not added: " + pointerText(&instance) + " shows a screen of no prototype");
                return nullptr;
            }
            if (!prototypesStarted_.count(prototype.get())) add_component(prototype);
            // A screen its prototype does not list, or one of a prototype being converted right now.
            if (!error_ && !map_contains(&mappings_->FMLayerToLayer, screen))
                convertScreen(componentScreen, prototype.get());
            if (error_) return nullptr;
        }
        return map_get_ptr<Layer>(&mappings_->FMLayerToLayer, screen);
    }

    [[gnu::noinline]] void copyLayerAttributes(Layer* layer, const FMLayer& model) {
        std::memset(static_cast<void*>(layer), 0, sizeof(*layer));
        // Position is stored as the layer's centre in its parent's coordinates, taken from
        // normalized point (0.5, 0.5).
        const CGPoint centre = model.convertNormalizedPositionToParent({0.5, 0.5});
        layer->x = float(centre.x);
        layer->y = float(centre.y);
        // Names are interned without copying, so only their index is kept.
        layer->name_index = intern_string(model.name().value_or(std::string()), false);
        layer->scale = float(model.scale());
        layer->angle = float(model.angle());
        layer->opacity = model.opacity();
        // Only the low three bits of each resizing ability fit the runtime field.
        layer->horz_ability = ability_for_behavior(model.horizontalBehavior()) & 7;
        layer->vert_ability = ability_for_behavior(model.verticalBehavior()) & 7;
        // The kind is chosen in this order: component, then text, then basic. A component instance
        // takes no size, colours or shadow, and it cannot be touched.
        if (model.componentScreen()) {
            layer->kind = LAYER_COMPONENT;
            layer->touchable = 0;
            return;
        }
        // A layer that forwards unused touches is made untouchable.
        layer->touchable = model.forwardUnusedTouches() ? 0 : 1;
        const CGSize size = model.size();
        layer->width = float(size.width);
        layer->height = float(size.height);
        layer->shadow_offset_x = float(model.shadowOffset().width);
        layer->shadow_offset_y = float(model.shadowOffset().height);
        layer->shadow_radius = float(model.shadowRadius());
        layer->shadow_color = model.shadowColor();
        layer->background_color = model.backgroundColor();
        if (const auto& text = model.text()) {
            layer->kind = LAYER_TEXT;
            layer->text.text_index = intern_string(*text, true);
            layer->text.font_index = fontIndex(model.fontFamily().value_or(std::string()));
            layer->text.font_size = float(model.fontSize());
            layer->text.alignment = runtimeTextAlignment(model.textAlignment());
            return;
        }
        layer->kind = LAYER_BASIC;
        layer->masks_to_bounds = model.masksToBounds() ? 1 : 0;
        layer->media_loops = model.playOnce() ? 0 : 1;
        layer->media_playing = model.mediaPaused() ? 0 : 1;
        layer->basic.corner_radius = model.radius();
        layer->basic.border_width = float(model.borderWidth());
        layer->basic.border_color = model.borderColor();
        layer->basic.content_offset_x = float(model.contentOffset().x);
        layer->basic.content_offset_y = float(model.contentOffset().y);
        layer->basic.media_time = float(model.mediaTime());
        layer->basic.media_volume = model.mediaVolume();
    }

    [[gnu::noinline]] void setupAnimationInfo(const FMLayer& model, Layer* layer) {
        // The table starts as the default table. Only animated properties that are not frozen get
        // their own info.
        auto* table = pool_new_zeroed<AnimationTable>(&doc_->animationTable_pool);
        *table = kDefaultAnimationTable;
        table->frozen_mask = frozen_property_bitmask(model);
        for (const auto& [propertyId, info] : model.animationInfo()) {
            const uint8_t index = propertyIndexForFMProperty(propertyId);
            if (!is_animated_property(index) || !info) continue;
            if ((table->frozen_mask >> index) & 1) continue;
            const auto& curve = info->curve();
            const bool spring = curve && curve->type() == AnimationType::Spring;
            // Spring animations on colour properties are left at the table's default.
            if (spring && is_color_property(index)) continue;
            auto* runtime = pool_new_zeroed<AnimationInfo>(&doc_->animationInfo_pool);
            runtime->delay = float(info->delay());
            if (spring) {
                runtime->kind = ANIMATION_SPRING;
                runtime->stiffness = float(info->springConstant());
                runtime->damping = float(info->springFriction());
            } else {
                runtime->kind = ANIMATION_EASE;
                runtime->duration = float(info->visibleDuration());
                // Without a curve, the default-constructed control points are used.
                const FMControlPoints points = curve ? FMControlPoints{curve->c1x(), curve->c1y(), curve->c2x(),
                                                                       curve->c2y()}
                                                     : FMControlPoints{};
                runtime->x1 = points.c1x;
                runtime->y1 = points.c1y;
                runtime->x2 = points.c2x;
                runtime->y2 = points.c2y;
            }
            // The table offset counts from 1, so offset 1 fills infos[0].
            table->infos[animation_table_offset_for_property(index) - 1] = runtime;
        }
        map_put_ptr(&doc_->layer_to_animation_table_map, layer, table);
    }

    [[gnu::noinline]] uint16_t setupAsset(const FMImagePtr& image) {
        // Index 0 means no asset. Images are numbered from 1 because the index is the count after
        // the push.
        if (!image) return 0;
        auto it = assets_.find(image.get());
        if (it != assets_.end()) return it->second;
        Asset asset{};
        asset.kind = image->type();
        bool ok = true;
        // Only the picture's size: its pixels are decoded when it is drawn.
        const int width = int(image->pixelSize().width), height = int(image->pixelSize().height);
        switch (image->type()) {
        case FMImageTypeImage: ok = imageFromPixelSize(&asset.image, width, height); break;
        case FMImageTypeVideo:
            asset.duration = float(image->duration());
            ok = imageFromPixelSize(&asset.image, width, height);
            break;
        // Sounds have no pixel size, so only their duration is kept and `ok` stays true.
        case FMImageTypeAudio: asset.duration = float(image->duration()); break;
        default: ok = false; break;
        }
        // An unknown or sizeless asset is logged and the layer gets no asset. This is not a
        // conversion failure.
        if (!ok) {
            logLine(
                format("asset not added %p. asset type %i", static_cast<const void*>(image.get()), int(image->type())));
            return 0;
        }
        if (uint32_t(sb_count(doc_->assets_sb)) >= kRuntimeMaxAssets) {
            fail(format("It holds more than %u pictures, videos and sounds.", kRuntimeMaxAssets));
            return 0;
        }
        sb_push(doc_->assets_sb, asset);
        // The model image is kept in the mappings alongside the runtime asset.
        mappings_->retained_FMImages_sb.push_back(image);
        const uint16_t index = uint16_t(sb_count(doc_->assets_sb));
        assets_.emplace(image.get(), index);
        return index;
    }

    void convertLink(const FMLink& link) {
        const FMLayerPtr inputModel = link.inputLayer(), outputModel = link.outputLayer();
        Layer* input = inputModel ? map_get_ptr<Layer>(&mappings_->FMLayerToLayer, inputModel.get()) : nullptr;
        Layer* output = outputModel ? map_get_ptr<Layer>(&mappings_->FMLayerToLayer, outputModel.get()) : nullptr;
        if (!input || !output) return;
        using namespace layer_field;
        const uint8_t inputField = offset_for_driavable_FMProperty(link.inputProperty());
        const uint8_t outputField = offset_for_driavable_FMProperty(link.outputProperty());
        // Only position and content-offset fields can drive a link. The output may be any drivable
        // field, and both fields must exist for the layer's kind.
        const bool inputReadable = (inputField == position_x || inputField == position_y ||
                                    inputField == content_offset_x || inputField == content_offset_y) &&
                                   layer_kind_has_field(input->kind, inputField);
        if (!inputReadable || outputField == kNoDrivableField || !layer_kind_has_field(output->kind, outputField)) {
            logLine(format("driver not added %p: input property %lld, output property %lld",
                           static_cast<const void*>(&link), (long long)link.inputProperty(),
                           (long long)link.outputProperty()));
            return;
        }
        const auto keyframes = link.keyframes();
        if (keyframes.empty()) {
            logLine(format("driver not added %p: no keyframes", static_cast<const void*>(&link)));
            return;
        }
        Driver driver{};
        driver.input_layer = input;
        driver.output_layer = output;
        driver.num_keyframes = keyframes.size();
        driver.input_keyframes = static_cast<float*>(std::malloc(keyframes.size() * sizeof(float)));
        driver.output_values = static_cast<Value32*>(std::malloc(keyframes.size() * sizeof(Value32)));
        if (!driver.input_keyframes || !driver.output_values) engine_out_of_memory("driver out of memory");
        const bool colour = isColorProperty(link.outputProperty());
        for (size_t i = 0; i < keyframes.size(); ++i) {
            // A null keyframe contributes input 0 and output 0.
            const double in = keyframes[i] ? keyframes[i]->input() : 0;
            const double out = keyframes[i] ? keyframes[i]->output() : 0;
            driver.input_keyframes[i] = float(in);
            // Colour outputs go into the unsigned member as a packed colour; every other output is
            // stored as a float.
            if (colour)
                driver.output_values[i].u = FMColorFromPackedValue(out);
            else
                driver.output_values[i].f = float(out);
        }
        driver.input_property_offset = inputField;
        driver.output_property_offset = outputField;
        document_add_driver(doc_, &driver);
    }

    void convertEvent(const FMEvent& event) {
        const int64_t type = event.type();
        const std::optional<int32_t> code = triggerForEventType(type);
        const auto skip = [&](const char* why) {
            logLine(format("event not added %p. event type %lld: %s", static_cast<const void*>(&event), (long long)type,
                           why));
        };
        // A message trigger also needs the message text that fires it.
        if (!code) return skip("no such trigger");
        const bool byMessage = *code == TRIGGER_MESSAGE;
        if (byMessage && !event.triggerMessage()) return skip("no trigger message");
        const FMLayerPtr sourceModel = event.source();
        Layer* source = sourceModel ? map_get_ptr<Layer>(&mappings_->FMLayerToLayer, sourceModel.get()) : nullptr;
        if (!source) return skip("its source is not in the prototype");

        const FMLayerPtr destinationModel = event.destination();
        Layer* destination = destinationModel ? map_get_ptr<Layer>(&mappings_->FMLayerToLayer, destinationModel.get())
                                              : nullptr;
        // A screen change needs a screen to go to; a message goes out of the component (no destination) or into
        // a component instance.
        if (!event.sentMessage() && (!destination || destination->parent)) return skip("it leads to no screen");
        if (event.sentMessage() && destination && destination->kind != LAYER_COMPONENT)
            return skip("its message goes to a layer that is no component");
        // The sent message is 0 when there is none. Trigger codes and interned message indices
        // share the trigger field.
        const uint32_t sent = event.sentMessage() ? intern_string(*event.sentMessage(), false) : 0;
        const int32_t trigger = byMessage ? intern_string(*event.triggerMessage(), false) : *code;
        // After an error, or with trigger 0, no transition is added.
        if (error_ || trigger == 0) return;
        Transition* transition = document_add_transition(doc_, source, destination, trigger, sent);
        map_put_ptr(&mappings_->FMEventToTransition, &event, transition);
    }
};

// The empty document: string 0 and the built-in font only.
void resetDocument(RuntimeDocument* doc, DocumentMappings* mappings) {
    // Both the document and the mappings are cleared, then the built-in font is pushed so that it
    // takes font index 0.
    document_remove_all(doc);
    mappings_remove_all(mappings);
    Font ascii{};
    create_ascii_font(&ascii);
    sb_push(doc->fonts_sb, ascii);
}

}  // namespace

bool createDocumentFromFMDocument(const FMPrototypePtr& prototype, RuntimeDocument* doc, DocumentMappings* mappings,
                                  Error* error) {
    // The document's layer pool must already be initialized. The GL context is pushed for the
    // whole conversion and popped on both outcomes.
    FM_ASSERT(doc && mappings);
    FM_ASSERT(pool_is_initialized(&doc->layer_pool));
    pushFablemarkGLContext();
    resetDocument(doc, mappings);
    Converter converter(doc, mappings);
    const bool ok = converter.run(prototype);
    if (!ok) {
        // On failure the partial document is reset, leaving only the empty state. The error is
        // copied only when the caller passes somewhere to put it; run returned false, so error()
        // is set.
        resetDocument(doc, mappings);
        if (error) *error = *converter.error();
    }
    popFablemarkGLContext();
    return ok;
}

}  // namespace fm
