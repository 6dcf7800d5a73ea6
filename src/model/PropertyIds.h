#pragma once
// Property ids: every property of a layer that a transition can change, a driver can map or an animation can
// ease has a small integer id. Also the frozen-property mask helpers and the behaviour values.
#include <cstdint>
#include <string>

namespace fm {

namespace PropertyId {
inline constexpr int64_t None = 0;
inline constexpr int64_t CenterX = 1;
inline constexpr int64_t CenterY = 2;
inline constexpr int64_t Angle = 3;
inline constexpr int64_t Scale = 4;
inline constexpr int64_t Width = 5;
inline constexpr int64_t Height = 6;
inline constexpr int64_t Opacity = 7;
inline constexpr int64_t FillColor = 9;
inline constexpr int64_t ScrollX = 10;
inline constexpr int64_t ScrollY = 11;
inline constexpr int64_t HorizontalBehavior = 12;
inline constexpr int64_t MaskSublayers = 14;
inline constexpr int64_t VerticalBehavior = 19;
inline constexpr int64_t Radius = 22;
inline constexpr int64_t FontSize = 23;
inline constexpr int64_t StrokeWidth = 24;
inline constexpr int64_t StrokeColor = 25;
inline constexpr int64_t ShadowX = 26;
inline constexpr int64_t ShadowY = 27;
inline constexpr int64_t ShadowBlur = 28;
inline constexpr int64_t ShadowColor = 29;
inline constexpr int64_t Media = 30;
inline constexpr int64_t Text = 31;
inline constexpr int64_t AnchorX = 32;
inline constexpr int64_t AnchorY = 33;
inline constexpr int64_t MediaTime = 34;
inline constexpr int64_t ComponentArtboard = 35;
inline constexpr int64_t MediaPaused = 36;
inline constexpr int64_t MediaVolume = 37;
inline constexpr int64_t Last = 37;
}  // namespace PropertyId

// Bit n set for every valid id n (0..7, 9..12, 14, 19, 22..37).
inline constexpr uint64_t kValidPropertyIdMask = 0x3FFFC85EFFull;

// Behaviour values of the two behaviour properties.
namespace Behavior {
inline constexpr int64_t Static = 0;
inline constexpr int64_t Scroll = 1;
inline constexpr int64_t Page = 2;
inline constexpr int64_t Drag = 3;
}  // namespace Behavior

// YES for 9, 25, 29. An id outside the valid set prints "unknown property: %li\n" to standard output and
// answers YES.
bool isPackedProperty(int64_t propertyId);
// The localised name of the id, or the localised "Unknown type: %li" filled with the id.
std::string stringForValueType(int64_t propertyId);
// The English name of the id ("Center X", ...), empty for ids without a name.
const char* propertyNameForValueType(int64_t propertyId);

// Frozen-property mask: id n (1..37) owns bit n-1; other ids leave the mask untouched / read NO.
void setMaskBit(uint64_t* mask, int64_t propertyId, bool on);
bool readMaskBit(uint64_t mask, int64_t propertyId);

// YES for Scroll (1) and Page (2).
bool isScrollableBehavior(int64_t behavior);

}  // namespace fm
