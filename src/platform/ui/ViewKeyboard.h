#pragma once
// The keyboard stays with the view that has it (the canvas, the layer list, a text field) when the user clicks a
// control or presses Alt alone, so that the keys the views answer (Space, Return, Tab, the digits, the arrows the
// window takes) still reach them:
// - A click on a button, a check box, a pop-up button (a combo box that is not editable) or a slider leaves the
//   keyboard where it was; Tab and Shift+Tab still reach them. Qt gives them the keyboard on a click (a strong or
//   wheel focus policy), after which Space clicked the check box again and the arrow keys stepped the pop-up's
//   choice instead of moving the selected layers.
// - Alt pressed and released alone does not put the menu bar into its keyboard mode (which took every key after it
//   until Escape or a click); Alt with a letter still opens a menu.
// Text fields, spin boxes, editable combo boxes, lists and the program's own views keep their focus policies.
// Controls that take no keyboard at all, not even by Tab, say so where they are made (Qt::NoFocus), since Tab there
// belongs to the view beside them or the control only stands in for a click: the connection views' "+" and "Select
// Artboard..." buttons on the canvas (canvas/ConnectionViews.cpp), the alignment bar's buttons and the preview's
// Restart and Record (shell/FMWindowController.cpp), the export sheet's segmented choices (shell/ExportSheet.cpp), the
// number fields' stepper arrows (sidebar/NumberFields.cpp) and the pending paste's Cancel
// (platform/ui/PasteReader.cpp). The rule leaves a policy without ClickFocus as it is.
//
// The application object installs it (`installViewKeyboard`): an application event filter that sees each widget as
// Qt polishes it, before it first shows. Main thread.

namespace fm {

// Puts the application event filter in place (once; later calls do nothing).
void installViewKeyboard();

}  // namespace fm
