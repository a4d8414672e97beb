// Private to the vcl layer: how the components reach each other's insides
// and the toolkit under them, and what the layout reader may set on a form.
// Included by the components' sources, the layout reader and the layer's own
// tests; never by the program or its tests (they have vcl.h and testing.h).
//
// The components (this folder) hold the classes of vcl.h that stand on the
// screen or run the loop: TApplication, controls, forms, buttons, shapes,
// TMemo, colours, and the UI-thread gate beneath them (ui_thread.h). They may
// use Qt Widgets, the framework's core (../core), the log pane
// (platform/textpane) and win32_layer.h; nothing of the layout reader above.
#pragma once

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QRect>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "ui_thread.h"
#include "vcl.h"

namespace vcl {

// The toolkit holds positions and sizes of at most 16777215 pixels (its
// largest widget), so that a position plus a size stays in 32 bits.
constexpr int kMaxExtent = 16777215;

// Bounds asked for in code, brought within what the toolkit holds (as the
// original's windows clamp theirs): no overflow, no negative size.
inline QRect ClampedBounds(int left, int top, int width, int height) {
    return QRect(std::clamp(left, -kMaxExtent, kMaxExtent),
                 std::clamp(top, -kMaxExtent, kMaxExtent), std::clamp(width, 0, kMaxExtent),
                 std::clamp(height, 0, kMaxExtent));
}

// The font a form passes on to its controls, as the layout states it.
struct FontSpec {
    AnsiString Name;
    int Height = 0;  // pixels; negative: the character height, as the layout stores it
    TColor Color = clWindowText;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;
    int Charset = 1;  // DEFAULT_CHARSET; kept, not used: text is UTF-8 here
};

struct FormState {
    TColor Color = clBtnFace;
    FontSpec Font;
    // The outer bounds the program asked for (or the user chose last), and
    // the frame the window was fitted to.
    QRect Outer;
    QMargins FittedFrame;
    // While the form itself moves and resizes the window to fit them.
    bool Fitting = false;
};

class Access {
  public:
    static QWidget* Widget(const TControl* control) { return control->widget_; }
    static FormState& State(TCustomForm* form) { return *form->state_; }
    static const FormState& State(const TCustomForm* form) { return *form->state_; }
    static const std::vector<TControl*>& Controls(const TWinControl* control) {
        return control->controls_;
    }
    static bool Destroying(const TComponent* component) { return component->destroying_; }
};

// A new widget for a control; the toolkit must be up (see RequireGui).
template <class Widget>
Widget* NewWidget() {
    RequireGui();
    return new Widget;
}

// Colours: the screen colour of a TColor (system colours from the palette).
QColor ToQColor(TColor color);
// The TColor named so (clRed, clBtnFace, …), or false.
bool ColorFromName(const std::string& name, TColor* color);

// Text across the toolkit boundary (AnsiString is UTF-8 here).
inline QString ToQString(const AnsiString& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline AnsiString FromQString(const QString& text) {
    return text.toUtf8().toStdString();
}

// A form's font as its layout states it; setting it applies it to the form
// and so to its controls.
FontSpec FormFont(const TCustomForm* form);
void SetFormFont(TCustomForm* form, const FontSpec& font);

// The terminal's conventions (command_line.cpp), for a program that
// describes itself: it carries the resources VERSION (its name and version,
// one line) and HELP (its usage). Before the toolkit comes up, so that no
// display is needed: --help and --version print those and end the process
// with 0; an argument that the toolkit does not take (or an option of the
// toolkit without its value) ends it with one line on stderr and 2. "--"
// ends the options: anything after it is refused, a lone "--" at the end is
// taken off the arguments. After
// the toolkit came up, what it left of the arguments (an option of another
// window system) ends the process the same way, before any window opens.
// A program without them reads its arguments itself.
bool DescribesItself();
void FollowCommandLine(int& argc, char** argv);
void RefuseLeftArguments(int argc, char** argv);
// The program's name as it was called, without its folder ("" without one).
std::string ProgramNameOf(int argc, char** argv);
// The value the toolkit reads for one of its options (named without dashes,
// as "platform" or "display", given with one dash or two): the value after
// the last one, which wins over the variable for the same (QT_QPA_PLATFORM,
// DISPLAY). Nothing when the option is not given.
std::optional<std::string> ToolkitOptionValue(int argc, char** argv, std::string_view option);

}  // namespace vcl
