/*
 * Puts selected layers on the clipboard as a keyed archive and turns clipboard items back into
 * layers, events and text. Copying archives the sorted layers with their positions in their
 * screens, every transition starting on or inside them, and each component prototype they
 * instance. Each transition's destination is stored as a random 64-bit weak id from a process-wide
 * table. Pasting takes each item's picture, layer archive or text, in that order of preference,
 * and places the layers. It then re-adds the archived events, retargeting each one whose
 * destination the weak id still finds.
 */
#include "shell/LayerClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "editing/EditNotifications.h"
#include "editing/FMEditController.h"
#include "editing/LayerEditing.h"
#include "model/ModelArchive.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/media/MediaFileType.h"
#include "platform/net/URL.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Pasteboard.h"
#include "rasterizer/LayerRasterizer.h"
#include "shell/RichText.h"

namespace fm {

namespace {

constexpr const char* kHTMLMimeType = "text/html";

// ---- weak reference ids ----

struct WeakIds {
    // Guards both maps and the generator; prune runs only while weakReferenceIdForLayer holds it.
    std::mutex mutex;
    // Weak pointers keep the table from holding layers alive; once a layer is freed its id locks
    // to null.
    std::unordered_map<uint64_t, std::weak_ptr<FMLayer>> byId;
    // Keyed by address, which a later layer may reuse after the first is freed, so a hit here must
    // be checked against byId.
    std::unordered_map<const FMLayer*, uint64_t> byLayer;
    // Seeded once from random_device, so ids are unpredictable and differ between runs.
    std::mt19937_64 random{std::random_device{}()};

    // Drops every expired id and the byLayer entry naming it; each drop scans byLayer in full, so
    // cost grows with both maps.
    void prune() {
        for (auto it = byId.begin(); it != byId.end();) {
            if (it->second.expired()) {
                // byLayer is keyed by address, not id, so the entry is found by its value.
                for (auto found = byLayer.begin(); found != byLayer.end(); ++found) {
                    if (found->second == it->first) {
                        byLayer.erase(found);
                        break;
                    }
                }
                // erase hands back the next iterator, so the loop does not advance a second time
                // here.
                it = byId.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// A function-local static: one table per process, built on first use.
WeakIds& weakIds() {
    static WeakIds ids;
    return ids;
}

// ---- copy ----

bool isSameOrInside(const FMLayerPtr& layer, const std::unordered_set<const FMLayer*>& roots) {
    // Walks up through superPicture until null; a null layer never enters the loop and yields
    // false. A button inside a copied group counts as inside.
    for (FMLayerPtr at = layer; at; at = at->superPicture())
        if (roots.count(at.get())) return true;
    return false;
}

// ---- paste ----

struct PastedMaterial {
    FMLayerList layers;
    std::vector<FMEventPtr> events;
    // Parallel to events: entry i is the weak id of event i's destination at copy time, 0 when it
    // had none.
    std::vector<int64_t> eventPointers;
    Value::Array masters;
};

// Reads one archive; false when it is not one of ours (the item is then skipped).
bool readLayerArchive(const std::vector<uint8_t>& bytes, PastedMaterial& material) {
    registerModelArchiveClasses();
    auto reader = KeyedUnarchiver::fromData(bytes);
    // An unreadable archive is logged and skipped; nothing has been added to `material` yet.
    if (!reader) {
        logLine(format("paste: clipboard layers unreadable: %@", reader.error().failureReason));
        return false;
    }
    KeyedUnarchiver& coder = **reader;
    const Value root = coder.decodeObjectOfClasses("root", modelArchiveAllowedClasses());
    FMImage::addRequestBarrier();
    // Every early return comes before `material` is touched, so a rejected item leaves it
    // unchanged.
    if (coder.error() || !root.isDictionary()) {
        logLine("paste: clipboard layers are not a layer archive");
        return false;
    }
    const Value::Dictionary& dictionary = root.asDictionary();

    FMLayerList layers;
    // Entries that are not layers are dropped, so the list may be shorter than the archived one.
    if (const Value& list = dictionary.get("layers"); list.isArray()) {
        for (const Value& entry : list.asArray())
            if (auto layer = entry.isObject() ? entry.objectAs<FMLayer>() : nullptr) layers.push_back(layer);
    }
    // Positions are applied only when the counts match exactly. For example, 3 archived entries
    // with one non-layer give 2 layers and 3 positions, so no layer is repositioned.
    if (const Value& positions = dictionary.get("artboardPositions");
        positions.isArray() && positions.asArray().size() == layers.size()) {
        for (size_t i = 0; i < layers.size(); ++i) {
            const Value& point = positions.asArray()[i];
            // An entry that is not an ArchivePoint leaves that layer at its archived position.
            if (auto p = point.isObject() ? point.objectAs<ArchivePoint>() : nullptr)
                layers[i]->setPosition(CGPoint{p->x, p->y});
        }
    }
    if (const Value& masters = dictionary.get("masters"); masters.isArray()) {
        for (const Value& master : masters.asArray()) material.masters.push_back(master);
    }
    // Events only come with their pointers.
    const Value& events = dictionary.get("events");
    const Value& pointers = dictionary.get("event_pointers");
    // Events are read only when both arrays are present and equally long.
    if (events.isArray() && pointers.isArray() && events.asArray().size() == pointers.asArray().size()) {
        for (size_t i = 0; i < events.asArray().size(); ++i) {
            const Value& event = events.asArray()[i];
            const Value& pointer = pointers.asArray()[i];
            auto model = event.isObject() ? event.objectAs<FMEvent>() : nullptr;
            // An event and its pointer are skipped together, so events and eventPointers keep the
            // same length, which paste relies on when indexing.
            if (!model || !pointer.isNumber()) continue;
            material.events.push_back(model);
            material.eventPointers.push_back(pointer.asInteger());
        }
    }
    // Appended, so several archive items in one paste accumulate into one list.
    material.layers.insert(material.layers.end(), layers.begin(), layers.end());
    return true;
}

FMLayerPtr placedTextLayer(const std::string& text, std::optional<CGSize> size) {
    FMLayerPtr layer = FMLayer::textLayer();
    layer->setText(text);
    if (size) layer->setSize(*size);
    layer->positionAnchor({0, 0}, {0, 0}, true);
    return layer;
}

// Colour, family, size and alignment are applied only to non-empty text. The layer is then sized
// to the measured text, rounded up: 120.3 by 17.2 becomes 121 by 18.
FMLayerPtr richTextLayer(const RichText& rich) {
    FMLayerPtr layer = FMLayer::textLayer();
    layer->setText(rich.text);
    if (!rich.text.empty()) {
        if (rich.foregroundColor) layer->setBackgroundColor(*rich.foregroundColor);
        if (rich.fontFamily) layer->setFontFamily(*rich.fontFamily);
        if (rich.fontSize) layer->setFontSize(*rich.fontSize);
        layer->setTextAlignment(FMAlignmentForNSTextAlignnent(rich.alignment));
    }
    // A layer without a family is measured with an empty family name.
    const std::string family = layer->fontFamily().value_or(std::string());
    const TextSize measured = measureText(rich.text, TextFont::forTextLayer(family, layer->fontSize()));
    layer->setSize(CGSize{std::ceil(measured.width), std::ceil(measured.height)});
    layer->positionAnchor({0, 0}, {0, 0}, true);
    return layer;
}

// The bytes are copied as they are, with no conversion of their encoding.
std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The text kind of the item that becomes a text layer: the first of RTF, HTML and plain text whose bytes a text
// layer takes (mostLaidOutTextBytes: a longer one would hold the main thread for long as it is parsed, laid out and
// drawn). Empty when none; `tooLong` is then the size of the shortest one passing the limit (0: none), and
// `moreThanTooLong` says whether it had more than that (its owner was given up once it passed the limit).
std::string textKindToPaste(const PasteboardItem& item, uint64_t* tooLong, bool* moreThanTooLong) {
    *tooLong = 0;
    *moreThanTooLong = false;
    // The order sets the preference. If the RTF is over the limit but the plain text fits, plain
    // text is returned, and the caller ignores tooLong.
    for (const char* kind : {"text/rtf", kHTMLMimeType, "text/plain"}) {
        // A kind the reader left unread for its size counts by the size its owner told (none when it told nothing).
        const bool unread = item.isDataTooLarge(kind);
        const auto* bytes = unread ? nullptr : item.dataForType(kind);
        // The size is the claimed size when unread, the held size when present, and 0 when absent.
        const uint64_t size = unread ? item.claimedBytesOfDataTooLarge(kind) : bytes ? bytes->size() : 0;
        // Only data actually held can be returned; a kind that is merely claimed never is.
        if (bytes && size <= mostLaidOutTextBytes()) return kind;
        // Keeps the smallest oversize. With claims of 5 and 3 units over a 1-unit limit, tooLong
        // ends at 3.
        if (size > mostLaidOutTextBytes() && (*tooLong == 0 || size < *tooLong)) {
            *tooLong = size;
            *moreThanTooLong = unread && item.hadMoreThanClaimedBytes(kind);
        }
    }
    return {};
}

// Compares against the prototype's direct screens only; nested screens never match.
bool isTopLevelScreen(const FMPrototypePtr& prototype, const FMLayer* layer) {
    for (const auto& screen : prototype->screens())
        if (screen.get() == layer) return true;
    return false;
}

// The layer an event pointer names, searched as the copy's destination may be found: any screen of the
// prototype, or a layer of the event's own screen outside component instances.
FMLayerPtr findDestination(const FMPrototypePtr& prototype, const FMScreenPtr& sourceArtboard, uint64_t pointer) {
    // A destination freed since the copy, or never registered, yields no match.
    FMLayerPtr wanted = layerForWeakReferenceId(pointer);
    if (!wanted) return nullptr;
    FMLayerPtr match;
    const auto prototypeScreens = prototype->screens();
    const FMLayerList screens(prototypeScreens.begin(), prototypeScreens.end());
    // The match test runs before any skip directive, so a top-level screen or an instance can
    // itself be the match.
    enumerateLayerTrees(screens, [&](const FMLayerPtr& layer, int64_t* directive) {
        if (layer == wanted) {
            match = layer;
            *directive = LayerTreeDirective::Stop;
            return;
        }
        const bool topLevel = isTopLevelScreen(prototype, layer.get());
        // The children of screens other than the event's source artboard are never searched.
        if (topLevel && layer != sourceArtboard) *directive = LayerTreeDirective::SkipChildren;
        // Layers inside component instances are never searched.
        if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
    });
    return match;
}

}  // namespace

// Returns the same id for the same live layer and a fresh id otherwise; a null layer gets 0.
uint64_t weakReferenceIdForLayer(const FMLayerPtr& layer) {
    if (!layer) return 0;
    WeakIds& ids = weakIds();
    std::lock_guard<std::mutex> lock(ids.mutex);
    if (auto found = ids.byLayer.find(layer.get()); found != ids.byLayer.end()) {
        // The same address may now be another layer: only a live entry for this very layer counts.
        auto entry = ids.byId.find(found->second);
        // The address must still hold the layer registered under that id; otherwise a new id is
        // made.
        if (entry != ids.byId.end() && entry->second.lock() == layer) return found->second;
    }
    // Pruning runs only when a new id is made, keeping dead entries from piling up.
    ids.prune();
    uint64_t id = 0;
    while (id == 0 || ids.byId.count(id) || static_cast<int64_t>(id) == 0) id = ids.random();
    ids.byId[id] = layer;
    // Overwrites any stale entry left for a reused address.
    ids.byLayer[layer.get()] = id;
    return id;
}

FMLayerPtr layerForWeakReferenceId(uint64_t id) {
    // 0, an unknown id, or an id whose layer is freed all give null.
    if (id == 0) return nullptr;
    WeakIds& ids = weakIds();
    std::lock_guard<std::mutex> lock(ids.mutex);
    auto found = ids.byId.find(id);
    return found == ids.byId.end() ? nullptr : found->second.lock();
}

std::optional<std::vector<uint8_t>> layerClipboardData(const FMEditController& editor, const FMLayerList& selection,
                                                       std::string* why) {
    // An empty selection gives nullopt and leaves `why` untouched.
    if (selection.empty()) return std::nullopt;
    const FMLayerList layers = sortLayers(selection);
    std::unordered_set<const FMLayer*> roots;
    for (const auto& layer : layers) roots.insert(layer.get());

    Value::Array events, pointers;
    if (FMPrototypePtr prototype = editor.prototype()) {
        // Each transition whose source is a copied layer, or inside one, goes along with its
        // destination as a weak id.
        for (const auto& event : prototype->transitions()) {
            if (!event || !isSameOrInside(event->source(), roots)) continue;
            events.push_back(Value(event));
            // Stored as int64, so ids above the signed range are archived as negatives; paste
            // casts them back.
            pointers.push_back(Value(static_cast<int64_t>(weakReferenceIdForLayer(event->destination()))));
        }
    }
    Value::Array masters;
    std::unordered_set<const FMPrototype*> seen;
    // Each component prototype is stored once, deduplicated by its address.
    enumerateComponentsInTrees(layers, [&](const FMLayerPtr& instance, int64_t*) {
        FMScreenPtr screen = instance->componentScreen();
        FMPrototypePtr component = screen ? screen->prototype() : nullptr;
        if (component && seen.insert(component.get()).second) masters.push_back(Value(component));
    });
    Value::Array layerValues, positions;
    for (const auto& layer : layers) {
        layerValues.push_back(Value(layer));
        auto point = std::make_shared<ArchivePoint>();
        const CGPoint p = layer->positionInScreen();
        point->x = p.x;
        point->y = p.y;
        positions.push_back(Value(point));
    }
    // These keys are the ones readLayerArchive looks up.
    Value::Dictionary root;
    root.set("layers", Value(std::move(layerValues)));
    root.set("events", Value(std::move(events)));
    root.set("masters", Value(std::move(masters)));
    root.set("artboardPositions", Value(std::move(positions)));
    root.set("event_pointers", Value(std::move(pointers)));
    KeyedArchiver archiver;
    archiver.encodeObject(Value(std::move(root)), "root");
    std::vector<uint8_t> bytes = archiver.finishEncoding();
    // `why` is set only when the archiver reports an error; empty output alone leaves it empty.
    if (archiver.error() || bytes.empty()) {
        logLine(format("copy: the layers could not be archived: %@",
                       archiver.error() ? archiver.error()->failureReason : std::string("no data")));
        if (why && archiver.error()) *why = archiver.error()->failureReason;
        return std::nullopt;
    }
    return bytes;
}

bool copyRaw(const FMEditController& editor, const FMLayerList& selection, QClipboard* clipboard, QWidget* window) {
    if (selection.empty()) return false;
    // A picture whose PNG is not at hand is encoded as the archive is finished: memory short for it (or for the
    // archive) fails this copy, told, and the clipboard keeps what it held.
    bool copied = false;
    std::string why;
    // The clipboard is replaced only when the archive was made inside the job; otherwise it keeps
    // its contents.
    const auto failure = runJob("copying layers", [&] {
        const auto bytes = layerClipboardData(editor, selection, &why);
        if (!bytes) return;
        auto data = std::make_unique<QMimeData>();
        data->setData(FMLayerPBoardType,
                      QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
        (clipboard ? clipboard : QGuiApplication::clipboard())->setMimeData(data.release());
        copied = true;
    });
    if (copied) return true;
    // The reason is taken from the job's failure first, then the archiver's reason, then a generic
    // internal reason.
    const std::string reason = failure        ? failure->reason(localized("copy them"))
                               : !why.empty() ? why
                                              : jobFailureReason(JobFailure::Kind::Internal, localized("copy them"));
    logLine("copy: the layers were not copied: " + reason);
    showAlertWithTitle(localized("The Layers Could Not Be Copied"), reason, window);
    return false;
}

void deleteRaw(FMEditController& editor, const FMLayerList& selection) {
    if (!selection.empty()) editor.removeLayers(selection);
}

void cutLayers(FMEditController& editor, const FMLayerList& selection, QClipboard* clipboard, QWidget* window) {
    // Layers are removed only after a successful copy, so a failed copy never loses them.
    if (copyRaw(editor, selection, clipboard, window)) deleteRaw(editor, selection);
}

FMLayerList duplicateLayers(FMEditController& editor, const FMLayerList& selection) {
    if (selection.empty()) return {};
    FMLayerList duplicates = editor.duplicateLayers(selection);
    // The selection moves only when something was duplicated.
    if (!duplicates.empty()) editor.setSelection(duplicates);
    return duplicates;
}

int64_t defaultPastePlacement(FMEditController& editor, const FMLayerList& layers) {
    int64_t index = 0;
    FMLayerPtr parent = editor.parentToInsertAsChild(false, &index);
    const int64_t result = editor.addNewLayers(layers, parent, index);
    // After a component cycle or a too-deep result, the selection is left as it was.
    if (result != AddResult::ComponentCycle && result != AddResult::TooDeep) editor.setSelection(layers);
    return result;
}

PasteKinds layerPasteKinds() {
    const uint64_t text = mostLaidOutTextBytes();
    PasteKinds kinds;
    // Layer archives are capped at the unarchiver's byte limit; each text kind at what a text
    // layer takes.
    kinds.others = {{FMLayerPBoardType, KeyedUnarchiverLimits{}.maxBytes},
                    {"text/rtf", text},
                    {kHTMLMimeType, text},
                    {"text/plain", text}};
    kinds.mostMediaBytes = mostPastedMediaBytes();
    kinds.check = checkPastedPicture;
    return kinds;
}

namespace {

// What a paste says of an item whose layers and text were all more than it takes: the first such kind's refusal.
std::optional<Error> refusalOfDataTooLarge(const PasteboardItem& item) {
    // Follows the kinds' order, so an oversize layer archive is reported before oversize text.
    for (const auto& [kind, most] : layerPasteKinds().others) {
        if (!item.isDataTooLarge(kind)) continue;
        logLine("paste: the clipboard's " + kind + " is larger than a paste takes");
        return pastedDataTooLargeError(kind == FMLayerPBoardType ? PastedData::Layers : PastedData::Text,
                                       item.claimedBytesOfDataTooLarge(kind), most, item.hadMoreThanClaimedBytes(kind));
    }
    return std::nullopt;
}

}  // namespace

PasteOutcome paste(FMEditController& editor, std::vector<PasteboardItem> items, const PastePlacement& placement,
                   QWidget* window, const PasteReading& reading) {
    PasteOutcome outcome;
    const std::vector<std::string> pasteable = {FMLayerPBoardType, kUTTypeImage,  kPasteboardTypeFileURL,
                                                "text/rtf",        kHTMLMimeType, "text/plain"};
    bool any = false;
    // An item counts when it offers any pasteable type.
    for (const auto& item : items) any |= !item.availableTypeFromArray(pasteable).empty();
    FMPrototypePtr prototype = editor.prototype();
    // With nothing pasteable, or no prototype, the outcome stays unattempted and empty.
    if (!any || !prototype) return outcome;
    outcome.attempted = true;
    if (reading) {
        // What the paste reads: the items' data, and the files they name (a picture, a film); and the pixels their
        // pictures claim in their headers (layers' pictures, picture data, picture files), 4 bytes each, before
        // any of them is decoded.
        uint64_t bytes = 0, pictureBytes = 0;
        for (const auto& item : items) {
            for (const auto& type : item.types())
                if (const auto* held = item.dataForType(type)) bytes += held->size();
            // Each claimed pixel counts as 4 bytes: a 4000 by 3000 picture adds 48,000,000.
            pictureBytes += 4 * claimedPixelsOfPasteboardItem(item);
            if (const auto* archive = item.dataForType(FMLayerPBoardType))
                pictureBytes += 4 * FMImage::claimedPixelsOfArchive(*archive);
            if (const auto url = fileURLFromPasteboardItem(item))
                if (const auto stamp = files::fileStamp(URL::filePathOf(*url))) bytes += stamp->size;
        }
        reading(bytes, pictureBytes);
    }

    PastedMaterial material;
    std::optional<Error> refused;  // a picture too large for a document: told once, whatever else comes
    std::optional<Error> unread;   // a picture that could not be read, or text or layers over what a paste takes, and
                                   // nothing else of its item: told once
    for (auto& item : items) {
        Error refusal;
        uint64_t tooLong = 0;
        bool moreThanTooLong = false;
        const auto url = fileURLFromPasteboardItem(item);
        // True only for picture data held in the item itself, not a file it names.
        const bool pictureData = !url && !item.availableTypeFromArray({kUTTypeImage}).empty();
        FMImagePtr image = imageWithPasteboardItem(std::move(item), &refusal);  // the picture's bytes move
        // Only the first refusal is kept.
        if (!image && !refusal.description.empty() && !refused) refused = refusal;
        // The data of a kind, unless it was more than a paste takes.
        const auto taken = [&item](const char* type) {
            return item.isDataTooLarge(type) ? nullptr : item.dataForType(type);
        };
        // Each item gives at most one kind: its picture, else its layer archive, else its text. A
        // rejected archive adds nothing.
        if (image) {
            material.layers.push_back(FMLayer::layerWithImage(image, url.value_or(std::string())));
        } else if (const auto* archive = taken(FMLayerPBoardType)) {
            readLayerArchive(*archive, material);
        } else if (const std::string kind = textKindToPaste(item, &tooLong, &moreThanTooLong); !kind.empty()) {
            // Never null: textKindToPaste returns a kind only when its bytes are held.
            const std::vector<uint8_t>& bytes = *item.dataForType(kind);
            if (kind == "text/rtf")
                material.layers.push_back(richTextLayer(richTextFromRTF(textOf(bytes))));
            else if (kind == kHTMLMimeType)
                material.layers.push_back(richTextLayer(richTextFromHTML(textOf(bytes))));
            else
                material.layers.push_back(placedTextLayer(textOf(bytes), CGSize{200, 100}));
        } else if (!unread) {
            if (tooLong) {
                logLine(format("paste: a text of %@ bytes was refused: a text layer takes at most %@", int64_t(tooLong),
                               int64_t(mostLaidOutTextBytes())));
                unread = pastedDataTooLargeError(PastedData::Text, tooLong, mostLaidOutTextBytes(), moreThanTooLong);
            } else if (auto tooLarge = refusalOfDataTooLarge(item)) {
                unread = std::move(tooLarge);
            } else if (pictureData && refusal.description.empty()) {
                logLine("paste: the clipboard's picture could not be read");
                unread = pastedPictureUnreadableError();
            }
        }
    }
    // At most one alert appears; a refused picture takes precedence over the unread reason.
    if (unread && !refused) showAlertWithTitle(unread->description, unread->failureReason, window);
    if (refused) showAlertWithTitle(refused->description, refused->failureReason, window);
    outcome.layers = material.layers;
    if (material.layers.empty()) return outcome;

    // A new, untouched document: pasted artboards replace its blank one and lend it their size.
    FMScreenPtr blankScreen;
    CGSize pastedSize{};
    // A document counts as untouched with exactly one screen and no sublayers; the first pasted
    // screen's size is kept.
    if (prototype->countOfScreens() == 1 && prototype->screens().front()->countOfSublayers() == 0) {
        for (const auto& layer : material.layers) {
            if (auto screen = std::dynamic_pointer_cast<FMScreen>(layer)) {
                blankScreen = prototype->screens().front();
                pastedSize = screen->size();
                break;
            }
        }
    }

    outcome.result = placement ? placement(material.layers) : defaultPastePlacement(editor, material.layers);
    // After a cycle, nothing further happens: the blank screen stays and no events are added.
    if (outcome.result == AddResult::ComponentCycle) {
        NSBeep();
        showAlertWithTitle(localized("Component Cannot be Pasted Inside Itself"),
                           localized("Try copying and pasting other layers here."), window);
        return outcome;
    }
    if (outcome.result == AddResult::TooDeep) return outcome;  // the editor told the user
    // Fetched again so the following steps use the editor's prototype as it stands after
    // placement.
    prototype = editor.prototype();
    // Applies only when pasting added screens. The blank screen goes if it is still empty, then
    // every screen takes the pasted size.
    if (blankScreen && prototype && prototype->countOfScreens() > 1) {
        if (blankScreen->countOfSublayers() == 0) editor.removeScreen(blankScreen);
        editor.setScreensSize(pastedSize, prototype);
    }

    for (size_t i = 0; i < material.events.size() && prototype; ++i) {
        const FMEventPtr& event = material.events[i];
        FMScreenPtr sourceArtboard = event->sourceArtboard();
        // An event with no source artboard is dropped.
        if (!sourceArtboard) continue;
        FMLayerPtr destination = event->destination();
        FMScreenPtr destinationScreen = destination ? destination->screen() : nullptr;
        // A destination that still lies in a top-level screen of this prototype is kept as it is.
        if (destinationScreen && isTopLevelScreen(prototype, destinationScreen.get())) {
            editor._addEvent(event);
        } else if (material.eventPointers[i] == 0) {
            editor._addEvent(event);
        } else if (FMLayerPtr found = findDestination(prototype, sourceArtboard,
                                                      static_cast<uint64_t>(material.eventPointers[i]))) {
            // Otherwise the event is retargeted to the layer the weak id still names; if none is
            // found, it is dropped.
            event->setDestination(found);
            editor._addEvent(event);
        } else {
            continue;
        }
        // outcome.events lists only the events actually added.
        outcome.events.push_back(event);
    }
    return outcome;
}

}  // namespace fm
