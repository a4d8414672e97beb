// The pane's scroll bar (see scroll_bar.h).
#include "scroll_bar.h"

#include <QPainter>
#include <QStyleOptionSlider>
#include <algorithm>
#include <utility>

namespace textpane {

void QuietScrollBar::Release() {
    held_ = false;
    if (!pending_) return;
    pending_ = false;
    if (!painted_ || Looks() != shown_) update();
}

void QuietScrollBar::sliderChange(SliderChange change) {
    if (change != SliderOrientationChange) {
        if (held_) {
            pending_ = true;
            return;
        }
        if (painted_ && Looks() == shown_) return;
    }
    QScrollBar::sliderChange(change);
}

// The bar is drawn again whenever the area around it repaints (the log
// scrolling, the window uncovered); unless the mouse is on it, its last
// drawing is reused, and only the parts the handle left or reached are
// drawn anew.
void QuietScrollBar::paintEvent(QPaintEvent* e) {
    shown_ = Looks();
    painted_ = true;
    if (underMouse() || isSliderDown()) {
        bands_.clear();
        QScrollBar::paintEvent(e);
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    const Drawing key{size(),
                      shown_,
                      option.state,
                      option.direction,
                      palette().cacheKey(),
                      style(),
                      devicePixelRatio()};
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    if (bands_.empty() || !OnlyTheHandleMoved(drawnKey_, key)) {
        bands_.assign(static_cast<std::size_t>((height() + kBandRows - 1) / kBandRows), {});
        DrawBands(option, 0, static_cast<int>(bands_.size()) - 1);
    } else if (key != drawnKey_) {
        // The rows that change lie between the handle's old and new top
        // and between its old and new bottom, and about an end that moved.
        const QRect was = drawnKey_.look.handle, now = key.look.handle;
        if (was.top() != now.top()) {
            Draw(option, std::min(was.top(), now.top()) - kEndRows,
                 std::max(was.top(), now.top()) + kEndRows);
        }
        if (was.bottom() != now.bottom()) {
            Draw(option, std::min(was.bottom(), now.bottom()) - kEndRows,
                 std::max(was.bottom(), now.bottom()) + kEndRows);
        }
    }
    drawnKey_ = key;
    QPainter painter(this);
    for (std::size_t i = 0; i < bands_.size(); ++i) {
        painter.drawPixmap(0, static_cast<int>(i) * kBandRows, bands_[i]);
    }
}

void QuietScrollBar::Draw(const QStyleOptionSlider& option, int first, int last) {
    const qreal ratio = devicePixelRatio();
    first = std::max(0, first);
    last = std::min(height() - 1, last);
    if (first > last) return;
    // A few rows about a handle's end: drawn once, as one strip, and copied
    // into the bands they cross (at a whole pixel ratio, where rows fall on
    // whole pixels).
    if (last - first < kBandRows && ratio == static_cast<int>(ratio)) {
        const QPixmap strip = Drawn(option, first, last - first + 1);
        for (int i = first / kBandRows; i <= last / kBandRows; ++i) {
            QPainter painter(&bands_[static_cast<std::size_t>(i)]);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawPixmap(0, first - i * kBandRows, strip);
        }
        return;
    }
    DrawBands(option, first / kBandRows, last / kBandRows);
}

void QuietScrollBar::DrawBands(const QStyleOptionSlider& option, int from, int to) {
    for (int i = from; i <= to; ++i) {
        const int top = i * kBandRows;
        bands_[static_cast<std::size_t>(i)] =
            Drawn(option, top, std::min(kBandRows, height() - top));
    }
}

QPixmap QuietScrollBar::Drawn(const QStyleOptionSlider& option, int top, int rows) const {
    const qreal ratio = devicePixelRatio();
    QPixmap picture(QSize(width(), rows) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.translate(0, -top);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
    return picture;
}

QuietScrollBar::Look QuietScrollBar::Looks() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() == minimum(), value() == maximum()};
}

bool QuietScrollBar::OnlyTheHandleMoved(const Drawing& was, Drawing now) {
    now.look.handle = was.look.handle;
    return now == was;
}

}  // namespace textpane
