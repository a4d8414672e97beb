// vcl_testing.h — the seam through which tests look at components as a
// person sees them: a control's toolkit widget (to click it, grab its
// pixels, ask what assistive technology is told) and a colour as the screen
// shows it. Tests include this and vcl.h, never the layer's private headers.
#pragma once

#include <QColor>

#include "vcl.h"

class QWidget;

namespace vcl::testing {

// The toolkit widget a control (or form) is drawn in.
QWidget* WidgetOf(const TControl* control);

// A TColor as the screen shows it (system colours from the palette).
QColor ScreenColor(TColor color);

}  // namespace vcl::testing
