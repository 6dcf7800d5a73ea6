#pragma once
// VirtualKeys: the virtual key code (the platform's numbering of physical keys: a 0, s 1, z 6, Return 36, ...)
// of a key event or of the key that types a character on the current keyboard layout, and which keys are held now.
//
// Qt cannot list what each key of a layout types, so the layout's map is learnt from the key events that pass
// through the application: each key press with text records that text under the code of the physical key that
// typed it (from its native scan code). Until a character has been seen, the fixed US table answers.
//
// Main thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

class QKeyEvent;

namespace fm {

// The virtual key codes of the keys the program names. Keys that type characters are found by their character
// (VirtualKeys::keyCodeForCharacter), since the layout decides where they are.
enum VirtualKeyCode : int {
    kReturnKeyCode = 36,
    kTabKeyCode = 48,
    kSpaceBarCode = 49,
    kDeleteKeyCode = 51,  // Backspace on a PC keyboard
    kEscapeKeyCode = 53,
    kEnterKeyCode = 76,           // the keypad's Enter
    kForwardDeleteKeyCode = 117,  // Delete on a PC keyboard
    kLeftArrowKeyCode = 123,
    kRightArrowKeyCode = 124,
    kDownArrowKeyCode = 125,
    kUpArrowKeyCode = 126,
};

class VirtualKeys {
public:
    // The code that types the character: the learnt map first, else the US table; 0 for none or unknown.
    static uint16_t keyCodeForCharacter(const std::optional<std::string>& character);
    // The learnt map, character to key code.
    static const std::map<std::string, uint16_t>& keyMapping();
    // The fixed US table (53 entries; digits and operators take the keypad codes).
    static const std::map<std::string, uint16_t>& defaultUSMap();
    // The layout changed: forget the learnt map.
    static void onInputChange();

    // The code of a Qt key that names a key rather than a character (Return, Tab and Backtab, the arrows, ...);
    // none for the others.
    static std::optional<int> keyCodeForQtKey(int qtKey);
    // The virtual key code of a Qt key event: the named keys above, else the physical key (its native scan code),
    // else the US table's key for its text; 0 when unknown. The tracking loops' key events carry the same code.
    static int keyCodeForKeyEvent(const QKeyEvent& event);
    // Learns the event's text under its key's code and follows the held keys (a press noted twice is held once).
    static void noteKeyEvent(const QKeyEvent& event, bool pressed);
    // Records a learnt entry (as a key press with that text on that key would).
    static void learn(const std::string& characters, uint16_t keyCode);

    // Whether the key is held now: on X11 as the server's key map has it (whatever the program's windows were sent,
    // and whoever took the events), elsewhere as the key events seen tell.
    static bool isKeyCodeHeld(int keyCode);
    // Sets what the key events seen tell (displays without a key map: the tests' offscreen platform).
    static void setKeyCodeHeld(int keyCode, bool held);
    // Puts an application-wide filter in place that passes every key event (and shortcut override) to noteKeyEvent.
    static void installKeyWatcher();
};

}  // namespace fm
