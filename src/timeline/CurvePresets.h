#pragma once
// The easing presets shared by every curve popover: seven built-ins followed by the user's own, which are kept
// under the user default "animation.customEases". Main thread only.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace fm {

class FMAnimationInfo;
class UserDefaults;

inline constexpr const char* kCustomEasesKey = "animation.customEases";

// The process-wide preset list ("name", "type", "x1", "y1", "x2", "y2", "k", "f" dictionaries); built from the
// built-ins and the stored user presets the first time it is asked for.
std::vector<Value>& easeDictionary();
// How many built-ins head the list.
size_t defaultEaseCount();
// The seven built-in presets, in table order.
std::vector<Value> builtInEases();
// The stored user presets that are well formed: a dictionary with a string "name", an integer "type" from 0 to
// 7 and finite numbers for the control points and the spring. Anything else is skipped.
std::vector<Value> loadCustomEases(const UserDefaults& defaults);
bool isValidEase(const Value& preset);
// Stores the user presets (the list after the built-ins) and synchronises the defaults.
void writeOutCurves();
void writeOutCurves(UserDefaults& defaults);
// Rebuilds the list from the given defaults (for a fresh process and for tests).
void reloadEaseDictionary(const UserDefaults& defaults);

// A preset of the info's curve and spring named "Custom".
Value presetForInfo(const FMAnimationInfo& info);
// Applies preset `index` to the info: a curve of its type with its control points written directly, and its
// spring constant and friction (single precision). Answers false for an index outside the list.
bool applyEase(FMAnimationInfo& info, size_t index);
// The first preset matching the info's curve (type, then control points or, for springs, k and f within
// 0.001); -1 without a match.
long matchingEaseIndex(const FMAnimationInfo& info);

}  // namespace fm
