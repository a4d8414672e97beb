// The tests' seam (vcl_testing.h), over the components' private face. Only tests
// link it: the program ships without it.
#include "vcl_testing.h"

#include "components_private.h"

QWidget* vcl::testing::WidgetOf(const TControl* control) {
    return Access::Widget(control);
}

QColor vcl::testing::ScreenColor(TColor color) {
    return ToQColor(color);
}
