/*
 * Holds one prototype together with its undo manager, its file state and a runtime copy built from
 * it. Undo notifications raise changeCount_ and set edited_, and reads and saves record which
 * count the file on disk matches. Reading goes through prototypeFromData and prototypeFromURL.
 * Writing builds the bytes with dataFromPrototype and puts them in a temporary file that is
 * renamed over the target. The runtime copy (document_ and mappings_) is rebuilt lazily on first
 * access after setPrototype or screenEdited marks it stale, and it keeps the decoded assets of
 * images that are still in use.
 */
#include "document/FMDocument.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "document/DocumentFile.h"
#include "document/DocumentSnapshot.h"
#include "engine/Conversion.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/gl/GLContext.h"
#include "platform/net/URL.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// A function-local static shared by every document; until setWindowControllerMaker sets it, it is
// empty and makeWindowControllers adds nothing.
FMDocument::WindowControllerMaker& windowControllerMaker() {
    static FMDocument::WindowControllerMaker maker;
    return maker;
}

std::string pathOf(const std::string& url) { return URL::filePathOf(url); }

// Whether the file at `path` (a link followed) is one its owner made read-only, or one this process may not write:
// a save renames a new file over it, which only its folder's permission governs. A file without any write
// permission counts for root too, as it does for editors.
bool isReadOnlyFile(const std::string& path) {
    // stat follows a link; a missing path or anything that is not a regular file reads as
    // writable, so saving to a new name is not refused here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 0222) == 0) return true;
    // Uses the effective IDs; only EACCES counts as read-only, so other failures of faccessat
    // return false.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

Error noPrototypeError() {
    return Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                 localized("It has no prototype."));
}

}  // namespace

// The observer lambdas capture this, so the destructor must remove them before the object goes
// away.
FMDocument::FMDocument() : undoManager_(std::make_shared<UndoManager>()) {
    document_init(&document_);
    // Every undo, redo and closed undo group is an edit of the document.
    auto& centre = NotificationCenter::defaultCenter();
    for (const char* name : {kUndoManagerDidCloseUndoGroupNotification, kUndoManagerDidUndoChangeNotification,
                             kUndoManagerDidRedoChangeNotification})
        observations_.push_back(centre.addObserver(name, undoManager_.get(), [this](const Notification&) {
            edited_ = true;
            ++changeCount_;
        }));
}

// The will-mutate post comes first so that holders of pointers into the runtime copy drop them
// before document_destroy frees it.
FMDocument::~FMDocument() {
    auto& centre = NotificationCenter::defaultCenter();
    centre.post(kDocumentWillMutateNotification, prototype_);
    for (auto token : observations_) centre.removeObserver(token);
    cancelAll(this);
    // Destroying deletes the textures of the runtime copy: it pushes the shared context when there are any.
    document_destroy(&document_);
    mappings_destroy(&mappings_);
}

// The type argument is ignored. A stored size below 10, including an absent key read as 0, falls
// back to 300: a width of 5 gives 300, and 1024 stays 1024.
std::shared_ptr<FMDocument> FMDocument::initWithType(const std::string&, Error*) {
    auto document = std::make_shared<FMDocument>();
    auto& defaults = UserDefaults::standardUserDefaults();
    int64_t width = defaults.integerForKey("defaultCanvasWidth");
    int64_t height = defaults.integerForKey("defaultCanvasHeight");
    if (width < 10) width = 300;
    if (height < 10) height = 300;
    auto prototype = std::make_shared<FMPrototype>();
    prototype->addScreen(std::make_shared<FMScreen>(localized("Artboard 1"), CGSize{double(width), double(height)}));
    document->setPrototype(prototype);
    return document;
}

// Setting the same pointer sends no change notifications and keeps the runtime copy; any other
// prototype marks the copy stale for the next regeneratedDocument.
void FMDocument::setPrototype(const std::shared_ptr<FMPrototype>& prototype) {
    if (prototype == prototype_) return;
    willChangeValueForKey("prototype");
    prototype_ = prototype;
    documentIsUpToDate_ = false;
    didChangeValueForKey("prototype");
}

Value FMDocument::valueForKey(const std::string& key) const {
    if (key == "prototype") return prototype_ ? Value(prototype_) : Value();
    return Observable::valueForKey(key);
}

// ---- Files ------------------------------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> FMDocument::dataOfType(const std::string&, Error* error) const {
    Error failure;
    auto data = dataFromPrototype(prototype_, &failure);
    // An empty domain means dataFromPrototype gave no bytes without an error, which is what a null
    // prototype yields, so the no-prototype error is reported instead.
    if (!data && error) *error = failure.domain.empty() ? noPrototypeError() : failure;
    return data;
}

// Only the content changes: the file URL, the stamp and savedChangeCount_ are left as they were.
bool FMDocument::readFromData(std::span<const uint8_t> data, const std::string&, Error* error) {
    auto prototype = prototypeFromData(data, error);
    if (!prototype) return false;
    setPrototype(prototype);
    edited_ = false;
    return true;
}

bool FMDocument::readFromURL(const std::string& url, const std::string&, Error* error) {
    // Taken before the bytes are read: a change made while they are read then shows as a change at the next save.
    const std::string path = pathOf(url);
    const auto stamp = path.empty() ? std::nullopt : files::fileStamp(path);
    return readFromURL(url, prototypeFromURL(url, error), stamp);
}

// Stale temporaries are cleared even when the read failed and prototype is null. setFileURL must
// run before fileStamp_ is assigned because it resets the stamp.
bool FMDocument::readFromURL(const std::string& url, const std::shared_ptr<FMPrototype>& prototype,
                             const std::optional<files::FileStamp>& stamp) {
    // Saves of documents in this folder that were interrupted left their temporaries behind.
    if (const std::string path = pathOf(url); !path.empty())
        files::removeStaleTemporaryFiles(files::deletingLastPathComponent(path), [](const std::string& target) {
            return files::pathExtension(target) == "fmd";
        });
    if (!prototype) return false;
    setPrototype(prototype);
    setFileURL(url);
    fileStamp_ = stamp;
    savedChangeCount_ = changeCount_;
    edited_ = false;
    return true;
}

bool FMDocument::writeToURL(const std::string& url, const std::string& type, Error* error) const {
    // With no file path, prepareWrite is called only for its EINVAL error, and the call returns
    // false.
    if (pathOf(url).empty()) return !!prepareWrite(url, std::span<const uint8_t>(), true, error);
    auto data = dataOfType(type, error);
    if (!data) return false;
    auto prepared = prepareWrite(url, *data, true, error);
    // The folder is synced only after the rename succeeds, so the new name is what gets made
    // durable.
    return prepared && prepared->rename(nullptr, error) && prepared->syncFolder(error);
}

std::shared_ptr<DocumentSnapshot> FMDocument::snapshot(bool withThumbnail, Error* error) const {
    // Unlike DocumentSnapshot::take, which returns null silently for a null prototype, this
    // reports the no-prototype error.
    if (!prototype_) {
        if (error) *error = noPrototypeError();
        return nullptr;
    }
    return DocumentSnapshot::take(prototype_, withThumbnail, error);
}

std::optional<files::PreparedWrite> FMDocument::prepareWrite(const std::string& url, std::span<const uint8_t> bytes,
                                                             bool followLink, Error* error) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Hands the whole span to the writer in a single piece.
    const auto whole = [view](const auto& write) { return write(view); };
    return prepareWrite(url, whole, followLink, error);
}

std::optional<files::PreparedWrite> FMDocument::prepareWrite(const std::string& url, const files::WritePieces& pieces,
                                                             bool followLink, Error* error) {
    const std::string path = pathOf(url);
    if (path.empty()) {
        if (error) *error = errors::posix(EINVAL, url);
        return std::nullopt;
    }
    // (A link put in the file's place that is replaced itself: what it names is not looked at.)
    struct stat own {};
    // When the target is itself a symbolic link that will be replaced rather than followed, the
    // read-only check is skipped.
    const bool replacesLink = !followLink && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    if (!replacesLink && isReadOnlyFile(path)) {
        if (error)
            *error = Error(errors::kPOSIXDomain, EACCES, path + ": read-only", localized("The file is read-only."));
        return std::nullopt;
    }
    // A temporary file in the same folder, renamed over the old one once it is complete.
    return files::prepareWrite(path, pieces, followLink, error);
}

void FMDocument::didSaveToURL(const std::string& url, const files::FileStamp& written, uint64_t changeCount) {
    // A save older than the one already recorded for the same file is ignored. If saves finish out
    // of order, with 7 recorded and a late one for 5, the late one leaves the state alone.
    if (savedChangeCount_ && changeCount < *savedChangeCount_ && !fileURL_.empty() && pathOf(url) == pathOf(fileURL_))
        return;
    savedChangeCount_ = changeCount;
    setFileURL(url);
    fileStamp_ = written;
    // Edits made after the snapshot keep the document edited: a save of count 5 while changeCount_
    // is 6 leaves edited_ true.
    edited_ = changeCount != changeCount_;
}

void FMDocument::setFileURL(const std::string& url) {
    const std::string path = pathOf(url);
    // Normalises any input to a file URL built from its path; input with no file path clears the
    // URL.
    fileURL_ = path.empty() ? std::string() : URL::fileURLWithPath(path);
    fileStamp_.reset();
}

bool FMDocument::isFile(const files::FileStamp& stamp) const {
    if (fileURL_.empty()) return false;
    // False when there is no URL or the file is gone; otherwise it compares the current file's
    // identity with the given stamp.
    const auto now = files::fileStamp(pathOf(fileURL_));
    return now && now->isSameFile(stamp);
}

void FMDocument::setAutosavedContentsPath(const std::string& path) {
    autosavedContentsPath_ = path;
    autosavedContentsStamp_.reset();
}

bool FMDocument::readAutosavedContents(const std::string& path, Error* error) {
    if (!readFromURL(path, kFablemarkDocumentType, error)) return false;
    // The stamp is kept before setFileURL resets it and is reattached to the autosave path
    // instead, so the document reads as untitled.
    const auto stamp = fileStamp_;
    setFileURL({});
    setAutosavedContentsPath(path);
    autosavedContentsStamp_ = stamp;
    updateChangeCount(true);
    return true;
}

std::string FMDocument::displayName() const {
    if (fileURL_.empty()) return localized("Untitled");
    // For example, a path ending in Trip.fmd gives "Trip".
    return files::deletingPathExtension(files::lastPathComponent(pathOf(fileURL_)));
}

void FMDocument::makeWindowControllers() {
    if (auto& maker = windowControllerMaker())
        if (auto controller = maker(*this)) addWindowController(controller);
}

void FMDocument::setWindowControllerMaker(WindowControllerMaker maker) { windowControllerMaker() = std::move(maker); }

void FMDocument::addWindowController(const std::shared_ptr<Object>& controller) {
    if (controller) windowControllers_.push_back(controller);
}

std::shared_ptr<Object> FMDocument::printOperationWithSettings(const Value::Dictionary&, Error* error) const {
    // Always fails, with code 1 in a domain named by the localized title.
    if (error) *error = Error(localized("Fablemark Error"), 1, {}, localized("Fablemark does not support printing"));
    return nullptr;
}

// ---- The runtime copy -------------------------------------------------------------------------------------------

void FMDocument::screenEdited(const void*) { documentIsUpToDate_ = false; }

void FMDocument::ensureDocumentIsUpToDate() {
    if (documentIsUpToDate_) return;
    // Textures are created and deleted during the rebuild, so the shared context stays pushed
    // until the matching pop at the end.
    pushFablemarkGLContext();
    // Holders of pointers into the runtime copy drop them now.
    NotificationCenter::defaultCenter().post(kDocumentWillMutateNotification, prototype_);
    map_remove_all(&mappings_.FMLayerToLayer);

    // Keep the decoded assets: the records (with their textures) by the identity of their images. The images are
    // held until the rebuild is done, so that no other image can take the address of one while it is compared.
    std::vector<Asset> kept(document_.assets_sb, document_.assets_sb + sb_count(document_.assets_sb));
    const std::vector<FMImagePtr> keptImages = mappings_.retained_FMImages_sb;
    std::unordered_map<const FMImage*, size_t> keptIndex;
    for (size_t i = 0; i < keptImages.size() && i < kept.size(); ++i) keptIndex.emplace(keptImages[i].get(), i);
    for (int32_t i = 0; i < sb_count(document_.assets_sb); ++i) {
        Asset& live = document_.assets_sb[i];
        // The textures in the live records are zeroed so that only the copies in kept own them and
        // the rebuild cannot delete them.
        if (live.kind == ASSET_IMAGE || live.kind == ASSET_VIDEO) live.image.texture = 0;
    }

    Error error;
    if (createDocumentFromFMDocument(prototype_, &document_, &mappings_, &error))
        conversionError_.reset();
    else
        conversionError_ = error;

    // A fresh asset whose image matches a kept one of the same kind is replaced by it. If image A
    // sat at old index 2 and is now at 0, new asset 0 is destroyed and takes kept[2]. kept[2] is
    // then zeroed so the final loop skips it, and its index entry is erased so no second asset
    // reuses it.
    for (int32_t i = 0; i < sb_count(document_.assets_sb) && size_t(i) < mappings_.retained_FMImages_sb.size(); ++i) {
        auto it = keptIndex.find(mappings_.retained_FMImages_sb[size_t(i)].get());
        if (it == keptIndex.end() || kept[it->second].kind != document_.assets_sb[i].kind) continue;
        asset_destroy(&document_.assets_sb[i]);
        document_.assets_sb[i] = kept[it->second];
        std::memset(static_cast<void*>(&kept[it->second]), 0, sizeof(Asset));
        keptIndex.erase(it);
    }
    // What remains belongs to images that left or whose asset changed kind.
    for (Asset& asset : kept) asset_destroy(&asset);  // deletes the textures of images that left
    documentIsUpToDate_ = true;
    popFablemarkGLContext();
}

// The returned pointer stays valid only until the next rebuild, which is announced by the
// will-mutate notification.
RuntimeDocument* FMDocument::regeneratedDocument() {
    ensureDocumentIsUpToDate();
    return &document_;
}

DocumentMappings* FMDocument::documentMappings() {
    ensureDocumentIsUpToDate();
    return &mappings_;
}

}  // namespace fm
