#include "shell/DocumentKeeping.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "document/DocumentFile.h"
#include "document/DocumentSnapshot.h"
#include "document/FMDocument.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/PictureCache.h"
#include "platform/net/URL.h"
#include "shell/Autosave.h"

namespace fm::keeping {

namespace {

// Guards every record's fields and the list of records. Never destroyed: the watcher thread may write while the
// process ends.
std::mutex& recordsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<std::shared_ptr<Kept>>& records() {
    static auto* list = new std::vector<std::shared_ptr<Kept>>;
    return *list;
}

std::mutex& gate() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Set on the thread that holds the gate to the end of the process.
thread_local bool t_holdsGate = false;
thread_local int t_gateDepth = 0;

// The gate, unless this thread holds it already (for a longer step, or for good).
class GateLock {
public:
    GateLock() {
        if (t_gateDepth++ == 0 && !t_holdsGate) gate().lock();
    }
    ~GateLock() {
        if (--t_gateDepth == 0 && !t_holdsGate) gate().unlock();
    }
    GateLock(const GateLock&) = delete;
    GateLock& operator=(const GateLock&) = delete;
};

// The writes under way, from their temporary's first byte to their rename, and whether the end from the watcher has
// begun: it waits for the writes under way, and none begins after it but its own (and those of a thread inside the
// gate already, which the end waits for anyway). Never destroyed, as the gate.
struct Flights {
    std::mutex mutex;
    std::condition_variable landed;
    int underWay = 0;
    bool ending = false;
};
Flights& flights() {
    static auto* f = new Flights;
    return *f;
}

class WriteUnderWay {
public:
    WriteUnderWay() {
        Flights& f = flights();
        std::unique_lock<std::mutex> lock(f.mutex);
        if (f.ending && !t_holdsGate && t_gateDepth == 0) f.landed.wait(lock, [] { return false; });  // for good
        ++f.underWay;
    }
    ~WriteUnderWay() {
        Flights& f = flights();
        std::lock_guard<std::mutex> lock(f.mutex);
        --f.underWay;
        f.landed.notify_all();
    }
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;
};

std::string displayName(const Place& place) {
    if (!place.titled) return localized("Untitled");
    return files::deletingPathExtension(files::lastPathComponent(place.path));
}

// Bytes in memory, written whole.
files::WritePieces whole(std::span<const uint8_t> bytes) {
    return [view = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())](const auto& write) {
        return write(view);
    };
}

// The thumbnail a document file holds (empty when it holds none, cannot be read, or is larger than is worth reading
// whole for it at the end).
std::vector<uint8_t> thumbnailInFile(const std::string& path) {
    constexpr uint64_t kLargestFileRead = uint64_t(256) << 20;
    if (path.empty()) return {};
    auto bytes = files::readRegularFile(path, kLargestFileRead);
    if (!bytes) return {};
    auto reader = KeyedUnarchiver::fromDataWithoutCopy(std::span<const uint8_t>(bytes->data(), bytes->size()));
    if (!reader) return {};
    const auto thumbnail = (*reader)->dataViewForKey(kFablemarkThumbnailKey);
    return thumbnail ? std::vector<uint8_t>(thumbnail->begin(), thumbnail->end()) : std::vector<uint8_t>();
}

}  // namespace

Error changedElsewhereError() {
    return Error(errors::kFablemarkDomain, kFileChangedElsewhereError,
                 localized("The file has been changed by another application"),
                 localized("The file was changed since Fablemark last opened or saved it."));
}

// The records' fields, read and written under recordsMutex().
struct Access {
    // A file of the record's being renamed by a write of ours, from before the rename until its stamp is noted (and
    // however the write ends).
    class Renaming {
    public:
        Renaming(Kept& kept, const std::string& path) : kept_(kept), path_(path) {
            std::lock_guard<std::mutex> lock(recordsMutex());
            kept_.writing_.push_back(path_);
        }
        ~Renaming() {
            std::lock_guard<std::mutex> lock(recordsMutex());
            kept_.writing_.erase(std::find(kept_.writing_.begin(), kept_.writing_.end(), path_));
        }
        Renaming(const Renaming&) = delete;
        Renaming& operator=(const Renaming&) = delete;

    private:
        Kept& kept_;
        const std::string& path_;
    };

    static Place place(const Kept& kept) {
        std::lock_guard<std::mutex> lock(recordsMutex());
        return kept.place_;
    }
    static std::string aside(const Kept& kept) {
        std::lock_guard<std::mutex> lock(recordsMutex());
        return kept.asidePath_;
    }

    // The newest state written to `path` and the stamp that write left, if this program wrote it.
    static std::optional<Kept::Written> writtenTo(const Kept& kept, const std::string& path) {
        std::lock_guard<std::mutex> lock(recordsMutex());
        for (const auto& [file, written] : kept.written_)
            if (file == path) return written;
        return std::nullopt;
    }

    // Whether `path` holds the state `changeCount`, or a newer one, as this program wrote it.
    static bool holds(const Kept& kept, uint64_t changeCount, const std::string& path, files::FileStamp* stamp) {
        const auto written = writtenTo(kept, path);
        if (!written || written->changeCount < changeCount) return false;
        const auto now = files::fileStamp(path);
        if (!now || *now != written->stamp) return false;
        *stamp = *now;
        return true;
    }

    // Whether another program changed a titled document's file since this program last read or wrote it. The file is
    // looked at under the records' lock: a save of ours on another thread puts its path among those `writing_` before
    // it renames its file and notes the stamp as it takes the path out, both under that lock, so while it is held a
    // file of ours is either being renamed or noted.
    static bool changedElsewhere(const Kept& kept, const Place& place) {
        std::optional<files::FileStamp> now;
        std::optional<Kept::Written> written;
        {
            std::lock_guard<std::mutex> lock(recordsMutex());
            if (std::find(kept.writing_.begin(), kept.writing_.end(), place.path) != kept.writing_.end())
                return false;  // ours, being renamed
            now = files::fileStamp(place.path);
            if (!now) return false;  // nothing there: the save makes it anew
            for (const auto& [file, w] : kept.written_)
                if (file == place.path) written = w;
        }
        if (!place.stamp && !written) return false;  // nothing known to compare with
        return !(place.stamp && *now == *place.stamp) && !(written && *now == written->stamp);
    }

    // Notes that this program wrote the state `changeCount` to `path`, which left `stamp` there (recordsMutex held).
    static void noteWrittenLocked(Kept& kept, uint64_t changeCount, const std::string& path,
                                  const files::FileStamp& stamp) {
        auto it = std::find_if(kept.written_.begin(), kept.written_.end(),
                               [&](const auto& w) { return w.first == path; });
        if (it == kept.written_.end())
            kept.written_.push_back({path, {changeCount, stamp}});
        else
            it->second = {changeCount, stamp};
    }
    static void noteWritten(Kept& kept, uint64_t changeCount, const std::string& path, const files::FileStamp& stamp) {
        std::lock_guard<std::mutex> lock(recordsMutex());
        noteWrittenLocked(kept, changeCount, path, stamp);
    }

    // Writes the bytes of state `changeCount` to `path`. The temporary is written and flushed outside the gate; at
    // the gate, `guardAtRename` (when given) answers what the rename holds to, and with `mayBeOlder` the state is not
    // renamed where this program wrote it, or a newer one, meanwhile (the outcome is then `skipped`). `followLink`:
    // a symbolic link at the path is followed.
    static Outcome writeTo(Kept& kept, uint64_t changeCount, const files::WritePieces& bytes, const std::string& path,
                           const std::function<std::optional<files::WriteGuard>()>& guardAtRename = {},
                           bool followLink = true, bool mayBeOlder = false) {
        Outcome outcome;
        outcome.path = path;
        const WriteUnderWay underWay;
        auto prepared = FMDocument::prepareWrite(path, bytes, followLink, &outcome.error);
        if (!prepared) return outcome;
        {
            GateLock gate;
            files::FileStamp held;
            if (mayBeOlder && holds(kept, changeCount, path, &held)) return skipped(path, held);
            const auto guard = guardAtRename ? guardAtRename() : std::nullopt;
            // From the rename to the record below the file is ours, with a stamp not noted yet.
            const Renaming renaming(kept, path);
            if (!prepared->rename(guard ? &*guard : nullptr, &outcome.error)) return outcome;
            noteWritten(kept, changeCount, path, prepared->stamp());
        }
        outcome.stamp = prepared->stamp();
        outcome.written = prepared->syncFolder(&outcome.error);
        return outcome;
    }

    // What a write over the place holds to: the stamp the place notes (the file as the main thread last read or
    // wrote it) or the one this program's latest write there left (a save on its own thread the main thread has not
    // heard of yet); none when neither is known. The place's stamp also says whether the path is a link to follow.
    static std::optional<files::WriteGuard> guardFor(const Kept& kept, const Place& place, bool overwrite,
                                                     const std::string& keepAt) {
        const auto written = writtenTo(kept, place.path);
        if (!place.stamp && !written) return std::nullopt;
        files::WriteGuard guard{place.stamp ? *place.stamp : written->stamp, overwrite, keepAt, std::nullopt};
        if (place.stamp && written) guard.alsoExpected = written->stamp;
        return guard;
    }

    static bool foundChanged(const Error& error) {
        return error.domain == errors::kPOSIXDomain && error.code == files::kFileChangedError;
    }

    // Another program wrote an untitled document's autosave file (its program on another display reopened the same
    // file): that file is left to it, and the document goes on in `path`, which holds the state `changeCount`.
    static void moveAutosave(Kept& kept, const Place& place, const std::string& path, uint64_t changeCount) {
        logLine("another application wrote " + place.path + "; " + displayName(place) + " goes on in " + path);
        if (!place.origin.empty() && !autosave::noteOrigin(path, place.origin))
            logLine("could not note where " + path + " came from");
        if (const auto stamp = files::fileStamp(path)) noteWritten(kept, changeCount, path, *stamp);
        std::lock_guard<std::mutex> lock(recordsMutex());
        kept.moved_.push_back({place.path, path});
        if (kept.place_.path == place.path) kept.place_.path = path;
    }

    // The file a save in place wrote before it found another program's save landed meanwhile, now at `path`: the
    // copy aside of the document's changes.
    static void keepWrittenAside(Kept& kept, const Place& place, const std::string& path, uint64_t changeCount) {
        logLine("the latest changes of " + displayName(place) + " are kept in " + path +
                ": another application saved the file while they were written");
        if (!autosave::noteOrigin(path, place.path)) logLine("could not note where " + path + " came from");
        if (const auto stamp = files::fileStamp(path)) noteWritten(kept, changeCount, path, *stamp);
        std::string before;
        {
            std::lock_guard<std::mutex> lock(recordsMutex());
            before = std::exchange(kept.asidePath_, path);
        }
        if (!before.empty() && before != path) autosave::remove(before);
    }

    static Outcome skipped(const std::string& path, const files::FileStamp& stamp) {
        Outcome outcome;
        outcome.written = outcome.skipped = true;
        outcome.path = path;
        outcome.stamp = stamp;
        return outcome;
    }

    static Outcome toPlace(Kept& kept, uint64_t changeCount, const files::WritePieces& bytes, const How& how) {
        Place place = Access::place(kept);
        if (!place.titled && place.path.empty()) {
            // An untitled document that has no autosave file yet gets one.
            place.path = autosave::newPath();
            std::lock_guard<std::mutex> lock(recordsMutex());
            if (kept.place_.path.empty()) kept.place_.path = place.path;
        }
        files::FileStamp stamp;
        if (how.mayBeOlder && !how.overwrite && holds(kept, changeCount, place.path, &stamp))
            return skipped(place.path, stamp);
        Outcome refused;
        refused.path = place.path;
        refused.error = changedElsewhereError();
        // Looked at before writing, and again once the file is written, right before it takes the place's name:
        // another program's save that landed meanwhile is not replaced, and what was written is kept.
        if (!how.overwrite && changedElsewhere(kept, place)) {
            if (place.titled) return refused;
            const std::string path = autosave::newPath();
            Outcome outcome = writeTo(kept, changeCount, bytes, path);
            if (outcome.written) moveAutosave(kept, place, path, changeCount);
            return outcome;
        }
        const std::string keepAt = how.overwrite ? std::string() : autosave::newPath();
        const auto before = guardFor(kept, place, how.overwrite, keepAt);
        // Looked at again at the rename: the place as the main thread notes it then, and this program's writes of it
        // renamed meanwhile.
        const auto guardAtRename = [&kept, &place, &how, &keepAt] {
            Place now = Access::place(kept);
            if (now.path != place.path) now = place;
            return guardFor(kept, now, how.overwrite, keepAt);
        };
        Outcome outcome = writeTo(kept, changeCount, bytes, place.path, guardAtRename, !before || before->expected.link,
                                  how.mayBeOlder && !how.overwrite);
        if (outcome.written || outcome.skipped || !foundChanged(outcome.error)) return outcome;
        const bool keptAt = !keepAt.empty() && files::fileExists(keepAt);
        if (!place.titled) {
            if (keptAt) {
                moveAutosave(kept, place, keepAt, changeCount);
                outcome.written = true;
                outcome.path = keepAt;
                outcome.stamp = files::fileStamp(keepAt).value_or(files::FileStamp());
                outcome.error = Error();
            }
            return outcome;
        }
        if (keptAt) {
            keepWrittenAside(kept, place, keepAt, changeCount);
            refused.aside = true;
            refused.path = keepAt;
        }
        return refused;
    }

    static Outcome toAside(Kept& kept, uint64_t changeCount, const files::WritePieces& bytes, bool mayBeOlder) {
        const Place place = Access::place(kept);
        const std::string name = displayName(place);
        const std::string current = aside(kept);
        files::FileStamp stamp;
        if (mayBeOlder && !current.empty() && holds(kept, changeCount, current, &stamp)) {
            Outcome outcome = skipped(current, stamp);
            outcome.aside = true;
            return outcome;
        }
        Outcome last;
        const autosave::Place places[] = {autosave::Place::Autosave, autosave::Place::Spare, autosave::Place::Runtime};
        for (size_t n = current.empty() ? 1 : 0; n <= std::size(places); ++n) {
            const std::string path = n == 0 ? current : autosave::newPath(places[n - 1]);
            if (path.empty()) continue;
            last = writeTo(kept, changeCount, bytes, path, {}, true, mayBeOlder && n == 0);
            if (last.skipped) {
                last.aside = true;
                return last;
            }
            if (!last.written) {
                logLine("could not keep " + name + " in " + path + ": " + last.error.message());
                continue;
            }
            last.aside = true;
            if (path == current) return last;
            logLine("the latest changes of " + name + " are kept in " + path + "; the next launch reopens them");
            // The next launch says which document the copy came from.
            const std::string origin = place.titled ? place.path : place.origin;
            if (!origin.empty() && !autosave::noteOrigin(path, origin))
                logLine("could not note where " + path + " came from");
            std::lock_guard<std::mutex> lock(recordsMutex());
            kept.asidePath_ = path;
            return last;
        }
        logLine("the latest changes of " + name + " could not be kept anywhere");
        if (last.error.domain.empty())
            last.error = Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                               localized("There is no folder to keep it in."));
        last.path.clear();
        return last;
    }

    static Outcome anyhow(Kept& kept, uint64_t changeCount, const files::WritePieces& bytes, bool mayBeOlder) {
        if (!aside(kept).empty()) return toAside(kept, changeCount, bytes, mayBeOlder);
        How how;
        how.mayBeOlder = mayBeOlder;
        Outcome placed = toPlace(kept, changeCount, bytes, how);
        if (placed.written) return placed;
        if (placed.aside) {  // what was written for the place is kept aside already
            placed.written = true;
            return placed;
        }
        logLine("save of " + displayName(Access::place(kept)) + " failed: " + placed.error.message());
        Outcome keptAside = toAside(kept, changeCount, bytes, mayBeOlder);
        keptAside.error = placed.error;
        return keptAside;
    }

    // The thumbnail for a snapshot taken without one: the last save's, else the one of the file it replaces (none
    // where the memory to read that file cannot be had: the document is written without it rather than not at all).
    static std::vector<uint8_t> thumbnailFor(const Kept& kept) {
        std::string replaced;
        {
            std::lock_guard<std::mutex> lock(recordsMutex());
            if (kept.thumbnail_) return *kept.thumbnail_;
            replaced = kept.asidePath_.empty() ? kept.place_.path : kept.asidePath_;
        }
        std::vector<uint8_t> thumbnail;
        runJob("reading the thumbnail of the file a save replaces", [&] { thumbnail = thumbnailInFile(replaced); });
        return thumbnail;
    }

    // Finishes the snapshot and writes it: made whole first, or handed to each file written piece by piece.
    static Outcome write(Kept& kept, uint64_t changeCount, DocumentSnapshot& snapshot, Target target, const How& how) {
        Outcome outcome;
        const std::vector<uint8_t> thumbnail = snapshot.thumbnail() ? std::vector<uint8_t>() : thumbnailFor(kept);
        std::optional<std::vector<uint8_t>> bytes;
        Error unmade;  // why a write piece by piece could not make them
        files::WritePieces view;
        if (how.piecewise) {
            view = [&](const auto& write) {
                return snapshot.finish(
                    thumbnail,
                    [&write](std::span<const uint8_t> piece) {
                        return write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
                    },
                    &unmade);
            };
        } else {
            bytes = snapshot.finish(thumbnail, &outcome.error);
            if (!bytes) return outcome;
            view = whole(*bytes);
        }
        switch (target) {
        case Target::Place: outcome = toPlace(kept, changeCount, view, how); break;
        case Target::NewFile: outcome = writeTo(kept, changeCount, view, how.path, {}, true, how.mayBeOlder); break;
        case Target::Aside: outcome = toAside(kept, changeCount, view, how.mayBeOlder); break;
        case Target::Anyhow: outcome = anyhow(kept, changeCount, view, how.mayBeOlder); break;
        }
        if (outcome.written && snapshot.thumbnail()) {
            std::lock_guard<std::mutex> lock(recordsMutex());
            kept.thumbnail_ = snapshot.thumbnail();
        }
        if (!outcome.written && !unmade.domain.empty()) outcome.error = unmade;
        if (!outcome.written) outcome.bytes = std::move(bytes);
        return outcome;
    }

    // Takes the kept snapshot out (it is finished once) when its state is not written yet where the end writes.
    static std::shared_ptr<DocumentSnapshot> takeForEnd(Kept& kept, uint64_t* changeCount) {
        std::shared_ptr<DocumentSnapshot> snapshot;
        std::string target;
        {
            std::lock_guard<std::mutex> lock(recordsMutex());
            if (!kept.snapshot_) return nullptr;
            *changeCount = kept.snapshotChangeCount_;
            target = kept.asidePath_.empty() ? kept.place_.path : kept.asidePath_;
            snapshot = std::move(kept.snapshot_);
        }
        files::FileStamp stamp;
        if (!target.empty() && holds(kept, *changeCount, target, &stamp)) {
            std::lock_guard<std::mutex> lock(recordsMutex());
            found(kept, *changeCount);
            return nullptr;
        }
        return snapshot;
    }

    // The state `changeCount` is written (recordsMutex held): a loss of it, or of an older state, is no more.
    static void found(Kept& kept, uint64_t changeCount) {
        if (kept.lost_ && kept.lost_->changeCount <= changeCount) kept.lost_.reset();
    }

    // The end's write of the state `changeCount` ended: written, or lost for now. An unfinished snapshot (its bytes
    // could not be made) goes back to the record for a later try, unless a newer state was kept meanwhile; one whose
    // bytes were made and could go nowhere is spent.
    static void endWritten(Kept& kept, uint64_t changeCount, std::shared_ptr<DocumentSnapshot> snapshot,
                           const Outcome& outcome) {
        std::lock_guard<std::mutex> lock(recordsMutex());
        if (outcome.written) {
            found(kept, changeCount);
            return;
        }
        if (!kept.lost_ || kept.lost_->changeCount <= changeCount) kept.lost_ = Kept::Lost{changeCount, outcome.error};
        if (!snapshot || outcome.bytes || (kept.snapshot_ && kept.snapshotChangeCount_ > changeCount)) return;
        kept.snapshot_ = std::move(snapshot);
        kept.snapshotChangeCount_ = changeCount;
    }

    static void retire(const std::shared_ptr<Kept>& kept) {
        std::lock_guard<std::mutex> lock(recordsMutex());
        kept->retired_ = true;
        if (kept->lost_) return;  // the end writes it once more, or tells it lost
        auto& list = records();
        list.erase(std::remove(list.begin(), list.end(), kept), list.end());
    }

    // A record whose window has gone stayed for its lost state only: written now, it goes. Answers whether no
    // document's state is lost.
    static bool settleRecords() {
        std::vector<std::shared_ptr<Kept>> done;  // destroyed outside the lock
        bool lost = false;
        std::lock_guard<std::mutex> lock(recordsMutex());
        auto& list = records();
        for (auto it = list.begin(); it != list.end();) {
            lost = lost || (*it)->lost_;
            if ((*it)->retired_ && !(*it)->lost_) {
                done.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        return !lost;
    }

    static std::optional<Loss> lossOf(const Kept& kept) {
        Place place;
        std::string aside;
        Loss loss;
        {
            std::lock_guard<std::mutex> lock(recordsMutex());
            if (!kept.lost_) return std::nullopt;
            loss.error = kept.lost_->error;
            place = kept.place_;
            aside = kept.asidePath_;
        }
        loss.name = displayName(place);
        // An earlier copy aside is what the next launch reopens; else a titled document's file, or an untitled one's
        // autosave file (reopened too).
        for (const std::string& path : {aside, place.path}) {
            if (path.empty() || !files::fileExists(path)) continue;
            loss.earlier = path;
            loss.earlierReopened = path == aside || !place.titled;
            break;
        }
        return loss;
    }
};

void Kept::note(const Place& place) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    place_ = place;
}

void Kept::keep(uint64_t changeCount, std::shared_ptr<DocumentSnapshot> snapshot) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    if (!snapshot) lost_.reset();  // saved: nothing of it to lose
    snapshot_ = std::move(snapshot);
    snapshotChangeCount_ = changeCount;
}

std::optional<uint64_t> Kept::keptChangeCount() const {
    std::lock_guard<std::mutex> lock(recordsMutex());
    return snapshot_ ? std::optional<uint64_t>(snapshotChangeCount_) : std::nullopt;
}

bool Kept::fileChangedElsewhere() const {
    const Place place = Access::place(*this);
    return place.titled && Access::changedElsewhere(*this, place);
}

bool Kept::fileReplacedElsewhere() const {
    const Place place = Access::place(*this);
    if (!place.titled) return false;
    const auto written = Access::writtenTo(*this, place.path);
    const auto known = place.stamp ? place.stamp : written ? std::optional(written->stamp) : std::nullopt;
    const auto now = files::fileStamp(place.path);
    return now && known && now->link != known->link;
}

std::string Kept::asidePath() const { return Access::aside(*this); }

std::string Kept::autosaveMovedFrom(const std::string& path) const {
    std::lock_guard<std::mutex> lock(recordsMutex());
    std::string at = path;
    for (const auto& [from, to] : moved_)
        if (from == at) at = to;
    return at == path ? std::string() : at;
}

std::string Kept::clearAside() {
    std::lock_guard<std::mutex> lock(recordsMutex());
    return std::exchange(asidePath_, std::string());
}

std::shared_ptr<Kept> add() {
    auto kept = std::make_shared<Kept>();
    std::lock_guard<std::mutex> lock(recordsMutex());
    records().push_back(kept);
    return kept;
}

void remove(const std::shared_ptr<Kept>& kept) { Access::retire(kept); }

namespace {

// An exception out of a write (memory that could not be had) is its failure: no file was renamed over (a temporary
// written goes with its files::PreparedWrite), and the document keeps its changes.
template <typename Write>
Outcome failingSafely(Write&& write) {
    Outcome outcome;
    if (const auto failure = runJob("a save", [&] { outcome = write(); })) {
        outcome = Outcome();
        outcome.error = writingError(*failure);
    }
    return outcome;
}

}  // namespace

Outcome write(Kept& kept, uint64_t changeCount, DocumentSnapshot& snapshot, Target target, const How& how) {
    return failingSafely([&] { return Access::write(kept, changeCount, snapshot, target, how); });
}

Outcome writeAside(Kept& kept, uint64_t changeCount, const std::vector<uint8_t>& bytes) {
    return failingSafely([&] { return Access::toAside(kept, changeCount, whole(bytes), true); });
}

void endWriteFailed(Kept& kept, uint64_t changeCount, std::shared_ptr<DocumentSnapshot> snapshot,
                    const Outcome& outcome) {
    Access::endWritten(kept, changeCount, std::move(snapshot), outcome);
}

bool writeEverything(bool holdGate) {
    if (holdGate && !t_holdsGate) {
        {
            // The writes under way are finished first (a save of the present state may be newer than the kept one).
            Flights& f = flights();
            std::unique_lock<std::mutex> lock(f.mutex);
            f.ending = true;
            f.landed.wait(lock, [&f] { return f.underWay == 0; });
        }
        if (t_gateDepth == 0) gate().lock();  // released only by the end of the process
        t_holdsGate = true;
    }
    std::vector<std::shared_ptr<Kept>> list;
    {
        std::lock_guard<std::mutex> lock(recordsMutex());
        list = records();
    }
    bool relieved = false;
    for (const auto& kept : list) {
        // The gate is held from taking the snapshot out to its write: an end on another thread that takes the
        // gate meanwhile finds the state written, not gone.
        GateLock lock;
        uint64_t changeCount = 0;
        auto snapshot = Access::takeForEnd(*kept, &changeCount);
        if (!snapshot) continue;
        How how;
        how.mayBeOlder = true;
        Outcome outcome = write(*kept, changeCount, *snapshot, Target::Anyhow, how);
        if (!outcome.written && isOutOfMemory(outcome.error)) {
            // What the end needs is the pictures' encoded bytes, which the snapshot holds; their decoded pixels (and
            // the renderers' copies of them) can go, those a window still shows staying with it. The file's bytes
            // are then written as they are made, never whole in memory.
            if (!std::exchange(relieved, true)) {
                logLine("the end lets the decoded pictures go (" + std::to_string(picture_cache::entryBytes() >> 20) +
                        " MB) and writes again, piece by piece");
                picture_cache::clear();
            }
            how.piecewise = true;
            outcome = write(*kept, changeCount, *snapshot, Target::Anyhow, how);
        }
        Access::endWritten(*kept, changeCount, std::move(snapshot), outcome);
        if (!outcome.written)
            logLine("the latest changes of " + displayName(Access::place(*kept)) +
                    " are lost for now: " + outcome.error.message());
    }
    return Access::settleRecords();
}

std::vector<Loss> losses() {
    std::vector<std::shared_ptr<Kept>> list;
    {
        std::lock_guard<std::mutex> lock(recordsMutex());
        list = records();
    }
    std::vector<Loss> lost;
    for (const auto& kept : list)
        if (auto loss = Access::lossOf(*kept)) lost.push_back(std::move(*loss));
    return lost;
}

bool tellLosses() {
    const std::vector<Loss> lost = losses();
    static std::atomic<bool> told{false};
    if (lost.empty() || told.exchange(true)) return !lost.empty();
    for (const Loss& loss : lost) {
        const std::string why = loss.error.failureReason.empty() ? loss.error.description : loss.error.failureReason;
        std::string where = "nothing of it was kept.";
        if (!loss.earlier.empty())
            where = loss.earlier + (loss.earlierReopened
                                        ? " holds an earlier state of it, which Fablemark reopens at its next launch."
                                        : " holds it as it was last saved.");
        std::fprintf(stderr, "Fablemark could not save the latest changes of “%s” (%s): they are lost; %s\n",
                     loss.name.c_str(), why.c_str(), where.c_str());
        logLine("told on standard error: the latest changes of " + loss.name + " are lost (" + why + ")");
    }
    std::fflush(stderr);
    return true;
}

WritesHeld::WritesHeld() { gate().lock(); }
WritesHeld::~WritesHeld() { gate().unlock(); }

}  // namespace fm::keeping
