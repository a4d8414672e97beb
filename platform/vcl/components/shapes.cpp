// TShape with its TBrush and TPen.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QPainter>
#include <QShortcut>
#include <QToolTip>
#include <QWidget>
#include <optional>

#include "components_private.h"

namespace vcl {

// The fill colour in words, for a screen reader and the tooltip: a person who
// cannot tell red from lime green reads which it is. The sixteen named
// colours by name, any other by its RGB value.
QString ColorInWords(TColor color) {
    struct Words {
        TColor color;
        const char* words;
    };
    static constexpr Words kWords[] = {
        {clBlack, "black"},    {clMaroon, "maroon"},   {clGreen, "green"},     {clOlive, "olive"},
        {clNavy, "navy blue"}, {clPurple, "purple"},   {clTeal, "teal"},       {clGray, "grey"},
        {clSilver, "silver"},  {clRed, "red"},         {clLime, "lime green"}, {clYellow, "yellow"},
        {clBlue, "blue"},      {clFuchsia, "fuchsia"}, {clAqua, "aqua"},       {clWhite, "white"},
    };
    for (const Words& entry : kWords) {
        if (entry.color == color) return QString::fromLatin1(entry.words);
    }
    return ToQColor(color).name();
}

// Draws the shape (a rectangle outlined with the pen, filled with the brush)
// and tells it in words: its fill colour, then its hint. The words are the
// tooltip, and follow the accessible name, which a screen reader reads when
// asked ("lamp, red, …"); the accessible description stays the control's
// own. A change to the colour or the hint leaves the words as they are until
// the handler that changed them returns, and they are made again then: a
// handler setting the colour and then the hint never shows the new colour
// with the old hint, not even for an instant.
class ShapeWidget final : public QWidget {
  public:
    ShapeWidget() {
        setAttribute(Qt::WA_OpaquePaintEvent);
        // A window-wide key, so that the shape needs no tab stop of its own.
        auto* key = new QShortcut(QKeySequence(kShowWordsKey), this);
        key->setContext(Qt::WindowShortcut);
        QObject::connect(key, &QShortcut::activated, this, [this] { ShowWordsBelow(); });
        // Two shapes in one window: each press shows the next one's.
        QObject::connect(key, &QShortcut::activatedAmbiguously, this, [this] { ShowWordsBelow(); });
    }

    void Attach(TShape* shape) {
        shape_ = shape;
        if (shape_ != nullptr) MakeWords();
    }

    void WordsChanged() {
        if (shape_ == nullptr) return;
        // Words that come out the same as before tell nothing (MakeWords).
        RunAfterHandler(this, [this] {
            if (shape_ != nullptr) MakeWords();
        });
    }

    const QString& Words() const { return words_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (shape_ == nullptr) return;
        QPainter painter(this);
        // As the original draws it: the outline inside the bounds, a pen of
        // width 0 as thin as one of width 1.
        // The outline and the fill are filled rectangles, not a stroked
        // one: a stroke centred on the edge would come out thinner on the
        // top and left than on the bottom and right on a high-density screen.
        const int pen = std::max(1, static_cast<int>(shape_->Pen->Width));
        painter.fillRect(rect(), ToQColor(shape_->Pen->Color));
        const QRect inside = rect().adjusted(pen, pen, -pen, -pen);
        if (inside.isValid()) painter.fillRect(inside, ToQColor(shape_->Brush->Color));
    }

    bool event(QEvent* e) override {
        if (e->type() == QEvent::ToolTip) {
            // Shown here, to know where it stands when the words change.
            ShowWords(static_cast<QHelpEvent*>(e)->globalPos());
            return true;
        }
        return QWidget::event(e);
    }

  private:
    static constexpr QKeyCombination kShowWordsKey{Qt::Key_F1};

    void MakeWords() {
        QString words = ColorInWords(shape_->Brush->Color);
        const AnsiString hint = shape_->Hint;
        if (!hint.empty()) words += QStringLiteral(", ") + ToQString(hint);
        if (words == words_) return;
        // A tip on the screen with the old words shows the new ones where
        // it stands (a tip once shown keeps its text otherwise).
        const bool tipShowing =
            tipAt_.has_value() && QToolTip::isVisible() && QToolTip::text() == words_;
        words_ = words;
        setToolTip(words_);
        if (tipShowing) {
            ShowWords(*tipAt_);
        } else {
            tipAt_.reset();
        }
        // Qt tells a listening screen reader; it reads the name anew.
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }

    void ShowWords(QPoint at) {
        tipAt_ = at;
        QToolTip::showText(at, words_, this);
    }

    // Below the shape, not over it: the colour stays in sight.
    void ShowWordsBelow() {
        if (shape_ == nullptr || !isVisible()) return;
        ShowWords(mapToGlobal(QPoint(0, height())));
    }

    TShape* shape_ = nullptr;
    QString words_;
    // Where the tip with the words was last shown, while it may still show.
    std::optional<QPoint> tipAt_;
};

// What assistive technology is told of a shape: a graphic, named after the
// component (or its AccessibleName), then its words; the description is the
// widget's own, never the tooltip (the words are in the name already).
class ShapeAccessible final : public QAccessibleWidget {
  public:
    explicit ShapeAccessible(ShapeWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Graphic), shape_(widget) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = shape_->accessibleName();
            const QString& words = shape_->Words();
            if (name.isEmpty() || words.isEmpty()) return name + words;
            return name + QStringLiteral(", ") + words;
        }
        if (t == QAccessible::Description) return shape_->accessibleDescription();
        return QAccessibleWidget::text(t);
    }

  private:
    ShapeWidget* shape_;
};

QAccessibleInterface* ShapeAccessibleFactory(const QString& /*className*/, QObject* object) {
    if (auto* shape = dynamic_cast<ShapeWidget*>(object)) return new ShapeAccessible(shape);
    return nullptr;
}

}  // namespace vcl

using vcl::Access;

void TBrush::SetColor(TColor Value) {
    if (Value == color_) return;
    color_ = Value;
    if (OnChange) OnChange(this);
}

void TPen::SetColor(TColor Value) {
    if (Value == color_) return;
    color_ = Value;
    if (OnChange) OnChange(this);
}

void TPen::SetWidth(int Value) {
    if (Value < 0) throw Exception("Pen width must be 0 or more, not " + IntToStr(Value));
    if (Value == width_) return;
    width_ = Value;
    if (OnChange) OnChange(this);
}

TShape::TShape(TComponent* AOwner)
    : TGraphicControl(AOwner, vcl::NewWidget<vcl::ShapeWidget>()),
      brush_(std::make_unique<TBrush>()),
      pen_(std::make_unique<TPen>()) {
    [[maybe_unused]] static const bool factoryInstalled =
        (QAccessible::installFactory(vcl::ShapeAccessibleFactory), true);
    auto* widget = static_cast<vcl::ShapeWidget*>(Access::Widget(this));
    widget->Attach(this);
    pen_->OnChange = [widget](TObject*) { widget->update(); };
    brush_->OnChange = [widget](TObject*) {
        widget->update();
        widget->WordsChanged();
    };
    SetBounds(0, 0, 65, 65);
}

void TShape::Describe() {
    static_cast<vcl::ShapeWidget*>(Access::Widget(this))->WordsChanged();
}

TShape::~TShape() {
    static_cast<vcl::ShapeWidget*>(Access::Widget(this))->Attach(nullptr);
}
