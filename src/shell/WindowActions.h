#pragma once
// The pieces of the document window's commands that others use: the new-layer template, the menu-item template
// and the application-level answers of some actions. The actions themselves are members of FMWindowController
// (WindowActions.cpp).
#include <functional>
#include <string>

#include "model/FMLayer.h"

class QAction;
class QMenu;

namespace fm {

inline constexpr float Default_Saturation = 0.56f;
inline constexpr float Default_Brightness = 0.68f;
// The property of a menu item or button that names its action (a command of shell/Commands.h).
inline constexpr const char* kActionProperty = "fmAction";
// The property of a components-menu item that holds the component's index in the document's components.
inline constexpr const char* kComponentIndexProperty = "fmComponentIndex";
// The companion app's store page (the user default "MirrorStoreURL" overrides it).
inline constexpr const char* kMirrorStoreURL = "https://apps.apple.com/search?term=Fablemark%20Mirror";

// A new layer named "Layer", 0 x 0, with a random hue outside 0.1 to 0.29, saturation 0.56, brightness 0.68.
FMLayerPtr newLayer();
// The same with the random draw x (0 to 0.81) given.
FMLayerPtr newLayerWithHueSeed(double x);

// Adds an item with the title, action and plain key (none when empty) to the menu.
QAction* menuItem(const std::string& title, const std::string& action, const std::string& key, QMenu* menu);

class FMWindowController;

struct WindowActions {
    // The layer clipboard's commands (shell/Commands.h), installed by the application; the main menu and the
    // window's Delete key use them.
    struct ClipboardHandler {
        std::function<void(const std::string& action, FMWindowController& window)> perform;
        std::function<bool(const std::string& action, FMWindowController& window)> validate;
    };
    static void setClipboardHandler(ClipboardHandler handler);
    static const ClipboardHandler& clipboardHandler();
    // Copy, cut, paste and delete of the window's selection through the layer clipboard; a paste is placed by the
    // window's canvas.
    static ClipboardHandler layerClipboardHandler();
    // Answers of the application delegate (command::tutorialsClicked).
    static void setApplicationActionHandler(std::function<void(const std::string&)> handler);
    static void viewOnStore();
    // Window > Zoom on a detached preview: its content becomes exactly the entry screen's size.
    static void zoomPreview(FMWindowController& controller);
};

}  // namespace fm
