// Private to the text pane: the pane's scroll bar, which repaints only when
// what it shows changes and then draws only the rows that changed.
//
// A log that grows by a line a turn changes the bar's range every time, but
// once the handle is at its smallest and sits at the bottom the bar looks
// the same, and drawing a styled bar costs several times what the text in
// view does. The pane holds the bar while it sets range and value together
// (the range alone would move the handle off the bottom for a moment).
//
// It earns its code: measured with Qt's own bar in its place, one append with
// its repaint took two to three times the UI thread's time (p50 about 300 us
// against 110-140 us) and the whole program with two workers about twice the
// CPU (1.9 % of a core against 0.9 %).
#pragma once

#include <QPixmap>
#include <QRect>
#include <QScrollBar>
#include <QSize>
#include <QStyle>
#include <vector>

class QStyleOptionSlider;

namespace textpane {

class QuietScrollBar final : public QScrollBar {
  public:
    explicit QuietScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

    // Between Hold and Release, changes are noted and drawn (if they show)
    // only at the Release.
    void Hold() { held_ = true; }
    void Release();

  protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    // The toolkit hands a blended fill of more than about 96 rows to its
    // thread pool and waits for it: tens of microseconds a fill on a quiet
    // machine, far more than the fill itself, and a styled bar is several
    // fills. The bar is drawn in bands short enough to stay on this thread,
    // each a picture of its own (a style may set its own clip, so a clip
    // could not keep one band's drawing out of another).
    static constexpr int kBandRows = 32;

    // Rows about each end of the handle that its ends' drawing may touch.
    static constexpr int kEndRows = 4;

    struct Look {
        QRect handle;
        bool atMinimum = false, atMaximum = false;
        bool operator==(const Look&) const = default;
    };

    // What a drawing of the bar depends on.
    struct Drawing {
        QSize size;
        Look look;
        QStyle::State state;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        qint64 palette = 0;
        const QStyle* style = nullptr;
        qreal ratio = 1;
        bool operator==(const Drawing&) const = default;
    };

    Look Looks() const;
    // Draws the rows from `first` to `last` into the bands that hold them
    // (the style draws the whole bar whatever the rows: a few rows are drawn
    // once, as one strip, not once for each band they cross).
    void Draw(const QStyleOptionSlider& option, int first, int last);
    // Draws bands `from` to `to` whole.
    void DrawBands(const QStyleOptionSlider& option, int from, int to);
    // The bar's rows from `top` on, `rows` of them.
    QPixmap Drawn(const QStyleOptionSlider& option, int top, int rows) const;
    // Whether two drawings differ in the handle's place or length alone (the
    // groove and the arrows look the same).
    static bool OnlyTheHandleMoved(const Drawing& was, Drawing now);

    Look shown_;
    bool painted_ = false;
    bool held_ = false, pending_ = false;
    std::vector<QPixmap> bands_;  // the last drawing, kBandRows rows each
    Drawing drawnKey_;
};

}  // namespace textpane
