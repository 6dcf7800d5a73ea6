#pragma once
// The viewer binary: the compact little-endian file in which a prototype leaves the editor for the web viewer
// page and the sharing service. Ten sections, laid out as engine/ViewerBinaryFormat.h says: header, layers,
// component instances, component screen map, text layers, fonts (FontExport.h), assets (ViewerBinaryAssets.cpp),
// transitions, strings, drivers. engine/ViewerBinaryReader.h reads it back for the viewers.
//
// Each layer's position is its centre in its parent (the file has no anchor point).
//
// `exportBinaryV2` walks every screen of the document's prototype and, right after the first instance of each
// component, that component's screens; it writes every layer with its style and animation settings, the text
// layers with the fonts they need (glyph outlines or a colour atlas), every media asset once (images scaled to
// three times their largest display size, video and audio copied or converted to MP4), the transitions, one
// table of strings and the drivers.
//
// What the format cannot hold is refused before anything is written wrongly: more assets, strings or components
// than its 16-bit indexes address, a font index of 65,535 or more, a ligature of more than 255 code points, a
// picture, atlas or medium of 4 GiB or more, a video turned by other than a right angle, a medium that cannot be
// read, a layer whose parent or component screen is not among the exported layers. The export then fails with an
// error naming the limit and the file is deleted.
//
// Runs on the caller's thread (never the main thread: it waits for media conversions) and reads the model,
// which must not change meanwhile.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/ViewerBinaryFormat.h"
#include "platform/foundation/Error.h"

namespace fm {

class FMDocument;

// The application's build number, fixed when the build is configured.
uint32_t viewerBinaryBuildNumber();

// Progress: a message (localized) and a fraction 0..1. Called on the export's thread and, during media
// conversions, on the converter's queues.
using ExportProgress = std::function<void(const std::string& message, double fraction)>;

// What the format addresses. Tests lower them to reach each limit with small documents.
struct ViewerBinaryLimits {
    uint32_t maxAssets = 65535;             // asset references are index + 1 in 16 bits
    uint32_t maxStringIndex = 65535;        // string references are 16 bits; 0 is "no string"
    uint32_t maxComponents = 65535;         // component numbers 1..65,535
    uint32_t maxFontIndex = 65534;          // font indices below 65,535
    uint32_t maxLigatureCodePoints = 255;   // code point counts are 8 bits
    uint32_t maxAnimationsPerTable = 255;   // animation counts are 8 bits
    uint64_t maxBlobBytes = 0xFFFFFFFFull;  // PNG, atlas and media lengths are 32 bits
    int atlasSide = 4096;                   // the colour atlas's largest width and height, in pixels
};

// The points at which a set cancel flag ends the export.
enum class ExportCheckpoint {
    AfterLayerEaseTable,
    BeforeAsset,
    AfterAssetMedia,
    AfterTransitions,
    AfterStrings,
    AfterDrivers
};

struct ViewerBinaryOptions {
    ViewerBinaryLimits limits;
    // Called at every check point just before the cancel flag is read (tests set the flag from here).
    std::function<void(ExportCheckpoint)> checkpoint;
};

// `exportBinaryV2:cancel:progressBlock:`. Writes the file at `path` (any file there is removed first). True when
// the whole file was written and closed. False when it cannot be opened, when `cancel` was found set at a check
// point (error NSCocoaErrorDomain 3072), or on a failure (error of the fablemark domain, code -2, whose failure
// reason names what went wrong; for an exception, JobFailure's sentence: "There was not enough memory to export it."
// where a picture's decode, among others, found too little); the partial file is then deleted.
bool exportBinaryV2(FMDocument& document, const std::string& path, const std::atomic<bool>* cancel,
                    const ExportProgress& progress, Error* error = nullptr, const ViewerBinaryOptions& options = {});

// Why a write failed, for the user: the system's reason for the error number `code` (0: none known); a write past
// the process's file-size limit (EFBIG: SIGXFSZ is ignored) says so in words of its own.
std::string writeFailureReason(int code);

// The line-break normalisation of text-layer texts: CR LF after a word character becomes LF (after any other
// character only its CR does, leaving two LFs); a lone CR, a vertical tab (U+000B) or a form feed (U+000C)
// becomes LF; U+0085 becomes LF when a word character follows it. Word characters are those of Unicode regular
// expressions: letters, marks, decimal digits, connector punctuation, the other alphabetic symbols, ZWNJ and ZWJ.
std::string normalizeLineBreaks(std::string_view text);

}  // namespace fm
