#pragma once
// The export formats of recorded runs: one row of facts a format, read by the render (RecordingRender.cpp: which
// writer, which container and codec, whether sound goes with the frames, how the file keeps alpha), the movie writer
// (platform/media MediaWriter, given the row's container, codec and alpha), the export sheet (shell/ExportSheet.cpp:
// its format segments in the rows' order, their titles, tooltip lines and size-text words, the Sound box, the value
// the user defaults keep of the choice) and the save panel (the extension). A new format is a new row.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "platform/media/MovieFormat.h"

namespace fm {

// The renderer's format codes (the export sheet passes them; a tape's render takes any number and renders the first
// row's format for a code no row has). A row's code is its own: codes are never reused.
enum RecordingFormat : unsigned {
    RecordingFormatMP4 = 0,
    RecordingFormatMOV = 1,
    RecordingFormatGIF = 2,
};

// Who writes the frames: the movie writer (platform/media) or the GIF writer of this folder (Gif.h).
enum class RecordingWriter { Movie, Gif };

// A column that has no default: a row gives it, or it is unset and the rows' check refuses the row. It reads as its
// value.
template <class T>
class RecordingFormatChoice {
public:
    constexpr RecordingFormatChoice() = default;
    constexpr RecordingFormatChoice(T value) : value_(value), given_(true) {}
    constexpr bool given() const { return given_; }
    constexpr operator T() const { return value_; }

private:
    T value_{};
    bool given_ = false;
};

struct RecordingFormatRow {
    unsigned code;
    // What "PlayerViewController.exportPreference" stores for the row (0 Video, 1 Gif, 2 ProRes): the user's last
    // choice is kept by this value, not by the row's place, so rows may be added anywhere. Never reused.
    RecordingFormatChoice<int> preference;
    // The export sheet's segment: its title and the line of the format control's tooltip that explains it (both
    // localized when shown), and the word of a size text that chooses it (compared without regard to case; the first
    // row whose word the text holds wins).
    const char* title;
    const char* explanation;
    const char* sizeWord;
    const char* extension;  // of the file, without the dot; the save panel allows only it
    RecordingFormatChoice<RecordingWriter> writer;
    // The prototype's sound goes into the file (when the sheet's Sound box is on; the box is offered for no other).
    RecordingFormatChoice<bool> carriesSound;
    // How the file keeps colour where alpha is below 1 (the render draws premultiplied).
    RecordingFormatChoice<AlphaMode> alpha;
    // The movie writer's: the container, the codec and its settings (a constant rate factor and a preset, both only
    // for a codec that takes a rate; odd sides padded), the movie header first.
    MovieFileType container = MovieFileType::MPEG4;
    VideoCodec codec = VideoCodec::H264;
    double constantRateFactor = 0;
    const char* preset = "";
    bool padOddSizes = false;
    bool fastStart = false;
};

// In the export sheet's order: a row's index is its segment.
inline constexpr RecordingFormatRow kRecordingFormats[] = {
    {.code = RecordingFormatMP4,
     .preference = 0,
     .title = "Video",
     .explanation = "• Video is h.264 in a mp4 container and is a good balance between filesize and quality.",
     .sizeWord = "video",
     .extension = "mp4",
     .writer = RecordingWriter::Movie,
     .carriesSound = true,
     .alpha = AlphaMode::Opaque,
     .container = MovieFileType::MPEG4,
     .codec = VideoCodec::H264,
     .constantRateFactor = 18,
     .preset = "faster",
     .padOddSizes = true,
     .fastStart = true},
    // The GIF writer keeps a pixel of alpha 200 and above opaque, with the colour drawn, and the rest transparent.
    {.code = RecordingFormatGIF,
     .preference = 1,
     .title = "Gif 😭",
     .explanation = "• Avoid Gif if possible, because it can only have 256 colors and produces large files.",
     .sizeWord = "gif",
     .extension = "gif",
     .writer = RecordingWriter::Gif,
     .carriesSound = false,
     .alpha = AlphaMode::Premultiplied},
    {.code = RecordingFormatMOV,
     .preference = 2,
     .title = "ProRes",
     .explanation = "• ProRes is an Apple Prores 4444 file in a .mov container; this format is useful if you need an "
                    "alpha channel. ProRes is not suitable for sharing.",
     .sizeWord = "prores",
     .extension = "mov",
     .writer = RecordingWriter::Movie,
     .carriesSound = true,
     .alpha = AlphaMode::Premultiplied,
     .container = MovieFileType::QuickTimeMovie,
     .codec = VideoCodec::ProRes4444},
};
inline constexpr int kRecordingFormatCount = int(std::size(kRecordingFormats));

// The row of a format code; the first row (MP4) for a code no row has.
constexpr const RecordingFormatRow& recordingFormat(unsigned code) {
    for (const RecordingFormatRow& row : kRecordingFormats)
        if (row.code == code) return row;
    return kRecordingFormats[0];
}

// The file extension of a format code: "mov" for 1, "gif" for 2, "mp4" for anything else.
inline const char* extensionForFormat(unsigned format) { return recordingFormat(format).extension; }

// The segment of a format code in the export sheet: its row's index; the first row's for a code no row has.
constexpr int recordingFormatSegment(unsigned code) {
    for (int i = 0; i < kRecordingFormatCount; ++i)
        if (kRecordingFormats[i].code == code) return i;
    return 0;
}

// The index (segment) of the row whose stored preference is `stored`. A value past the rows' values counts as the
// nearest of them (the largest above them, the smallest below); one between them that no row has is the first
// row's.
template <size_t N>
constexpr int recordingFormatIndexOfPreference(const RecordingFormatRow (&rows)[N], int64_t stored) {
    int64_t least = rows[0].preference, most = rows[0].preference;
    for (const RecordingFormatRow& row : rows) {
        least = row.preference < least ? int64_t(row.preference) : least;
        most = row.preference > most ? int64_t(row.preference) : most;
    }
    stored = stored < least ? least : stored > most ? most : stored;
    for (size_t i = 0; i < N; ++i)
        if (rows[i].preference == stored) return int(i);
    return 0;
}
constexpr int recordingFormatSegmentOfPreference(int64_t stored) {
    return recordingFormatIndexOfPreference(kRecordingFormats, stored);
}

// What rows must agree on: each gives its stored preference, its texts, its extension, its writer, whether it
// carries sound and how it keeps alpha; no two share a code, a stored preference or an extension; a GIF row has no
// sound and takes the pixels as drawn; the first row is MP4's (the row of a code no row has).
template <size_t N>
constexpr bool recordingFormatsAreConsistent(const RecordingFormatRow (&rows)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const RecordingFormatRow& row = rows[i];
        if (!row.title || !row.explanation || !row.sizeWord || !row.extension || !*row.extension) return false;
        if (!row.preference.given() || !row.writer.given() || !row.carriesSound.given() || !row.alpha.given())
            return false;
        for (size_t j = 0; j < i; ++j) {
            const RecordingFormatRow& earlier = rows[j];
            if (earlier.code == row.code || int(earlier.preference) == int(row.preference) ||
                std::string_view(earlier.extension) == row.extension)
                return false;
        }
        if (row.writer == RecordingWriter::Gif && (row.carriesSound || row.alpha != AlphaMode::Premultiplied))
            return false;
    }
    return rows[0].code == RecordingFormatMP4;
}
static_assert(recordingFormatsAreConsistent(kRecordingFormats),
              "a row without its stored preference, texts, extension, writer, sound or alpha, a code, a stored "
              "preference or an extension twice, a first row other than MP4, or a GIF row with sound or with another "
              "alpha than the drawing's");

}  // namespace fm
