// The tests' seam (vcl_testing.h), over the components' private face.
#include "components_private.h"
#include "vcl_testing.h"

QWidget* vcl::testing::WidgetOf(const TControl* control) {
    return Access::Widget(control);
}

QColor vcl::testing::ScreenColor(TColor color) {
    return ToQColor(color);
}
