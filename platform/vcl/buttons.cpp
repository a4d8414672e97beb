// TButton and TBitBtn: push buttons with a caption and OnClick.
#include <QPushButton>

#include "qt_private.h"

using vcl::Access;

TButton::TButton(TComponent* AOwner) : TButton(AOwner, vcl::NewWidget<QPushButton>()) {}

TButton::TButton(TComponent* AOwner, QWidget* Widget) : TWinControl(AOwner, Widget) {
    auto* button = static_cast<QPushButton*>(Widget);
    // In a dialog, Qt would otherwise let Enter press a button that merely has the focus or comes
    // first.
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    // The button is also the connection's context, so the connection ends with the widget. A click
    // arriving while the component is being destroyed is dropped before it reaches Click.
    QObject::connect(button, &QPushButton::clicked, button, [this] {
        if (!Access::Destroying(this)) vcl::Guarded(this, [this] { Click(); });
    });
    SetBounds(0, 0, 75, 25);
}

void TButton::Click() {
    if (OnClick) OnClick(this);
}

AnsiString TButton::GetCaption() const {
    return vcl::FromQString(static_cast<QPushButton*>(Access::Widget(this))->text());
}

void TButton::SetCaption(AnsiString Value) {
    static_cast<QPushButton*>(Access::Widget(this))->setText(vcl::ToQString(Value));
}

TBitBtn::TBitBtn(TComponent* AOwner) : TButton(AOwner, vcl::NewWidget<QPushButton>()) {}
