// Whether the texts of an open Win32 dialog fit their controls, measured with each control's
// own font the way the control draws it (word wrap for multi-line statics, one line for
// buttons, check boxes and group box captions).
#pragma once

#include <string>
#include <vector>

#include "platform/winapi.h"

namespace screens {

struct TextRoom {
    SIZE needed{};       // what the text takes, in pixels
    SIZE room{};         // what the control leaves it
    LONG unwrapped = 0;  // the widest line of the text when nothing wraps
    bool Fits() const { return needed.cx <= room.cx && needed.cy <= room.cy; }
};

// The room `text` would take in `control`, drawn as the control draws its own text.
TextRoom MeasureIn(HWND control, const std::wstring& text);

// One line per visible static text or button label of `dialog` that does not fit, naming the
// control, its text and both sizes; empty when everything fits.
std::vector<std::string> TextsThatDoNotFit(HWND dialog);

// The full name of the dialog font as wine or Windows resolved it, and its character cell.
std::string DialogFontDescription(HWND dialog);

// Whether the dialog font's own face has glyphs for Japanese text: then a Japanese font stands
// in for the dialog font in every language, instead of lending it only missing characters.
bool DialogFaceHasJapanese(HWND dialog);

}  // namespace screens
