#include "document/DocumentFile.h"

#include <cerrno>

#include "document/DocumentSnapshot.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/ModelArchive.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/net/URL.h"

namespace fm {

namespace {

Error readError(const char* reason, const char* suggestion) {
    return Error(errors::kFablemarkDomain, -1, localized("The document could not be read."), localized(reason),
                 localized(suggestion));
}

constexpr const char* kLatestVersion = "Make sure you're running the latest version of Fablemark";

FMPrototypePtr failed(Error* out, Error error) {
    if (out) *out = std::move(error);
    return nullptr;
}

// The reader's own failure: its reason, or a general one when it has none, and its advice when it gives one (a
// picture larger than the program opens names the limit). A value that is not what its key holds is damage.
Error readerError(const Error& reader) {
    Error e = readError("Error reading document",
                        reader.domain == errors::kFablemarkDomain && reader.code == KeyedUnarchiver::kDamagedValueError
                            ? "The file is corrupt."
                            : kLatestVersion);
    if (!reader.failureReason.empty()) e.failureReason = reader.failureReason;
    if (!reader.recoverySuggestion.empty()) e.recoverySuggestion = reader.recoverySuggestion;
    return e.withUnderlying(reader);
}

// An exception raised while a document is read (memory that could not be had for its bytes or its objects) is the
// reader's failure: the reading error with its reason.
template <typename Read>
FMPrototypePtr readingSafely(Error* error, Read&& read) {
    FMPrototypePtr prototype;
    if (const auto failure = runJob("reading a document", [&] { prototype = read(); })) {
        Error e = readError("Error reading document", kLatestVersion);
        e.failureReason = failure->reason(localized("read it"));
        return failed(error, e);
    }
    return prototype;
}

FMPrototypePtr readPrototypeFromData(std::span<const uint8_t> data, Error* error);
FMPrototypePtr readPrototypeFromURL(const std::string& url, Error* error);

}  // namespace

std::optional<std::vector<uint8_t>> dataFromPrototype(const FMPrototypePtr& prototype, Error* error) {
    const auto snapshot = DocumentSnapshot::take(prototype, true, error);
    return snapshot ? snapshot->finish(error) : std::nullopt;
}

FMPrototypePtr prototypeFromData(std::span<const uint8_t> data, Error* error) {
    return readingSafely(error, [&] { return readPrototypeFromData(data, error); });
}

FMPrototypePtr prototypeFromURL(const std::string& url, Error* error) {
    return readingSafely(error, [&] { return readPrototypeFromURL(url, error); });
}

namespace {

FMPrototypePtr readPrototypeFromData(std::span<const uint8_t> data, Error* error) {
    if (data.empty()) return failed(error, readError("File has no data", kLatestVersion));
    registerModelArchiveClasses();
    // The reader lives only in this call: it works on the caller's bytes.
    auto reader = KeyedUnarchiver::fromDataWithoutCopy(data);
    if (!reader) return failed(error, readerError(reader.error()));
    KeyedUnarchiver& coder = **reader;
    const int64_t version = coder.decodeInt64(kFablemarkDocumentFormatVersionKey);
    if (coder.error()) return failed(error, readerError(*coder.error()));
    if (version > kFablemarkDocumentFormatVersion)
        return failed(error, readError("Document was created with a newer version of Fablemark",
                                       "Make sure you have the latest version of Fablemark"));
    const std::string rootClass = coder.classNameForKey("root");
    // A picture claiming more than any the program decodes refuses the file before anything is read.
    if (!FMImage::picturesFitTheReader(coder)) return failed(error, readerError(*coder.error()));
    const Value root = coder.decodeObjectOfClasses("root", modelArchiveAllowedClasses());
    // Mipmap requests from here on wait behind every chain asked for while reading.
    FMImage::addRequestBarrier();
    if (const auto& failure = coder.error()) {
        // An object of a class a document never holds at the top is not damage but another kind of file.
        if (!rootClass.empty() && !modelClassNames().count(rootClass))
            return failed(error, readError("File has unrecognized root class", kLatestVersion));
        return failed(error, readerError(*failure));
    }
    if (root.isNull()) return failed(error, readError("File Cannot be read", "The file is corrupt."));
    FMPrototypePtr prototype = root.objectAs<FMPrototype>();
    if (!prototype) return failed(error, readError("File has unrecognized root class", kLatestVersion));
    // Whatever opens must also draw, play and save on the threads that do those.
    const size_t admitted = admittedLayerDepth();
    if (const size_t depth = prototypeLayerDepth(*prototype); depth > admitted) {
        Error tooDeep = readError("File Cannot be read", kLatestVersion);
        tooDeep.failureReason = layersNestedTooDeeplyReason(admitted);
        tooDeep.recoverySuggestion = layersNestedTooDeeplyHint(depth);
        return failed(error, tooDeep);
    }
    return prototype;
}

FMPrototypePtr readPrototypeFromURL(const std::string& url, Error* error) {
    std::string path = URL::filePathOf(url);
    Error openError;
    // Read, not mapped: another program may rewrite the file while it is read. A pipe or a device would be read
    // without end (or wait for a writer): only files are documents. A file whose first and last bytes are no
    // archive's is refused before the rest is read (an empty one reads as no data).
    const files::FileEndsCheck archiveEnds{
        KeyedUnarchiver::kHeadBytes, KeyedUnarchiver::kTailBytes,
        [](std::span<const uint8_t> head, std::span<const uint8_t> tail, uint64_t size) {
            return size == 0 ? std::nullopt : KeyedUnarchiver::checkEnds(head, tail, size);
        }};
    auto bytes = path.empty() ? std::nullopt
                              : files::readRegularFile(path, kLargestDocumentBytes, archiveEnds, &openError);
    if (!bytes) {
        if (openError.domain == errors::kFablemarkDomain) return failed(error, readerError(openError));
        if (openError.domain == errors::kPOSIXDomain && openError.code == files::kNotARegularFile)
            return failed(error, readError("It is a device, a pipe or a socket, not a document file.",
                                           "Open a document file (.fmd)."));
        if (openError.domain == errors::kPOSIXDomain && openError.code == EFBIG) {
            Error tooLarge = readError("File Cannot be read", "");
            tooLarge.failureReason = format(localized(
                                                "The file is larger than %@, the largest document Fablemark opens."),
                                            byteCountString(int64_t(kLargestDocumentBytes)));
            return failed(error, tooLarge);
        }
        Error e = readError("File has no data", kLatestVersion);
        if (!openError.domain.empty()) e = e.withUnderlying(openError);
        return failed(error, e);
    }
    // The document's pictures stay in the bytes read (shared, not copied out of them).
    const auto buffer = std::make_shared<const UninitialisedBytes>(std::move(*bytes));
    const std::span<const uint8_t> data(buffer->data(), buffer->size());
    FMImage::ArchiveBuffer pictures(buffer, data);
    return readPrototypeFromData(data, error);
}

}  // namespace

}  // namespace fm
