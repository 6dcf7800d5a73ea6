#pragma once
// The layer properties, one row each: the only place where a property's numbers are written. Everything that
// numbers, names or sorts properties is made from these rows (model/PropertyIds.h: the ids, the valid-id mask, the
// names, the colour test; engine/RuntimeDocument.h: the runtime indexes, animation slots, fields and colour
// fields; engine/Conversion.cpp: the id to index and id to field switches), so a row with a column missing does
// not compile, and neither do two rows of one id, index or slot. Also the values of the two behaviour properties.
// Macros and constants only: the engine's core includes this header without the rest of the model.
//
// FM_RUNTIME_PROPERTY(name, id, index, slot, field, packed, title): a property the runtime plays.
//   name    `PropertyId::name` in the model, `RuntimeProperty::name` in the runtime
//   id      the model's id: documents (animation settings, drivers), the frozen mask's bit id - 1
//   index   the runtime's index (0 up): the runtime frozen mask's bit, the viewer binary's property number
//   slot    the animation-table slot (1 up) of a property that animates; 0 for one a transition only copies. The
//           animated properties have the lowest indexes (an index animates when it is below the slot count)
//   field   the `layer_field` a driver reads or writes (engine/RuntimeDocument.h); `none` when drivers cannot
//   packed  true for a colour: read and written by id as a packed value, animated and driven as a colour
//   title   the English display name, the localisation key of `stringForValueType`; "" for none
// FM_MODEL_PROPERTY(name, id, title): a property of the model only, which the runtime neither animates, copies
//   nor drives.
#define FM_LAYER_PROPERTIES(FM_RUNTIME_PROPERTY, FM_MODEL_PROPERTY)                      \
    FM_MODEL_PROPERTY(None, 0, "")                                                       \
    FM_RUNTIME_PROPERTY(CenterX, 1, 0, 1, position_x, false, "Center X")                 \
    FM_RUNTIME_PROPERTY(CenterY, 2, 1, 2, position_y, false, "Center Y")                 \
    FM_RUNTIME_PROPERTY(Angle, 3, 5, 4, angle, false, "Angle")                           \
    FM_RUNTIME_PROPERTY(Scale, 4, 4, 3, scale, false, "Scale")                           \
    FM_RUNTIME_PROPERTY(Width, 5, 2, 6, width, false, "Width")                           \
    FM_RUNTIME_PROPERTY(Height, 6, 3, 7, height, false, "Height")                        \
    FM_RUNTIME_PROPERTY(Opacity, 7, 8, 5, opacity, false, "Opacity")                     \
    FM_RUNTIME_PROPERTY(FillColor, 9, 9, 12, background_color, true, "Fill Color")       \
    FM_RUNTIME_PROPERTY(ScrollX, 10, 6, 13, content_offset_x, false, "Scroll X")         \
    FM_RUNTIME_PROPERTY(ScrollY, 11, 7, 14, content_offset_y, false, "Scroll Y")         \
    FM_MODEL_PROPERTY(HorizontalBehavior, 12, "Horizontal Behavior")                     \
    FM_MODEL_PROPERTY(MaskSublayers, 14, "Mask Sublayers")                               \
    FM_MODEL_PROPERTY(VerticalBehavior, 19, "Vertical Behavior")                         \
    FM_RUNTIME_PROPERTY(Radius, 22, 12, 18, corner_radius, false, "Radius")              \
    FM_RUNTIME_PROPERTY(FontSize, 23, 17, 19, font_size, false, "Font Size")             \
    FM_RUNTIME_PROPERTY(StrokeWidth, 24, 11, 16, border_width, false, "Stroke Width")    \
    FM_RUNTIME_PROPERTY(StrokeColor, 25, 10, 15, border_color, true, "Stroke Color")     \
    FM_RUNTIME_PROPERTY(ShadowX, 26, 15, 10, shadow_offset_x, false, "Shadow X")         \
    FM_RUNTIME_PROPERTY(ShadowY, 27, 16, 11, shadow_offset_y, false, "Shadow Y")         \
    FM_RUNTIME_PROPERTY(ShadowBlur, 28, 13, 8, shadow_radius, false, "Shadow Blur")      \
    FM_RUNTIME_PROPERTY(ShadowColor, 29, 14, 9, shadow_color, true, "Shadow Color")      \
    FM_RUNTIME_PROPERTY(Media, 30, 20, 0, none, false, "Media")                          \
    FM_RUNTIME_PROPERTY(Text, 31, 21, 0, none, false, "Text")                            \
    FM_MODEL_PROPERTY(AnchorX, 32, "Anchor X")                                           \
    FM_MODEL_PROPERTY(AnchorY, 33, "Anchor Y")                                           \
    FM_RUNTIME_PROPERTY(MediaTime, 34, 19, 0, media_time, false, "Media Time")           \
    FM_RUNTIME_PROPERTY(ComponentArtboard, 35, 23, 0, none, false, "Component Artboard") \
    FM_RUNTIME_PROPERTY(MediaPaused, 36, 22, 0, none, false, "Media Paused")             \
    FM_RUNTIME_PROPERTY(MediaVolume, 37, 18, 17, media_volume, false, "Media Volume")

// Takes any row and expands to nothing.
#define FM_NO_PROPERTY(...)

#include <cstdint>

namespace fm {

// Behaviour values of the two behaviour properties (HorizontalBehavior, VerticalBehavior).
namespace Behavior {
inline constexpr int64_t Static = 0;
inline constexpr int64_t Scroll = 1;
inline constexpr int64_t Page = 2;
inline constexpr int64_t Drag = 3;
}  // namespace Behavior

}  // namespace fm
