// TShape with its TBrush and TPen.
#include <QPainter>
#include <QPen>
#include <QWidget>

#include "qt_private.h"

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
        const int pen = std::max(1, static_cast<int>(shape_->Pen->Width));
        painter.fillRect(rect(), palette().color(QPalette::Window));
        painter.setPen(
            QPen(ToQColor(shape_->Pen->Color), pen, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.setBrush(ToQColor(shape_->Brush->Color));
        painter.drawRect(QRect(pen / 2, pen / 2, width() - pen, height() - pen));
    }

  private:
    TShape* shape_ = nullptr;
};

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
    static_cast<vcl::ShapeWidget*>(Access::Widget(this))->Attach(this);
    const auto redraw = [this](TObject*) { Access::Widget(this)->update(); };
    brush_->OnChange = redraw;
    pen_->OnChange = redraw;
    SetBounds(0, 0, 65, 65);
}

TShape::~TShape() {
    static_cast<vcl::ShapeWidget*>(Access::Widget(this))->Attach(nullptr);
}
