#pragma once
// Rational media time: a value counted in units of 1/timescale seconds.
#include <cstdint>

namespace fm {

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;  // 0 marks an invalid time

    static constexpr MediaTime make(int64_t value, int32_t timescale) { return MediaTime{value, timescale}; }
    static constexpr MediaTime zero() { return MediaTime{0, 1}; }
    static constexpr MediaTime invalid() { return MediaTime{0, 0}; }

    constexpr bool isValid() const { return timescale > 0; }
    constexpr double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }
    // Equal instants compare equal whatever their timescales; two invalid times are equal.
    friend constexpr bool operator==(const MediaTime& a, const MediaTime& b) {
        if (!a.isValid() || !b.isValid()) return a.isValid() == b.isValid();
        return __int128(a.value) * b.timescale == __int128(b.value) * a.timescale;
    }
};

}  // namespace fm
