#include "document/DocumentSnapshot.h"

#include <cerrno>

#include "document/DocumentFile.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Png.h"
#include "rasterizer/LayerRasterizer.h"

namespace fm {

namespace {

// The writing error of the file for the archiver's failure.
bool failed(const KeyedArchiver& archiver, Error* error) {
    const auto& failure = archiver.error();
    if (!failure) return false;
    if (error) {
        *error = Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                       failure->failureReason.empty() ? failure->description : failure->failureReason);
        error->underlying = std::make_shared<Error>(*failure);
    }
    return true;
}

// The entry screen drawn by the rasterizer; none without a screen, or when it is too large to draw.
CGImageRef thumbnailOf(const FMPrototype& prototype) {
    const FMScreenPtr entry = prototype.entryScreen();
    if (!entry) return nullptr;
    // Pictures from the levels at hand: a save never decodes one.
    PictureRequests pictures(picturesAtHand());
    CGImageRef image = createCGImage(*entry, &pictures);
    if (!image) logLine("The document's thumbnail was left empty: its entry screen is too large to draw.");
    return image;
}

}  // namespace

DocumentSnapshot::DocumentSnapshot() : archiver_(std::make_unique<KeyedArchiver>()) {}
DocumentSnapshot::~DocumentSnapshot() = default;

std::shared_ptr<DocumentSnapshot> DocumentSnapshot::take(const std::shared_ptr<FMPrototype>& prototype,
                                                         bool withThumbnail, Error* error) {
    if (!prototype) return nullptr;
    // A document that no reading would admit, whatever the stack, is not written: it would never open again.
    if (const size_t depth = prototypeLayerDepth(*prototype); depth > kMostLayerDepth) {
        if (error)
            *error = Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                           layersNestedTooDeeplyReason(kMostLayerDepth), layersNestedTooDeeplyHint(depth));
        return nullptr;
    }
    registerModelArchiveClasses();
    std::shared_ptr<DocumentSnapshot> snapshot;
    bool archived = false;
    // An exception raised while the archive is made or the thumbnail drawn (memory that could not be had) is the
    // writing error, as the archiver's own failures are.
    const auto failure = runJob("taking a document's saved form", [&] {
        snapshot.reset(new DocumentSnapshot);
        KeyedArchiver& archiver = *snapshot->archiver_;
        archiver.encodeObject(Value(prototype), "root");
        archiver.encodeInt64(kFablemarkDocumentFormatVersion, kFablemarkDocumentFormatVersionKey);
        archiver.releaseObjects();
        if (failed(archiver, error)) return;
        if (withThumbnail) {
            snapshot->drawn_ = thumbnailOf(*prototype);
            snapshot->drawnTaken_ = true;
        }
        archived = true;
    });
    if (failure && error) *error = writingError(*failure);
    return archived && !failure ? snapshot : nullptr;
}

void DocumentSnapshot::encodeThumbnail() const {
    if (!drawnTaken_ || thumbnail_) return;
    auto png = drawn_ ? CGImageConvertToPNGData(drawn_) : std::nullopt;
    if (drawn_ && !png) logLine("The document's thumbnail was left empty: it could not be encoded.");
    thumbnail_ = png ? std::move(*png) : std::vector<uint8_t>();
    drawn_.reset();
}

const std::optional<std::vector<uint8_t>>& DocumentSnapshot::thumbnail() const {
    std::lock_guard<std::mutex> lock(thumbnailMutex_);  // not the finisher's: a finish may wait long for pictures
    encodeThumbnail();
    return thumbnail_;
}

bool DocumentSnapshot::finishWith(const std::vector<uint8_t>& thumbnail, const std::function<bool()>& make,
                                  Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A finish an exception cut short before the bytes could be made fails again as it did.
    if (failure_ && !archiver_->finishable()) {
        if (error) *error = *failure_;
        return false;
    }
    bool made = false;
    // Where the memory for the bytes cannot be had, the save fails as on a full disk.
    const auto failure = runJob("finishing a document's saved form", [&] {
        if (!thumbnailAdded_) {
            const std::vector<uint8_t>& drawn = this->thumbnail() ? *thumbnail_ : thumbnail;
            archiver_->encodeBytes(drawn.data(), drawn.size(), kFablemarkThumbnailKey);
            thumbnailAdded_ = true;
        }
        made = make();
    });
    if (failure) {
        failure_ = writingError(*failure);
        if (error) *error = *failure_;
        return false;
    }
    if (failed(*archiver_, error)) return false;
    return made;
}

std::optional<std::vector<uint8_t>> DocumentSnapshot::finish(const std::vector<uint8_t>& thumbnail, Error* error) {
    std::vector<uint8_t> bytes;
    Error failure;
    const auto whole = [&] {
        bytes = archiver_->finishEncoding();
        return !bytes.empty();
    };
    if (finishWith(thumbnail, whole, &failure)) return bytes;
    if (failure.domain.empty())
        failure = Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                        localized("Its saved form was written before."));
    if (error) *error = failure;
    return std::nullopt;
}

bool DocumentSnapshot::finish(const std::vector<uint8_t>& thumbnail,
                              const std::function<bool(std::span<const uint8_t>)>& emit, Error* error) {
    bool emitFailed = false;
    const auto emitting = [&](std::span<const uint8_t> piece) {
        emitFailed = !emit(piece);
        return !emitFailed;
    };
    const auto inPieces = [&] { return archiver_->finishEncoding(emitting); };
    Error failure;
    if (finishWith(thumbnail, inPieces, &failure)) return true;
    if (failure.domain.empty() && !emitFailed)
        failure = Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                        localized("Its saved form was written before."));
    if (error && !failure.domain.empty()) *error = failure;
    return false;
}

Error writingError(const JobFailure& failure) {
    return Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                 failure.reason(localized("write it")));
}

bool isOutOfMemory(const Error& error) {
    if (error.domain == errors::kPOSIXDomain) return error.code == ENOMEM;
    return error.domain == errors::kFablemarkDomain && error.code == -2 &&
           error.failureReason == jobFailureReason(JobFailure::Kind::Memory, localized("write it"));
}

}  // namespace fm
