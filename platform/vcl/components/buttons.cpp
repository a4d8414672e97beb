// TButton and TBitBtn: push buttons with a caption and OnClick.
#include <QKeyEvent>
#include <QPushButton>

#include "components_private.h"

namespace vcl {

// A push button that a press of Enter clicks as well as Space, as a focused
// button of the original does: the keyboard alone drives the window.
class ButtonWidget final : public QPushButton {
  protected:
    void keyPressEvent(QKeyEvent* e) override {
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!e->isAutoRepeat() && isEnabled()) click();
            e->accept();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

}  // namespace vcl

using vcl::Access;

TButton::TButton(TComponent* AOwner) : TButton(AOwner, vcl::NewWidget<vcl::ButtonWidget>()) {}

TButton::TButton(TComponent* AOwner, QWidget* Widget) : TWinControl(AOwner, Widget) {
    auto* button = static_cast<QPushButton*>(Widget);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    QObject::connect(button, &QPushButton::clicked, button, [this] {
        if (!Access::Destroying(this)) vcl::Guarded(this, [this] { Click(); });
    });
    SetBounds(0, 0, 75, 25);
}

bool TButton::NameIsAccessible() const {
    return false;
}

void TButton::Click() {
    if (OnClick) OnClick(this);
}

AnsiString TButton::GetCaption() const {
    return vcl::FromQString(static_cast<QPushButton*>(Access::Widget(this))->text());
}

// The caption is also the name a screen reader announces the button by.
// A property's setter takes its value as TProperty<…, T, Get, Set> declares
// it: by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void TButton::SetCaption(AnsiString Value) {
    static_cast<QPushButton*>(Access::Widget(this))->setText(vcl::ToQString(Value));
}

TBitBtn::TBitBtn(TComponent* AOwner) : TButton(AOwner, vcl::NewWidget<vcl::ButtonWidget>()) {}
