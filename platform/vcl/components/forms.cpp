// TCustomForm and TForm: a top-level window with its outer frame, its
// colour and font, OnPaint and Close.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

#include "components_private.h"

namespace vcl {

namespace {

// The frame around the client area.
QMargins FrameOf(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
}

// The outer bounds as asked where all of them lie on the available area
// of the screen they start on; otherwise moved just enough that they do,
// and to its top left corner where they are larger than it: the title and
// its buttons stay within reach.
QRect WithinReach(const QRect& outer, const QWidget* window) {
    const QScreen* screen = QGuiApplication::screenAt(outer.topLeft());
    if (screen == nullptr) screen = window->screen();
    if (screen == nullptr) return outer;
    const QRect area = screen->availableGeometry();
    const auto fitted = [](int start, int length, int areaStart, int areaLength) {
        return std::max(areaStart, std::min(start, areaStart + areaLength - length));
    };
    return {fitted(outer.x(), outer.width(), area.x(), area.width()),
            fitted(outer.y(), outer.height(), area.y(), area.height()), outer.width(),
            outer.height()};
}

}  // namespace

void FitOuterBounds(TCustomForm* form);

class FormWidget;

// What assistive technology is told of a form: a frame, named by its caption.
class FormAccessible final : public QAccessibleWidget {
  public:
    explicit FormAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Window) {}
};

// The form's window. Paints of its own area run OnPaint; closing goes
// through the form.
class FormWidget final : public QWidget {
  public:
    void Attach(TCustomForm* form) { form_ = form; }

  protected:
    void paintEvent(QPaintEvent* e) override {
        if (form_ == nullptr || Access::Destroying(form_)) return;
        // A child that is not opaque (a button, the pane's scroll bar) has
        // the toolkit draw the form beneath it each time it redraws itself.
        // On the original platform a form's children are clipped out of
        // what it must draw, so such a redraw is no paint of the form's:
        // OnPaint runs only where some of the form's own area, outside every
        // child, is to be drawn (shown, exposed, resized). Running it for a
        // child's redraw too would read the program's state a moment after
        // the posted paint that asked for it (PaintMessage).
        if ((e->region() - childrenRegion()).isEmpty()) return;
        Guarded(form_, [this] {
            if (form_->OnPaint) form_->OnPaint(form_);
        });
    }

    void closeEvent(QCloseEvent* e) override {
        e->accept();
        if (form_ == nullptr || Access::Destroying(form_)) return;
        if (Application->MainForm == form_) Application->Terminate();
    }

    bool event(QEvent* e) override {
        const bool handled = QWidget::event(e);
        if (form_ == nullptr || Access::Destroying(form_)) return handled;
        if (e->type() == QEvent::Show && Access::State(form_).Outer.isValid()) {
            // Now that it has a screen, within reach on it.
            FitOuterBounds(form_);
        } else if (e->type() == QEvent::Show || e->type() == QEvent::Move ||
                   e->type() == QEvent::Resize) {
            FitFrame();
        }
        return handled;
    }

  private:
    // The frame a window manager adds is known only once the window is on
    // the screen (and may change later still): whenever it changes, the
    // window is fitted again to the outer bounds the program asked for.
    // Otherwise a move or resize (the user's) becomes the new outer bounds.
    void FitFrame() {
        FormState& state = Access::State(form_);
        if (state.Fitting) return;
        if (FrameOf(this) != state.FittedFrame && state.Outer.isValid()) {
            FitOuterBounds(form_);
        } else if (isVisible()) {
            state.Outer = frameGeometry();
        }
    }

    TCustomForm* form_ = nullptr;
};

QAccessibleInterface* FormAccessibleFactory(const QString& /*className*/, QObject* object) {
    if (auto* form = dynamic_cast<FormWidget*>(object)) return new FormAccessible(form);
    return nullptr;
}

void FitOuterBounds(TCustomForm* form) {
    QWidget* window = Access::Widget(form);
    FormState& state = Access::State(form);
    const QMargins frame = FrameOf(window);
    state.FittedFrame = frame;
    // Kept within reach once shown. Before that, while the layout is read,
    // the bounds come one at a time, each set with the others read back.
    const QRect outer = window->isVisible() ? WithinReach(state.Outer, window) : state.Outer;
    // A platform may report the move at once, before the resize (Wayland
    // does, with the toolkit's own decorations): that half-way window is
    // not a choice of the user's.
    state.Fitting = true;
    window->move(outer.topLeft());
    window->resize(std::max(0, outer.width() - frame.left() - frame.right()),
                   std::max(0, outer.height() - frame.top() - frame.bottom()));
    state.Fitting = false;
}

FontSpec FormFont(const TCustomForm* form) {
    return Access::State(form).Font;
}

void SetFormFont(TCustomForm* form, const FontSpec& stated) {
    Access::State(form).Font = stated;
    QWidget* window = Access::Widget(form);
    QFont font = window->font();
    // The stored face where this machine has it, else the nearest
    // sans-serif face; at the stored height in pixels.
    if (!stated.Name.empty()) font.setFamilies({ToQString(stated.Name)});
    font.setStyleHint(QFont::SansSerif);
    if (stated.Height != 0) font.setPixelSize(std::abs(stated.Height));
    font.setBold(stated.Bold);
    font.setItalic(stated.Italic);
    font.setUnderline(stated.Underline);
    font.setStrikeOut(stated.StrikeOut);
    window->setFont(font);
    QPalette palette = window->palette();
    const QColor text = ToQColor(stated.Color);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Text, text);
    window->setPalette(palette);
}

}  // namespace vcl

using vcl::Access;

TCustomForm::TCustomForm(TComponent* AOwner)
    : TScrollingWinControl(AOwner, vcl::NewWidget<vcl::FormWidget>()),
      state_(std::make_unique<vcl::FormState>()) {
    [[maybe_unused]] static const bool factoryInstalled =
        (QAccessible::installFactory(vcl::FormAccessibleFactory), true);
    auto* window = static_cast<vcl::FormWidget*>(Access::Widget(this));
    window->Attach(this);
    window->setAutoFillBackground(true);
    SetColor(clBtnFace);
}

TCustomForm::~TCustomForm() {
    // Before anything of the form goes: no thread may post to it any more.
    DestroyHandle();
    Destroying();
    static_cast<vcl::FormWidget*>(Access::Widget(this))->Attach(nullptr);
    OnPaint = nullptr;
}

AnsiString TCustomForm::GetCaption() const {
    return vcl::FromQString(Access::Widget(this)->windowTitle());
}

// A property's setter takes its value as TProperty<…, T, Get, Set> declares
// it: by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void TCustomForm::SetCaption(AnsiString Value) {
    Access::Widget(this)->setWindowTitle(vcl::ToQString(Value));
}

TColor TCustomForm::GetColor() const {
    return state_->Color;
}

void TCustomForm::SetColor(TColor Value) {
    state_->Color = Value;
    QWidget* window = Access::Widget(this);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, vcl::ToQColor(Value));
    window->setPalette(palette);
}

// The outer frame on the screen.
int TCustomForm::GetLeft() const {
    return Access::Widget(this)->frameGeometry().x();
}
int TCustomForm::GetTop() const {
    return Access::Widget(this)->frameGeometry().y();
}
int TCustomForm::GetWidth() const {
    return Access::Widget(this)->frameGeometry().width();
}
int TCustomForm::GetHeight() const {
    return Access::Widget(this)->frameGeometry().height();
}

// Setting one of the four goes through TControl's setters, which read the
// other three and call SetBounds: both of them this form's.
void TCustomForm::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    state_->Outer = vcl::ClampedBounds(ALeft, ATop, AWidth, AHeight);
    vcl::FitOuterBounds(this);
}

bool TCustomForm::GetVisible() const {
    return Access::Widget(this)->isVisible();
}

void TCustomForm::SetVisible(bool Value) {
    if (Value) {
        Show();
    } else {
        Hide();
    }
}

void TCustomForm::Show() {
    QWidget* window = Access::Widget(this);
    window->show();
    window->activateWindow();
    // As the original does when a form appears: the first control in tab
    // order has the focus.
    if (window->focusWidget() == nullptr) {
        TWinControl* first = nullptr;
        for (TControl* control : Access::Controls(this)) {
            auto* win = dynamic_cast<TWinControl*>(control);
            if (win == nullptr || !win->TabStop || !win->Visible || !win->Enabled) continue;
            if (first == nullptr || win->TabOrder < first->TabOrder) first = win;
        }
        if (first != nullptr) first->SetFocus();
    }
}

void TCustomForm::Hide() {
    Access::Widget(this)->hide();
}

void TCustomForm::Close() {
    Access::Widget(this)->close();
}

void TCustomForm::PaintMessage() {
    // A posted WM_PAINT with nothing invalid runs OnPaint and draws nothing
    // else; whatever the handler changes repaints itself on its own.
    // Redrawing the whole window here would make the poster wait for it.
    if (OnPaint) OnPaint(this);
}

bool TCustomForm::NameIsAccessible() const {
    // A window is announced by its caption.
    return false;
}

TForm::TForm(TComponent* AOwner) : TCustomForm(AOwner) {}
