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
//
// The application object installs it (`installViewKeyboard`): an application event filter that sees each widget as
// Qt polishes it, before it first shows. Main thread.

namespace fm {

// Puts the application event filter in place (once; later calls do nothing).
void installViewKeyboard();

}  // namespace fm
