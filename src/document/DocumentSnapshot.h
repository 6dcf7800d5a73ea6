#pragma once
// DocumentSnapshot: a document's saved form as it stood at one moment, taken on the main thread and finished on
// any thread.
//
// Taking it walks the prototype once into an archive that is not finished yet: the bytes of pictures and media are
// shared with the model, not copied, and what is not at hand (the PNG of a picture made in memory whose background
// encoding is still running, a media file's bytes) is left to be made when the archive is finished. The snapshot
// then holds nothing of the model (the archive let go of its objects), so it may be finished, kept and destroyed on
// any thread while the model changes. Finishing it waits, on the finishing thread, for what was left, and adds the
// thumbnail: the one drawn when it was taken, or the one the finisher gives.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/graphics/Bitmap.h"

namespace fm {

class FMPrototype;
class KeyedArchiver;
struct JobFailure;

class DocumentSnapshot {
public:
    ~DocumentSnapshot();
    DocumentSnapshot(const DocumentSnapshot&) = delete;
    DocumentSnapshot& operator=(const DocumentSnapshot&) = delete;

    // Main thread. With `withThumbnail` the entry screen's thumbnail is drawn now (what a save writes); without it
    // the thumbnail is given when the snapshot is finished. Null for a null prototype, and null with the writing
    // error when the archive cannot be made or the layers nest deeper than kMostLayerDepth (no reading would admit
    // the file).
    static std::shared_ptr<DocumentSnapshot> take(const std::shared_ptr<FMPrototype>& prototype, bool withThumbnail,
                                                  Error* error);

    // The thumbnail drawn when the snapshot was taken (PNG bytes; empty when the prototype has no screen), or none.
    // Any thread: it is encoded as PNG the first time it is asked for (or the snapshot finished), not when taken.
    const std::optional<std::vector<uint8_t>>& thumbnail() const;

    // Any thread: the file's bytes, with the snapshot's own thumbnail or else `thumbnail`. None with the writing
    // error (also once they were made before). Where the memory for the bytes could not be had, finishing again
    // (once memory has been freed) makes them again.
    std::optional<std::vector<uint8_t>> finish(const std::vector<uint8_t>& thumbnail, Error* error);
    std::optional<std::vector<uint8_t>> finish(Error* error) { return finish({}, error); }
    // Any thread: the same bytes handed to `emit` piece by piece as they are made, never whole in memory (a
    // picture's handed over from where it lies), as often as wanted until the bytes were made whole: for a write
    // that could not have the memory for them. False with the writing error, or without one once `emit` answered
    // false (its failure is its own).
    bool finish(const std::vector<uint8_t>& thumbnail, const std::function<bool(std::span<const uint8_t>)>& emit,
                Error* error);

private:
    DocumentSnapshot();
    // The thumbnail added (once), then `make` (the archive finished one way or the other) run.
    bool finishWith(const std::vector<uint8_t>& thumbnail, const std::function<bool()>& make, Error* error);
    void encodeThumbnail() const;  // thumbnailMutex_ held

    std::mutex mutex_;                   // one finisher
    mutable std::mutex thumbnailMutex_;  // the thumbnail's encoding
    std::unique_ptr<KeyedArchiver> archiver_;
    bool drawnTaken_ = false;                                // a thumbnail was drawn when taken (none without a screen)
    bool thumbnailAdded_ = false;                            // to the archive, by a finish
    std::optional<Error> failure_;                           // of the last finish an exception ended
    mutable CGImageRef drawn_;                               // until encoded
    mutable std::optional<std::vector<uint8_t>> thumbnail_;  // once encoded
};

// The writing error of a save that an exception ended (memory that could not be had, a thread that could not be
// started): "The document could not be written.", saying why.
Error writingError(const JobFailure& failure);
// Whether a writing error is one of memory that could not be had (writingError's, or the system's ENOMEM).
bool isOutOfMemory(const Error& error);

}  // namespace fm
