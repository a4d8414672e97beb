// TColor on the screen, and the colour names a layout may use.
#include <QGuiApplication>
#include <QPalette>
#include <cstdint>

#include "components_private.h"
#include "names.h"

namespace vcl {

namespace {

// Turns TColor values into colours Qt can draw with, and colour names into TColor values. The two
// paths are separate: ColorFromName looks a name up in a constant table and yields the TColor,
// system colours still unresolved, and ToQColor later resolves it, through SystemRole and the
// application palette where needed.
struct NamedColor {
    const char* name;
    TColor color;
};

constexpr NamedColor kColors[] = {
    {"clBlack", clBlack},
    {"clMaroon", clMaroon},
    {"clGreen", clGreen},
    {"clOlive", clOlive},
    {"clNavy", clNavy},
    {"clPurple", clPurple},
    {"clTeal", clTeal},
    {"clGray", clGray},
    {"clSilver", clSilver},
    {"clRed", clRed},
    {"clLime", clLime},
    {"clYellow", clYellow},
    {"clBlue", clBlue},
    {"clFuchsia", clFuchsia},
    {"clAqua", clAqua},
    {"clWhite", clWhite},
    {"clScrollBar", clScrollBar},
    {"clBackground", clBackground},
    {"clWindow", clWindow},
    {"clWindowText", clWindowText},
    {"clHighlight", clHighlight},
    {"clHighlightText", clHighlightText},
    {"clBtnFace", clBtnFace},
    {"clBtnShadow", clBtnShadow},
    {"clGrayText", clGrayText},
    {"clBtnText", clBtnText},
    {"clBtnHighlight", clBtnHighlight},
};

// The mask is also the mark: all eight top bits must be set for a value to count as a system
// colour.
constexpr std::uint32_t kSystemColor = 0xFF000000u;

QPalette::ColorRole SystemRole(std::uint32_t index) {
    switch (index) {
        case 0x00:
            return QPalette::Button;  // clScrollBar
        case 0x01:
            return QPalette::Window;  // clBackground
        case 0x05:
            return QPalette::Base;  // clWindow
        case 0x08:
            return QPalette::WindowText;  // clWindowText
        case 0x0D:
            return QPalette::Highlight;  // clHighlight
        case 0x0E:
            return QPalette::HighlightedText;  // clHighlightText
        case 0x10:
            return QPalette::Dark;  // clBtnShadow
        case 0x11:
            return QPalette::PlaceholderText;  // clGrayText
        case 0x12:
            return QPalette::ButtonText;  // clBtnText
        case 0x14:
            return QPalette::Light;  // clBtnHighlight
        // An index without a case of its own ends here, so an unknown system colour still gets a
        // usable role.
        default:
            return QPalette::Window;  // clBtnFace and the rest
    }
}

}  // namespace

QColor ToQColor(TColor color) {
    const auto value = static_cast<std::uint32_t>(color);
    if ((value & kSystemColor) == kSystemColor) {
        // The low byte is the index: 0xFF000005 gives 0x05, hence the Base role. The palette is
        // read at each call, so a stored QColor does not follow later palette changes.
        return QGuiApplication::palette().color(SystemRole(value & 0xFFu));
    }
    // Red sits in the lowest byte and blue in the third: 0x00FF8000 gives red 0, green 128, blue
    // 255.
    return QColor(static_cast<int>(value & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                  static_cast<int>((value >> 16) & 0xFFu));
}

bool ColorFromName(const std::string& name, TColor* color) {
    for (const NamedColor& named : kColors) {
        if (SameText(named.name, name)) {
            *color = named.color;
            return true;
        }
    }
    // No entry matched: *color keeps what the caller had in it.
    return false;
}

}  // namespace vcl
