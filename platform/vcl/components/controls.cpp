// TControl and TWinControl: a control's widget, its place, its window handle
// and its tab order.
#include <QWidget>
#include <algorithm>
#include <utility>

#include "components_private.h"
#include "win32_layer.h"

using vcl::Access;

// ---- TControl -----------------------------------------------------------------

TControl::TControl(TComponent* AOwner, QWidget* Widget) : TComponent(AOwner), widget_(Widget) {}

TControl::~TControl() {
    Destroying();
    // Owned components first: their widgets may sit inside this one's.
    DestroyComponents();
    if (parent_ != nullptr) {
        auto& siblings = parent_->controls_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        parent_ = nullptr;
    }
    delete widget_;
}

// The name is also what assistive technology calls a control that has no
// caption to be announced by (the log pane, a shape); a control with a
// caption keeps that (NameIsAccessible).
void TControl::SetName(AnsiString NewName) {
    TComponent::SetName(NewName);
    widget_->setObjectName(vcl::ToQString(NewName));
    if (NameIsAccessible() && !accessibleNameSet_) {
        widget_->setAccessibleName(vcl::ToQString(NewName));
    }
}

// Unchanged, nothing is told: a listening screen reader hears of each change
// once.
void TControl::SetHint(AnsiString Value) {
    if (Value == hint_) return;
    hint_ = std::move(Value);
    Describe();
}

void TControl::Describe() {
    widget_->setToolTip(vcl::ToQString(hint_));
    widget_->setAccessibleDescription(vcl::ToQString(hint_));
}

AnsiString TControl::GetAccessibleName() const {
    return vcl::FromQString(widget_->accessibleName());
}

// Given, it stays whatever the Name becomes; empty gives the Name back.
void TControl::SetAccessibleName(AnsiString Value) {
    accessibleNameSet_ = !Value.empty();
    const AnsiString name =
        accessibleNameSet_ || !NameIsAccessible() ? std::move(Value) : AnsiString(Name);
    widget_->setAccessibleName(vcl::ToQString(name));
}

bool TControl::NameIsAccessible() const {
    return true;
}

int TControl::GetLeft() const {
    return widget_->x();
}
int TControl::GetTop() const {
    return widget_->y();
}
int TControl::GetWidth() const {
    return widget_->width();
}
int TControl::GetHeight() const {
    return widget_->height();
}
void TControl::SetLeft(int Value) {
    SetBounds(Value, GetTop(), GetWidth(), GetHeight());
}
void TControl::SetTop(int Value) {
    SetBounds(GetLeft(), Value, GetWidth(), GetHeight());
}
void TControl::SetWidth(int Value) {
    SetBounds(GetLeft(), GetTop(), Value, GetHeight());
}
void TControl::SetHeight(int Value) {
    SetBounds(GetLeft(), GetTop(), GetWidth(), Value);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    widget_->setGeometry(vcl::ClampedBounds(ALeft, ATop, AWidth, AHeight));
}

bool TControl::GetVisible() const {
    return visible_;
}

void TControl::SetVisible(bool Value) {
    visible_ = Value;
    // A control without a parent would be a window of its own: it shows once
    // it has a place.
    if (parent_ != nullptr) widget_->setVisible(Value);
}

bool TControl::GetEnabled() const {
    return widget_->isEnabled();
}
void TControl::SetEnabled(bool Value) {
    widget_->setEnabled(Value);
}

void TControl::SetParent(TWinControl* AParent) {
    if (AParent == parent_) return;
    if (AParent == this) throw Exception("A control cannot be its own parent");
    const QRect bounds = widget_->geometry();
    if (parent_ != nullptr) {
        auto& siblings = parent_->controls_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    parent_ = AParent;
    widget_->setParent(AParent != nullptr ? AParent->widget_ : nullptr);
    widget_->setGeometry(bounds);
    if (AParent == nullptr) return;
    AParent->controls_.push_back(this);
    if (auto* self = dynamic_cast<TWinControl*>(this); self != nullptr && self->tabOrder_ < 0) {
        // Joins the end of the parent's tab order.
        int last = -1;
        for (TControl* sibling : AParent->controls_) {
            if (auto* win = dynamic_cast<TWinControl*>(sibling); win != nullptr && win != self) {
                last = std::max(last, win->tabOrder_);
            }
        }
        self->tabOrder_ = last + 1;
    }
    if (visible_) widget_->show();
    AParent->ApplyTabOrder();
}

// ---- TWinControl --------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner, QWidget* Widget)
    : TControl(AOwner, Widget),
      sink_(std::make_unique<vcl::WindowSink>(this, [this] { PaintMessage(); })) {
    handle_ = RegisterWindow(sink_.get());
    registered_ = true;
}

TWinControl::~TWinControl() {
    // First of all: no other thread can post to this window any more.
    DestroyHandle();
    DestroyComponents();
    // Child controls that some other component owns go with their parent.
    while (!controls_.empty()) delete controls_.back();
}

void TWinControl::DestroyHandle() {
    if (!registered_) return;
    registered_ = false;
    UnregisterWindow(handle_);
}

void TWinControl::PaintMessage() {
    Access::Widget(this)->repaint();
}

void TWinControl::SetTabOrder(int Value) {
    if (Value < 0) throw Exception("TabOrder must be 0 or more, not " + IntToStr(Value));
    tabOrder_ = Value;
    if (GetParent() != nullptr) GetParent()->ApplyTabOrder();
}

bool TWinControl::GetTabStop() const {
    return (Access::Widget(this)->focusPolicy() & Qt::TabFocus) != 0;
}

void TWinControl::SetTabStop(bool Value) {
    Access::Widget(this)->setFocusPolicy(Value ? Qt::StrongFocus : Qt::ClickFocus);
}

void TWinControl::ApplyTabOrder() {
    std::vector<TWinControl*> order;
    for (TControl* control : controls_) {
        if (auto* win = dynamic_cast<TWinControl*>(control)) order.push_back(win);
    }
    std::stable_sort(order.begin(), order.end(), [](const TWinControl* a, const TWinControl* b) {
        return a->tabOrder_ < b->tabOrder_;
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(Access::Widget(order[i - 1]), Access::Widget(order[i]));
    }
}

bool TWinControl::Focused() const {
    return Access::Widget(this)->hasFocus();
}

void TWinControl::SetFocus() {
    Access::Widget(this)->setFocus(Qt::OtherFocusReason);
}
