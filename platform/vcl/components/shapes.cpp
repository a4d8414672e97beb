// TShape with its TBrush and TPen.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QWidget>

#include "components_private.h"

namespace vcl {

// Draws the shape: a rectangle outlined with the pen, filled with the brush.
class ShapeWidget final : public QWidget {
  public:
    ShapeWidget() { setAttribute(Qt::WA_OpaquePaintEvent); }
    void Attach(TShape* shape) { shape_ = shape; }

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

  private:
    TShape* shape_ = nullptr;
};

// What assistive technology is told of a shape: a graphic, named after the
// component (or its AccessibleName), described by its fill colour and hint.
class ShapeAccessible final : public QAccessibleWidget {
  public:
    explicit ShapeAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
};

QAccessibleInterface* ShapeAccessibleFactory(const QString& /*className*/, QObject* object) {
    if (auto* shape = dynamic_cast<ShapeWidget*>(object)) return new ShapeAccessible(shape);
    return nullptr;
}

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

// The colour in words, then the hint when there is one ("red, …").
void DescribeFill(TShape* shape) {
    QWidget* widget = Access::Widget(shape);
    QString words = ColorInWords(shape->Brush->Color);
    const AnsiString hint = shape->Hint;
    if (!hint.empty()) words += QStringLiteral(", ") + ToQString(hint);
    if (widget->accessibleDescription() == words) return;
    widget->setToolTip(words);
    // Qt tells a listening screen reader of the change (DescriptionChanged).
    widget->setAccessibleDescription(words);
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
    QWidget* widget = Access::Widget(this);
    static_cast<vcl::ShapeWidget*>(widget)->Attach(this);
    pen_->OnChange = [widget](TObject*) { widget->update(); };
    // A new fill is drawn, and told in words as the tooltip and the
    // accessible description (which a screen reader announces as it changes).
    brush_->OnChange = [this, widget](TObject*) {
        widget->update();
        vcl::DescribeFill(this);
    };
    vcl::DescribeFill(this);
    SetBounds(0, 0, 65, 65);
}

void TShape::Describe() {
    vcl::DescribeFill(this);
}

TShape::~TShape() {
    static_cast<vcl::ShapeWidget*>(Access::Widget(this))->Attach(nullptr);
}
