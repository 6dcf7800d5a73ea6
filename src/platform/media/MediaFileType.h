#pragma once
// Uniform type identifiers of the media and image files the application reads: found from a file's
// extension (the way the desktop names a file's type) or from its first bytes, with the conformance
// hierarchy needed to ask "is this a movie / audio / image".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

inline constexpr const char* kUTTypeMovie = "public.movie";
inline constexpr const char* kUTTypeAudio = "public.audio";
inline constexpr const char* kUTTypeImage = "public.image";

// The type of a file name extension (case-insensitive, without the dot); empty when unknown.
std::string typeIdentifierForExtension(std::string_view extension);
// The type of a path or file URL from its last path component's extension; empty when the name has no
// extension or the extension is unknown.
std::string typeIdentifierForPath(std::string_view pathOrFileURL);
// The type found from a file's first bytes (64 are enough); empty when not recognised. Recognises the image
// formats (PNG, JPEG, TIFF, GIF, BMP) and the common movie and audio containers.
std::string typeIdentifierForContent(const uint8_t* bytes, size_t length);
// Reads the first bytes of a file and answers typeIdentifierForContent; empty when unreadable.
std::string typeIdentifierForFileContent(const std::string& path);

// Whether `type` is `parent` or a descendant of it in the conformance hierarchy.
bool typeConformsTo(std::string_view type, std::string_view parent);

}  // namespace fm
