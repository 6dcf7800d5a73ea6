#pragma once
// The document window's layer clipboard: copy, cut, paste, duplicate and delete of the selected layers.
//
// Copy writes one keyed archive under FMLayerPBoardType: a dictionary with "layers" (the selection in depth
// order), "events" (the edited prototype's transitions that start in or inside those layers), "masters" (the
// components their instances show), "artboardPositions" (each layer's position in its screen) and
// "event_pointers" (for each event, an opaque id of its destination, 0 for none). The ids are weak references
// valid in this process only: a destination that is gone, or an id from another process, re-points nothing.
//
// Paste reads, per clipboard item, the first that applies: an image or media file, our archive, RTF ("text/rtf"),
// HTML ("text/html"), plain text; hands the new layers to the placement (the canvas; by default the edit
// controller adds them after the selection), then re-attaches the copied events. Archives are unarchived with the
// model's allow-list; an item whose data does not unarchive to a dictionary is skipped.
//
// Entry points for the window controller's Copy/Cut/Paste/Duplicate/Delete actions. Main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "editing/FMEditController.h"
#include "platform/ui/PasteReader.h"
#include "platform/ui/Pasteboard.h"

class QClipboard;
class QWidget;

namespace fm {

inline constexpr const char* FMLayerPBoardType = "application/x-fablemark-layer";

// An opaque id for the layer (never 0), the same for the same layer while it lives; it holds no reference.
uint64_t weakReferenceIdForLayer(const FMLayerPtr& layer);
// The live layer of an id made by this process, or null.
FMLayerPtr layerForWeakReferenceId(uint64_t id);

// The archive for the selection; nullopt for an empty selection (or when it cannot be archived: `why`, when given,
// then says why in the user's words). Throws std::bad_alloc where memory runs out for it.
std::optional<std::vector<uint8_t>> layerClipboardData(const FMEditController& editor, const FMLayerList& selection,
                                                       std::string* why = nullptr);

// Puts the selection on the clipboard (the application's when none is given), replacing what was there.
// Nothing happens, and false is answered, for an empty selection. A selection that cannot be archived (memory short
// for a picture's PNG, a media file that cannot be read) leaves the clipboard as it was: an alert on `window` says
// why, and false is answered.
bool copyRaw(const FMEditController& editor, const FMLayerList& selection, QClipboard* clipboard = nullptr,
             QWidget* window = nullptr);
// Removes the selected layers (with undo).
void deleteRaw(FMEditController& editor, const FMLayerList& selection);
// copyRaw, then deleteRaw once the layers are on the clipboard (a copy that failed removes nothing).
void cutLayers(FMEditController& editor, const FMLayerList& selection, QClipboard* clipboard = nullptr,
               QWidget* window = nullptr);
// Duplicates the layers; the duplicates become the selection and are answered.
FMLayerList duplicateLayers(FMEditController& editor, const FMLayerList& selection);

// Places pasted layers; answers an AddResult code (the canvas's paste placement).
using PastePlacement = std::function<int64_t(const FMLayerList& layers)>;
// Adds the layers after the selection (or into the current screen), screens after the current one, and selects
// them.
int64_t defaultPastePlacement(FMEditController& editor, const FMLayerList& layers);

struct PasteOutcome {
    bool attempted = false;  // the clipboard held something pasteable
    int64_t result = AddResult::Incomplete;
    FMLayerList layers;              // the new layers handed to the placement
    std::vector<FMEventPtr> events;  // the copied events that were added
};

// Told, once the clipboard's items are taken and before anything of them is read, how many bytes they hold (their
// data and the files they name) and how many bytes their pictures claim, 4 for each pixel their headers give.
using PasteReading = std::function<void(uint64_t bytes, uint64_t pictureBytes)>;

// What a paste of layers takes of the clipboard (readClipboardForPaste): the files named, the first picture or sound,
// our archive (up to the largest archive the reader reads), RTF, HTML and plain text (each up to the bytes a text
// layer takes, mostLaidOutTextBytes), each item's picture checked (checkPastedPicture).
PasteKinds layerPasteKinds();

// Pastes the clipboard's items as they were read and checked (readClipboardForPaste with layerPasteKinds); their
// pictures' bytes move into the document. A refused paste (a component would contain itself) beeps and shows an alert
// on `window`; so does a picture too large for a document or a paste ("The Picture Is Too Large"), one that cannot be
// read ("The picture could not be read"), and text or layers over what a paste takes ("The Text Is Too Large", naming
// the size and the limit: of RTF, HTML and plain text the first that a text layer takes pastes; "The Layers Are Too
// Large"), each when nothing else of its item pastes.
PasteOutcome paste(FMEditController& editor, std::vector<PasteboardItem> items, const PastePlacement& placement = {},
                   QWidget* window = nullptr, const PasteReading& reading = {});

}  // namespace fm
