#pragma once
// The document window's commands, each named once here: the name a menu item, toolbar item or button carries
// (kActionProperty; the Export menu's items as their objectName) and the key under which a level that answers the
// command finds it. One command may be answered at several levels; the main menu asks them in this order
// (MainMenu::validate, MainMenu::trigger): the focused text field (the edit commands), the document controller,
// the layer clipboard, then the window controller (WindowActions.cpp's table), which hands the export commands to
// the export side (ExportController). A new command is a constant here, its item (MainMenu::install, the toolbar
// or the insert menu in WindowActions.cpp, a button of FMWindowController) and its answer at one level.
namespace fm::command {

// ---- The document controller (DocumentController::perform): documents, undo and quitting ----
inline constexpr const char* newDocument = "newDocument:";
inline constexpr const char* openDocument = "openDocument:";
inline constexpr const char* openRecent = "openRecent:";  // the sender's data is the path
inline constexpr const char* clearRecentDocuments = "clearRecentDocuments:";
inline constexpr const char* performClose = "performClose:";
inline constexpr const char* saveDocument = "saveDocument:";
inline constexpr const char* saveDocumentAs = "saveDocumentAs:";
inline constexpr const char* undo = "undo:";  // a focused text field's own typing first
inline constexpr const char* redo = "redo:";  // likewise
inline constexpr const char* terminate = "terminate:";

// ---- The layer clipboard (WindowActions::ClipboardHandler); a focused text field first, but for duplicate ----
inline constexpr const char* cut = "cut:";
inline constexpr const char* copy = "copy:";
inline constexpr const char* paste = "paste:";
inline constexpr const char* duplicate = "duplicate:";
inline constexpr const char* delete_ = "delete:";  // `delete` is taken by the language

// ---- The window controller (WindowActions.cpp) ----
// New layers and screens, components.
inline constexpr const char* rectangleClicked = "rectangleClicked:";
inline constexpr const char* roundRectClicked = "roundRectClicked:";
inline constexpr const char* circleClicked = "circleClicked:";
inline constexpr const char* textClicked = "textClicked:";
inline constexpr const char* insertClicked = "insertClicked:";
inline constexpr const char* newScreen = "newScreen:";
inline constexpr const char* convertToComponent = "convertToComponent:";
inline constexpr const char* component_item_clicked = "component_item_clicked:";
inline constexpr const char* detachComponent = "detachComponent:";
// Arranging the selection.
inline constexpr const char* group = "group:";
inline constexpr const char* ungroup = "ungroup:";
inline constexpr const char* forwardClicked = "forwardClicked:";
inline constexpr const char* backwardClicked = "backwardClicked:";
inline constexpr const char* toFrontClicked = "toFrontClicked:";
inline constexpr const char* toBackClicked = "toBackClicked:";
inline constexpr const char* alignLeft = "alignLeft:";
inline constexpr const char* alignRight = "alignRight:";
inline constexpr const char* alignTop = "alignTop:";
inline constexpr const char* alignBottom = "alignBottom:";
inline constexpr const char* alignCenter = "alignCenter:";
inline constexpr const char* alignMiddle = "alignMiddle:";
inline constexpr const char* distributeHorizontally = "distributeHorizontally:";
inline constexpr const char* distributeVertically = "distributeVertically:";
inline constexpr const char* renameLayer = "renameLayer:";
inline constexpr const char* toggleLayerVisibility = "toggleLayerVisibility:";
inline constexpr const char* toggleLayerLock = "toggleLayerLock:";
inline constexpr const char* selectAll = "selectAll:";  // a focused text field first
inline constexpr const char* pickColor = "pickColor:";
// The canvas's zoom, the panels and the preview.
inline constexpr const char* zoomIn = "zoomIn:";
inline constexpr const char* zoomOut = "zoomOut:";
inline constexpr const char* zoomToActualSize = "zoomToActualSize:";
inline constexpr const char* centerAndZoomCanvas = "centerAndZoomCanvas:";
inline constexpr const char* centerSelection = "centerSelection:";
inline constexpr const char* centerAndZoomSelection = "centerAndZoomSelection:";
inline constexpr const char* toggleAnimate = "toggleAnimate:";
inline constexpr const char* toggleLinks = "toggleLinks:";
inline constexpr const char* toggleHighlightInteractiveAreas = "toggleHighlightInteractiveAreas:";
inline constexpr const char* toggleCursorType = "toggleCursorType:";
inline constexpr const char* restartPrototype = "restartPrototype:";
inline constexpr const char* sideBySide = "sideBySide:";
inline constexpr const char* pictureInPictureClicked = "pictureInPictureClicked:";
inline constexpr const char* zoomPreview = "zoomPreview:";  // answered by the main menu itself
// Importing, the companion app and the tutorials.
inline constexpr const char* importClicked = "importClicked:";
inline constexpr const char* importLastClicked = "importLastClicked:";
inline constexpr const char* sketchImportClicked = "sketchImportClicked:";
inline constexpr const char* figmaImportClicked = "figmaImportClicked:";
inline constexpr const char* connectToFigma = "connectToFigma:";
inline constexpr const char* tutorialsClicked = "tutorialsClicked:";  // handed on to the application delegate
inline constexpr const char* mirrorClicked = "mirrorClicked:";
inline constexpr const char* viewOnStore = "viewOnStore:";

// ---- Handed on by the window controller to the export side (ExportController); the Export menu's items are
// exportMenuItems() (ExportMenu.h) ----
inline constexpr const char* exportClicked = "exportClicked:";      // the toolbar's Export item: the Export menu
inline constexpr const char* toggleRecording = "toggleRecording:";  // the record button
inline constexpr const char* shareToWeb2 = "shareToWeb2:";
inline constexpr const char* exportWebViewer = "exportWebViewer:";
inline constexpr const char* exportMacApp = "exportMacApp:";
inline constexpr const char* exportLayers = "exportLayers:";
inline constexpr const char* recordVideo = "recordVideo:";
inline constexpr const char* recordGif = "recordGif:";

}  // namespace fm::command
