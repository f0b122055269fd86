// Dialog and control templates: the in-memory description of a dialog from which both
// backends build their controls. Positions are in dialog units of the template's font.
#pragma once

#include <string>
#include <vector>

namespace ui {

// Control id of the OK command and of the cancel command, and the dialog results they give.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
// Controls that nothing addresses (frames, fixed captions).
constexpr int kNoId = -1;

enum class ControlKind {
    Label,  // static text
    PushButton,
    DefaultButton,  // the push button that Enter presses
    CheckBox,       // automatic: a click toggles it before the dialog hears of it
    GroupBox,
    EtchedFrame,
    Slider,        // horizontal trackbar
    DropDownList,  // combo box whose edit part cannot be typed into
};

enum class Align { Left, Center, Right };

// Style flags of a control (bitwise or).
namespace style {
constexpr unsigned kNone = 0;
constexpr unsigned kHidden = 1u << 0;
constexpr unsigned kDisabled = 1u << 1;
constexpr unsigned kTabStop = 1u << 2;
constexpr unsigned kVScroll = 1u << 3;  // drop-down lists: a scroll bar in the dropped list
constexpr unsigned kSunken = 1u << 4;   // labels: a sunken edge
}  // namespace style

struct DluRect {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
};

struct ControlTemplate {
    int id = kNoId;
    ControlKind kind = ControlKind::Label;
    DluRect rect;
    std::wstring text;
    unsigned flags = style::kNone;
    Align align = Align::Left;        // labels only
    std::vector<std::wstring> items;  // drop-down lists: items present when the dialog opens
};

struct DialogTemplate {
    int id = 0;
    int cx = 0;  // size of the client area in dialog units
    int cy = 0;
    std::wstring caption;
    std::wstring fontFace = L"MS Shell Dlg";
    int fontPoints = 8;
    bool ownTaskbarButton = false;          // an application window even without an owner
    bool systemMenu = false;                // without one there is no close box either
    std::vector<ControlTemplate> controls;  // in tab order

    const ControlTemplate* Find(int controlId) const {
        if (controlId == kNoId)
            return nullptr;
        for (const ControlTemplate& c : controls) {
            if (c.id == controlId)
                return &c;
        }
        return nullptr;
    }
};

// A control whose layout text gives way to a string of the table in the user's language.
struct ControlText {
    int controlId;
    unsigned stringId;
};

// Pixels for dialog units with the given base units of the dialog font (as the platform's
// dialog manager maps them: each value scaled on its own, rounded to nearest).
struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

inline int ScaleRounded(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : -((-product + half) / denominator));
}

inline PixelRect DluToPixels(const DluRect& r, int baseX, int baseY) {
    PixelRect p;
    p.left = ScaleRounded(r.x, baseX, 4);
    p.top = ScaleRounded(r.y, baseY, 8);
    p.right = p.left + ScaleRounded(r.cx, baseX, 4);
    p.bottom = p.top + ScaleRounded(r.cy, baseY, 8);
    return p;
}

}  // namespace ui
