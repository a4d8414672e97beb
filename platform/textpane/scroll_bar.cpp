// The pane's scroll bar (see scroll_bar.h).
#include "scroll_bar.h"

#include <QEnterEvent>
#include <QImage>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

namespace textpane {

void QuietScrollBar::Release() {
    held_ = false;
    if (!pending_) return;
    pending_ = false;
    if (!painted_) {
        update();
        return;
    }
    if (Quietly()) return;
    const Look now = Looks();
    if (now != shown_) {
        update(ChangedArea(shown_, now));  // and its paint looks ahead again
    } else if (value() == maximum()) {
        foreseeDue_ = true;  // following the end further than was looked ahead
    }
}

void QuietScrollBar::ViewDrawn() {
    if (!foreseeDue_) return;
    foreseeDue_ = false;
    QueueForesee();
}

void QuietScrollBar::QueueForesee() {
    if (foreseeQueued_) return;
    foreseeQueued_ = true;
    QMetaObject::invokeMethod(this, &QuietScrollBar::Foresee, Qt::QueuedConnection);
}

// Whether the bar, as it stands, shows the look Foresee found it keeps.
bool QuietScrollBar::Quietly() const {
    const int at = maximum();
    return at > quiet_.from && at <= quiet_.to && value() == at && shown_ == quiet_.look &&
           minimum() == quiet_.minimum && pageStep() == quiet_.pageStep && size() == quiet_.size &&
           style() == quiet_.style;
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
        ShowOpaque(false);
        QScrollBar::paintEvent(e);
        return;
    }
    const QStyleOptionSlider option = Option();
    const Drawing key = DrawingOf(option, shown_);
    QRegion changed;
    if (bands_.empty() || !OnlyTheHandleMoved(drawnKey_, key)) {
        if (foreseen_.from == drawnKey_ && !foreseen_.bands.empty() && foreseen_.to == key) {
            bands_ = std::move(foreseen_.bands);
            opaque_ = foreseen_.opaque;
        } else {
            bands_ = Bands(option, opaque_);
        }
        changed = rect();
    } else if (key != drawnKey_) {
        changed = ChangedArea(drawnKey_.look, key.look);
        if (foreseen_.from == drawnKey_ && !foreseen_.strips.empty() && foreseen_.to == key) {
            Place(foreseen_.strips);
        } else {
            Redraw(option, changed);
        }
    }
    drawnKey_ = key;
    // A change this paint does not reach is shown by the next.
    if (!(changed - e->region()).isEmpty()) update(changed);

    QPainter painter(this);
    const QRect area = e->rect();
    for (std::size_t i = 0; i < bands_.size(); ++i) {
        const int top = static_cast<int>(i) * kBandRows;
        if (top <= area.bottom() && top + kBandRows > area.top()) {
            painter.drawPixmap(0, top, bands_[i]);
        }
    }
    ShowOpaque(opaque_);
    // Looked ahead once from each drawing.
    if (!(foreseen_.from == drawnKey_)) QueueForesee();
}

// The window's activation is part of what the style is told: a look ahead
// made before it changed would not match the next change.
void QuietScrollBar::changeEvent(QEvent* e) {
    QScrollBar::changeEvent(e);
    if (e->type() == QEvent::ActivationChange && painted_) QueueForesee();
}

// Under the mouse the style draws the bar itself, hovered parts and all (see
// paintEvent): told before that paint that what lies under it may show.
void QuietScrollBar::enterEvent(QEnterEvent* e) {
    ShowOpaque(false);
    QScrollBar::enterEvent(e);
}

void QuietScrollBar::ShowOpaque(bool opaque) {
    if (testAttribute(Qt::WA_OpaquePaintEvent) == opaque) return;
    setAttribute(Qt::WA_OpaquePaintEvent, opaque);
    // A paint made as if the bar covered what lies under it: the next one
    // draws that too.
    if (!opaque) update();
}

bool QuietScrollBar::Opaque(const QPixmap& picture) {
    if (!picture.hasAlphaChannel()) return true;
    QImage image = picture.toImage();
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    }
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        if (std::any_of(row, row + image.width(),
                        [](QRgb pixel) { return qAlpha(pixel) != 255; })) {
            return false;
        }
    }
    return true;
}

void QuietScrollBar::Foresee() {
    foreseeQueued_ = false;
    QStyleOptionSlider option = Option();
    const Look now = LookOf(option);
    // A change not drawn yet comes first: its paint looks ahead again.
    if (now != shown_) return;
    foreseen_ = {};
    foreseen_.from = drawnKey_;
    quiet_ = {};
    if (bands_.empty() || orientation() != Qt::Vertical || !isVisible() || isSliderDown() ||
        value() != maximum()) {
        return;
    }
    quiet_ = {now,    size(), option.minimum, option.pageStep, option.maximum, option.maximum,
              style()};
    for (int step = 0; step < kLookAhead && option.maximum < INT_MAX; ++step) {
        ++option.maximum;
        option.sliderPosition = option.sliderValue = option.maximum;
        const Look next = LookOf(option);
        if (next == now) {
            quiet_.to = option.maximum;
            continue;
        }
        const Drawing to = DrawingOf(option, next);
        foreseen_.to = to;
        if (!OnlyTheHandleMoved(drawnKey_, to)) {
            // More than the handle changes (at the first line past the first
            // page the bar leaves its start; the window's activation may have
            // changed since the last drawing): the whole bar.
            foreseen_.bands = Bands(option, foreseen_.opaque);
        } else if (std::vector<Strip> strips; Strips(option, ChangedArea(now, next), strips)) {
            foreseen_.strips = std::move(strips);
        }
        return;
    }
}

QRegion QuietScrollBar::ChangedArea(const Look& was, const Look& now) const {
    if (orientation() != Qt::Vertical || was.atMinimum != now.atMinimum ||
        was.atMaximum != now.atMaximum) {
        return rect();
    }
    QRegion area;
    // The rows between an end's old and new place, and about both.
    for (const auto& [from, to] : {std::pair(was.handle.top(), now.handle.top()),
                                   std::pair(was.handle.bottom(), now.handle.bottom())}) {
        if (from != to) {
            area += QRect(0, std::min(from, to) - kEndRows, width(),
                          std::abs(from - to) + 2 * kEndRows + 1) &
                    rect();
        }
    }
    return area;
}

bool QuietScrollBar::Strips(const QStyleOptionSlider& option, const QRegion& area,
                            std::vector<Strip>& strips) const {
    if (!WholePixelRows()) return false;
    strips.clear();
    for (const QRect& part : area) {
        if (part.height() >= kBandRows) return false;
    }
    for (const QRect& part : area) {
        QPixmap picture = Drawn(option, part.top(), part.height());
        const bool opaque = Opaque(picture);
        strips.push_back({part.top(), std::move(picture), opaque});
    }
    return true;
}

void QuietScrollBar::Place(const std::vector<Strip>& strips) {
    for (const Strip& strip : strips) {
        opaque_ = opaque_ && strip.opaque;
        const int last =
            strip.top + static_cast<int>(strip.picture.deviceIndependentSize().height()) - 1;
        for (int i = strip.top / kBandRows; i <= last / kBandRows; ++i) {
            QPainter painter(&bands_[static_cast<std::size_t>(i)]);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawPixmap(0, strip.top - i * kBandRows, strip.picture);
        }
    }
}

void QuietScrollBar::Redraw(const QStyleOptionSlider& option, const QRegion& area) {
    std::vector<Strip> strips;
    if (Strips(option, area, strips)) {
        Place(strips);
        return;
    }
    for (const QRect& part : area)
        DrawBands(option, part.top() / kBandRows, part.bottom() / kBandRows);
}

std::vector<QPixmap> QuietScrollBar::Bands(const QStyleOptionSlider& option, bool& opaque) const {
    std::vector<QPixmap> bands;
    // Where rows fall on part pixels the bands' edges may leave a pixel half
    // covered.
    opaque = WholePixelRows();
    for (int i = 0; i * kBandRows < height(); ++i) {
        bands.push_back(Band(option, i));
        opaque = opaque && Opaque(bands.back());
    }
    return bands;
}

void QuietScrollBar::DrawBands(const QStyleOptionSlider& option, int from, int to) {
    for (int i = from; i <= to; ++i) {
        QPixmap& band = bands_[static_cast<std::size_t>(i)];
        band = Band(option, i);
        opaque_ = opaque_ && Opaque(band);
    }
}

QPixmap QuietScrollBar::Band(const QStyleOptionSlider& option, int i) const {
    const int top = i * kBandRows;
    return Drawn(option, top, std::min(kBandRows, height() - top));
}

bool QuietScrollBar::WholePixelRows() const {
    const qreal ratio = devicePixelRatio();
    return ratio == static_cast<int>(ratio);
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

QStyleOptionSlider QuietScrollBar::Option() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    return option;
}

QuietScrollBar::Drawing QuietScrollBar::DrawingOf(const QStyleOptionSlider& option,
                                                  const Look& look) const {
    return {size(),
            look,
            option.state,
            option.direction,
            palette().cacheKey(),
            style(),
            devicePixelRatio()};
}

QuietScrollBar::Look QuietScrollBar::LookOf(const QStyleOptionSlider& option) const {
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        option.sliderValue == option.minimum, option.sliderValue == option.maximum};
}

bool QuietScrollBar::OnlyTheHandleMoved(const Drawing& was, Drawing now) {
    now.look.handle = was.look.handle;
    return now == was;
}

}  // namespace textpane
