// Private to the text pane: the pane's scroll bar, which repaints only when
// what it shows changes and then draws only the rows that changed.
//
// A log that grows by a line a turn changes the bar's range every time, but
// once the handle is at its smallest and sits at the bottom the bar looks
// the same, and drawing a styled bar costs several times what the text in
// view does. The pane holds the bar while it sets range and value together
// (the range alone would move the handle off the bottom for a moment).
//
// While the bar follows the end of a growing log, it looks ahead once the
// screen is up to date (after its own paint, or the view's: never between a
// line and its drawing): how many more lines leave it as it looks (an append
// within them asks the style nothing), and, while the handle still shrinks
// (the first few hundred lines), the next change (its rows; the whole bar
// when the log first outgrows the view), drawn then, so that the line that
// brings it only copies them.
//
// Where every pixel of its drawing is opaque (as a styled bar's usually is;
// the toolkit's styles leave it to the widget to say so), the bar says so to
// the toolkit, which then paints nothing under it: the scroll area's frame
// beneath was drawn anew at each change of the handle and cost more than the
// change itself.
//
// It earns its code: measured with Qt's own bar in its place, one append with
// its repaint took two to three times the UI thread's time (p50 about 300 us
// against 110-140 us) and the whole program with two workers about twice the
// CPU (1.9 % of a core against 0.9 %).
#pragma once

#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QScrollBar>
#include <QSize>
#include <QStyle>
#include <QStyleOptionSlider>
#include <vector>

namespace textpane {

class QuietScrollBar final : public QScrollBar {
  public:
    explicit QuietScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

    // Between Hold and Release, changes are noted and drawn (if they show)
    // only at the Release.
    void Hold() { held_ = true; }
    void Release();
    // The view the bar scrolls has been drawn: a look ahead that an append
    // asked for is made now.
    void ViewDrawn();

  protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void changeEvent(QEvent* e) override;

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

    // How many lines ahead the next change of the handle is looked for (a
    // look costs about as much as a line's own append).
    static constexpr int kLookAhead = 32;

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

    // A few rows drawn anew, from row `top` down.
    struct Strip {
        int top = 0;
        QPixmap picture;
        bool opaque = false;  // every pixel of it
    };

    // The style's view of the bar as it stands, everything drawn, nothing
    // pressed or hovered.
    QStyleOptionSlider Option() const;
    Look LookOf(const QStyleOptionSlider& option) const;
    Look Looks() const { return LookOf(Option()); }
    Drawing DrawingOf(const QStyleOptionSlider& option, const Look& look) const;
    // Where the bar's drawing differs between two looks: the rows about
    // each end of the handle that moved, or the whole bar where more than
    // the handle changed (and for a horizontal bar, whose handle moves
    // along its rows).
    QRegion ChangedArea(const Look& was, const Look& now) const;
    // The area's rows drawn as strips; false if a part is too tall for one
    // (or rows do not fall on whole pixels), and then none is drawn.
    bool Strips(const QStyleOptionSlider& option, const QRegion& area,
                std::vector<Strip>& strips) const;
    // Copies strips into the bands they cross.
    void Place(const std::vector<Strip>& strips);
    // Draws the area's rows into the bands (the style draws the whole bar
    // whatever the rows: a few rows are drawn once, as one strip, not once
    // for each band they cross).
    void Redraw(const QStyleOptionSlider& option, const QRegion& area);
    // The whole bar, in bands; `opaque`: whether every pixel of them is.
    std::vector<QPixmap> Bands(const QStyleOptionSlider& option, bool& opaque) const;
    // Draws bands `from` to `to` whole.
    void DrawBands(const QStyleOptionSlider& option, int from, int to);
    // Band `i` of the bar, drawn.
    QPixmap Band(const QStyleOptionSlider& option, int i) const;
    // Whether each row of the bar is a whole number of the screen's pixels.
    bool WholePixelRows() const;
    // The bar's rows from `top` on, `rows` of them.
    QPixmap Drawn(const QStyleOptionSlider& option, int top, int rows) const;
    // Whether every pixel of a picture is opaque.
    static bool Opaque(const QPixmap& picture);
    // Tells the toolkit whether the bar covers what lies under it: whether
    // every pixel of the bands is opaque.
    void ShowOpaque(bool opaque);
    // Whether two drawings differ in the handle's place or length alone (the
    // groove and the arrows look the same).
    static bool OnlyTheHandleMoved(const Drawing& was, Drawing now);
    // While the bar follows the end of what grows: the next change that lines
    // to come will make, drawn now (its strips, or the whole bar where more
    // than the handle changes).
    void Foresee();
    void QueueForesee();

    Look shown_;
    bool painted_ = false;
    bool held_ = false, pending_ = false;
    std::vector<QPixmap> bands_;  // the last drawing, kBandRows rows each
    bool opaque_ = false;         // every pixel of the bands
    Drawing drawnKey_;
    struct Foreseen {
        Drawing from, to;
        std::vector<Strip> strips;
        std::vector<QPixmap> bands;  // or the whole drawing
        bool opaque = false;         // every pixel of the bands
    } foreseen_;
    // Found by Foresee too: up to which maximum the bar, following the end,
    // keeps the look it shows (an append then asks the style nothing).
    struct Quiet {
        Look look;
        QSize size;
        int minimum = 0, pageStep = 0, from = 0, to = -1;
        const QStyle* style = nullptr;
    } quiet_;
    bool Quietly() const;
    bool foreseeQueued_ = false;
    bool foreseeDue_ = false;  // at the view's next drawing
};

}  // namespace textpane
