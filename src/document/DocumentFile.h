#pragma once
// The fmd document file: one keyed archive whose root object is the prototype, beside the format version and a
// PNG thumbnail of the entry screen. The same bytes are what the phone link sends and what a dropped fmd file
// holds.
//
//   $top: "root" -> FMPrototype, "fablemarkDocumentFormatVersion" -> 15 (64-bit integer),
//         "kFablemarkThumbnailKey" -> PNG bytes (empty without a screen)
//
// A file of format version 16 or more is refused; one without the key is read. Failures are errors of the domain
// "com.tarnwick.fablemark.error": code -1 reading, -2 writing, with the failure reason and recovery suggestion the
// user sees.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchive.h"

namespace fm {

class FMPrototype;

inline constexpr const char* kFablemarkDocumentFormatVersionKey = "fablemarkDocumentFormatVersion";
inline constexpr const char* kFablemarkThumbnailKey = "kFablemarkThumbnailKey";
inline constexpr int64_t kFablemarkDocumentFormatVersion = 15;
// The largest document file the program reads (what the archive reader accepts); larger files, and linked
// documents that would grow past it, are refused.
inline constexpr uint64_t kLargestDocumentBytes = KeyedUnarchiverLimits{}.maxBytes;

// The file's bytes; none for no prototype, or with the writing error when the archive cannot be made.
std::optional<std::vector<uint8_t>> dataFromPrototype(const std::shared_ptr<FMPrototype>& prototype, Error* error);

// The prototype the bytes hold, or null with a reading error.
std::shared_ptr<FMPrototype> prototypeFromData(std::span<const uint8_t> data, Error* error);

// Reads the whole file (a file URL or an absolute path) and passes the bytes to prototypeFromData: a file that
// cannot be read arrives as empty data ("File has no data", with the system's error beneath). Only regular files
// of at most kLargestDocumentBytes are read: a device, a pipe or a socket, and a larger file, are refused at once
// with a reason of their own.
std::shared_ptr<FMPrototype> prototypeFromURL(const std::string& url, Error* error);

}  // namespace fm
