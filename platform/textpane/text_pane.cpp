// The text pane's view: the scroll area that shows the rows in view of the
// editing's lines, lays out lines, follows appends and edits, and paints.
// Uses Qt Widgets and the pane's parts; the keys, mouse and input methods are
// in text_pane_input.cpp.
#include "text_pane.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace textpane {

namespace {

// Texts kept laid out, by their text (a log repeats a few): more than the
// rows of a tall view.
constexpr std::size_t kLayoutCache = 256;

// Whether a line of these bytes may need more room than `width` pixels: each
// character takes at most the font's widest advance and at least one byte;
// control characters (a tab) are measured.
bool MayBeWider(std::string_view bytes, int width, int widestChar) {
    if (static_cast<std::uint64_t>(bytes.size()) * static_cast<std::uint64_t>(widestChar) >
        static_cast<std::uint64_t>(width)) {
        return true;
    }
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

int ClampToInt(std::uint64_t value) {
    return static_cast<int>(std::min<std::uint64_t>(value, INT_MAX));
}

}  // namespace

TextPane::TextPane() {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    viewport()->setCursor(Qt::IBeamCursor);
    // The paint fills the background itself, with the painter that draws the
    // text (the toolkit's fill would begin a painter of its own).
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    ReadFontMetrics();
    SetScrollBars(false, false);
    editing_.AddListener(this);
    InstallAccessibility();
}

TextPane::~TextPane() {
    editing_.RemoveListener(this);
}

// ---- Lines, as the memo's Lines see them ------------------------------------------

int TextPane::LineCount() const {
    return editing_.LineCount();
}

std::string TextPane::Line(int index) const {
    return editing_.Line(index);
}

int TextPane::AppendLine(std::string_view text) {
    QScrollBar* bar = verticalScrollBar();
    const bool following = bar->value() >= bar->maximum();
    const std::uint64_t firstNewRow = rows_.TotalRows(editing_.Store().Count()) - 1;
    // A listening screen reader is told where the new text went.
    const bool announce = QAccessible::isActive();
    const std::int64_t announceFrom = announce ? CharacterCount() : 0;
    appending_ = true;
    const int index = editing_.Append(text);
    appending_ = false;
    if (index < 0) return index;
    if (announce) AccessibleAppended(announceFrom);

    // Out of sight nothing is drawn: the scroll bar catches up when the pane
    // is shown (each change of its range queues a call in the toolkit).
    if (!isVisible()) {
        scrollBarsStale_ = true;
        return index;
    }
    UpdateScrollBars();
    // Following the end scrolls the view, which repaints it; otherwise it
    // repaints only when the new rows can be seen.
    if (following) bar->setValue(bar->maximum());
    if (firstNewRow <= FirstRow() + static_cast<std::uint64_t>(FullRows())) viewport()->update();
    return index;
}

QString TextPane::Text() const {
    return editing_.Text();
}

QString TextPane::SelectedText() const {
    return editing_.SelectedText();
}

int TextPane::RowsOfLine(int index) const {
    return static_cast<int>(rows_.RowsOf(static_cast<std::size_t>(index)));
}

// ---- What the editing tells ----------------------------------------------------

// New lines at the end are measured. AppendLine itself sets the scroll bar and
// repaints: it alone knows whether the view followed the end.
void TextPane::LinesAppended(std::size_t first) {
    const LineStore& store = editing_.Store();
    // The new empty last line takes one row, as every line does until set.
    for (std::size_t line = first; line + 1 < store.Count(); ++line) {
        rows_.Set(line, MeasureRows(store.Line(line)));
    }
}

void TextPane::TextReplaced(const TextChange& change) {
    const std::size_t first = change.at.line;
    offsets_.ChangedFrom(first);
    rows_.Replaced(first, change.removedLines, change.insertedLines);
    const LineStore& store = editing_.Store();
    for (std::size_t line = first; line < first + change.insertedLines; ++line) {
        rows_.Set(line, MeasureRows(store.Line(line)));
    }
    UpdateScrollBars();
    viewport()->update();
    // Told once the view has caught up: a listener may ask where text stands.
    if (QAccessible::isActive()) AccessibleReplaced(change);
}

// A caret placed by a person (or by their edit) is shown: it blinks afresh
// and the view scrolls to it. One carried on by an append is not chased.
void TextPane::CaretMoved() {
    if (appending_) return;
    if (QAccessible::isActive()) AccessibleCaretMoved();
    preferredX_ = -1;
    RestartBlink();
    EnsureVisible(editing_.Caret());
    viewport()->update();
}

// ---- Options -------------------------------------------------------------------

void TextPane::SetScrollBars(bool vertical, bool horizontal) {
    setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TextPane::SetWordWrap(bool wrap) {
    if (wrap == wrap_) return;
    wrap_ = wrap;
    Relayout();
}

void TextPane::SetReadOnly(bool readOnly) {
    editing_.SetReadOnly(readOnly);
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    RestartBlink();
    viewport()->update();
}

// ---- Layout --------------------------------------------------------------------

void TextPane::ReadFontMetrics() {
    const QFontMetrics metrics(font());
    lineHeight_ = std::max(1, metrics.lineSpacing());
    maxCharWidth_ = std::max(1, metrics.maxWidth());
    wrapWidth_ = std::max(1, viewport()->width() - 2 * kMargin);
}

void TextPane::LayOutLine(QTextLayout& layout, const QString& text) const {
    layout.setText(text);
    layout.setFont(font());
    layout.setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(wrap_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (int row = 0;; ++row) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(wrap_ ? wrapWidth_ : 1 << 24);
        line.setPosition(QPointF(0, row * lineHeight_));
    }
    layout.endLayout();
}

// A full cache is emptied before a new text goes in; a caller's pointer keeps
// its layout alive meanwhile.
std::shared_ptr<const TextPane::LaidOutText> TextPane::LayoutOf(std::size_t line) const {
    const std::string_view bytes = editing_.Store().Line(line);
    if (auto found = layouts_.find(bytes); found != layouts_.end()) return found->second;
    if (layouts_.size() >= kLayoutCache) layouts_.clear();
    auto text = std::make_shared<LaidOutText>();
    LayOutLine(text->layout, editing_.LineText(line));
    if (text->layout.lineCount() == 1) {
        text->shaped.setText(text->layout.text());
        text->shaped.setTextFormat(Qt::PlainText);
        text->shaped.prepare(QTransform(), font());
    }
    return layouts_.emplace(bytes, std::move(text)).first->second;
}

// The rows a line of these bytes takes; without wrapping, notes how wide it is.
std::uint32_t TextPane::MeasureRows(std::string_view bytes) {
    if (!wrap_) {
        if (MayBeWider(bytes, widest_, maxCharWidth_)) {
            QTextLayout layout;
            LayOutLine(layout,
                       QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
            widest_ = std::max(widest_, static_cast<int>(std::ceil(layout.maximumWidth())));
        }
        return 1;
    }
    if (!MayBeWider(bytes, wrapWidth_, maxCharWidth_)) return 1;
    QTextLayout layout;
    LayOutLine(layout, QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return static_cast<std::uint32_t>(std::max(1, layout.lineCount()));
}

// After a change of width, font or wrapping: every line measured again, the
// line at the top of the view kept there.
void TextPane::Relayout() {
    const std::size_t top = rows_.LineAt(FirstRow()).first;
    layouts_.clear();
    rows_.Clear();
    widest_ = 0;
    const LineStore& store = editing_.Store();
    store.ForEachLine(0, [this](std::size_t index, std::string_view line) {
        rows_.Set(index, MeasureRows(line));
        return true;
    });
    UpdateScrollBars();
    verticalScrollBar()->setValue(ClampToInt(rows_.RowOf(std::min(top, store.Count() - 1))));
    viewport()->update();
}

int TextPane::FullRows() const {
    return std::max(1, (viewport()->height() - 2 * kMargin) / lineHeight_);
}

std::uint64_t TextPane::FirstRow() const {
    return static_cast<std::uint64_t>(std::max(0, verticalScrollBar()->value()));
}

int TextPane::XOffset() const {
    return wrap_ ? 0 : horizontalScrollBar()->value();
}

void TextPane::UpdateScrollBars() {
    scrollBarsStale_ = false;
    const int full = FullRows();
    const std::uint64_t total = rows_.TotalRows(editing_.Store().Count());
    // Setting a step notifies the bar even when it does not change.
    auto steps = [](QScrollBar* bar, int single, int page) {
        if (bar->singleStep() != single) bar->setSingleStep(single);
        if (bar->pageStep() != page) bar->setPageStep(page);
    };
    QScrollBar* vertical = verticalScrollBar();
    steps(vertical, 1, full);
    vertical->setRange(0, ClampToInt(total > static_cast<std::uint64_t>(full) ? total - full : 0));
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    steps(horizontal, std::max(1, maxCharWidth_ / 2), std::max(1, width));
    horizontal->setRange(0, wrap_ ? 0 : std::max(0, widest_ + 2 * kMargin - width));
}

// ---- From the screen to the text -----------------------------------------------

TextPane::ScreenRow TextPane::ScreenRowOf(Pos pos) const {
    if (rows_.RowsOf(pos.line) == 1) return {pos.line, 0};
    const auto held = LayoutOf(pos.line);  // a QTextLine points into its layout
    const QTextLine row = held->layout.lineForTextPosition(pos.col);
    return {pos.line, row.isValid() ? static_cast<std::uint32_t>(row.lineNumber()) : 0};
}

TextPane::Pos TextPane::PosAt(ScreenRow at, qreal x) const {
    const auto held = LayoutOf(at.line);
    const QTextLayout& layout = held->layout;
    const int sub = std::min(static_cast<int>(at.rowInLine), layout.lineCount() - 1);
    const QTextLine row = layout.lineAt(sub);
    int col = row.xToCursor(x);
    // Past the end of a wrapped row: before the break, not on the next row.
    const int rowEnd = row.textStart() + row.textLength();
    if (sub + 1 < layout.lineCount() && col >= rowEnd && rowEnd > row.textStart()) col = rowEnd - 1;
    return {at.line, col};
}

qreal TextPane::XOf(Pos pos) const {
    const auto held = LayoutOf(pos.line);
    const QTextLayout& layout = held->layout;
    QTextLine row = layout.lineForTextPosition(pos.col);
    if (!row.isValid()) row = layout.lineAt(layout.lineCount() - 1);
    return row.cursorToX(pos.col);
}

TextPane::Pos TextPane::HitTest(QPoint point) const {
    const auto offset = static_cast<std::int64_t>(
        std::floor(static_cast<double>(point.y() - kMargin) / lineHeight_));
    const std::int64_t row = static_cast<std::int64_t>(FirstRow()) + offset;
    if (row < 0) return {0, 0};
    if (static_cast<std::uint64_t>(row) >= rows_.TotalRows(editing_.Store().Count())) {
        return editing_.EndPos();
    }
    const auto [line, sub] = rows_.LineAt(static_cast<std::uint64_t>(row));
    return PosAt({line, sub}, point.x() - kMargin + XOffset());
}

// The row `rows` rows below (or above) a row, kept inside the text.
TextPane::ScreenRow TextPane::ScreenRowMovedBy(ScreenRow from, std::int64_t rows) const {
    const auto total = static_cast<std::int64_t>(rows_.TotalRows(editing_.Store().Count()));
    const std::int64_t row = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(rows_.RowOf(from.line) + from.rowInLine) + rows, 0, total - 1);
    const auto [line, sub] = rows_.LineAt(static_cast<std::uint64_t>(row));
    return {line, sub};
}

void TextPane::EnsureVisible(Pos pos) {
    const ScreenRow at = ScreenRowOf(pos);
    const std::uint64_t row = rows_.RowOf(at.line) + at.rowInLine;
    const std::uint64_t first = FirstRow();
    const auto full = static_cast<std::uint64_t>(FullRows());
    QScrollBar* vertical = verticalScrollBar();
    if (row < first) {
        vertical->setValue(ClampToInt(row));
    } else if (row >= first + full) {
        vertical->setValue(ClampToInt(row - full + 1));
    }
    if (wrap_) return;
    QScrollBar* horizontal = horizontalScrollBar();
    const int x = static_cast<int>(XOf(pos));
    const int width = viewport()->width() - 2 * kMargin;
    if (x < horizontal->value()) {
        horizontal->setValue(x);
    } else if (x > horizontal->value() + width - 1) {
        horizontal->setValue(x - width + 1);
    }
}

// ---- Geometry and painting -----------------------------------------------------

void TextPane::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    QScrollBar* bar = verticalScrollBar();
    const bool following = bar->value() >= bar->maximum();
    const int width = std::max(1, viewport()->width() - 2 * kMargin);
    if (wrap_ && width != wrapWidth_) {
        wrapWidth_ = width;
        Relayout();
    } else {
        wrapWidth_ = width;
        UpdateScrollBars();
    }
    if (following) bar->setValue(bar->maximum());
}

void TextPane::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    if (!scrollBarsStale_) return;
    scrollBarsStale_ = false;
    QScrollBar* bar = verticalScrollBar();
    const bool following = bar->value() >= bar->maximum();
    UpdateScrollBars();
    if (following) bar->setValue(bar->maximum());
}

void TextPane::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        ReadFontMetrics();
        Relayout();
    }
}

void TextPane::paintEvent(QPaintEvent* e) {
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& colours = palette();
    const QPen textPen(colours.color(QPalette::Text));
    painter.setPen(textPen);
    // A gradient spans the whole view, as the toolkit's own fill draws it.
    const QBrush& base = colours.brush(QPalette::Base);
    painter.fillRect(base.gradient() != nullptr ? viewport()->rect() : e->rect(), base);

    const QRect clip = e->rect();
    const int x = kMargin - XOffset();
    const int top = std::max(0, (clip.top() - kMargin) / lineHeight_);
    const int bottom = std::max(0, (clip.bottom() - kMargin) / lineHeight_);
    const auto [selectedFrom, selectedTo] = editing_.Selection();
    const bool selection = editing_.HasSelection();
    const bool caret = HasCaret() && caretShown_;
    const Pos caretAt = editing_.Caret();
    const std::size_t lines = editing_.Store().Count();
    const bool anyTall = rows_.TallLines() > 0;

    int y = kMargin + top * lineHeight_;
    const int end = kMargin + (bottom + 1) * lineHeight_;
    auto [line, sub] = rows_.LineAt(FirstRow() + static_cast<std::uint64_t>(top));
    for (; y < end && line < lines; ++line, sub = 0) {
        const std::uint32_t rows = anyTall ? rows_.RowsOf(line) : 1;
        const bool selected = selection && selectedFrom.line <= line && line <= selectedTo.line;
        const bool caretHere = caret && caretAt.line == line;
        const auto held = LayoutOf(line);
        if (rows == 1 && !selected && !caretHere) {
            // Most lines: one row, drawn from its shaped text.
            painter.drawStaticText(QPointF(x, y), held->shaped);
            y += lineHeight_;
            continue;
        }
        const QTextLayout& layout = held->layout;
        const QPointF origin(x, y - static_cast<int>(sub) * lineHeight_);
        QList<QTextLayout::FormatRange> ranges;
        if (selected) {
            const int from = line == selectedFrom.line ? selectedFrom.col : 0;
            const int to =
                line == selectedTo.line ? selectedTo.col : static_cast<int>(layout.text().size());
            QTextLayout::FormatRange range;
            range.start = from;
            range.length = to - from;
            range.format.setBackground(colours.brush(QPalette::Highlight));
            range.format.setForeground(colours.brush(QPalette::HighlightedText));
            ranges.push_back(range);
        }
        layout.draw(&painter, origin, ranges, clip);
        if (selected && line < selectedTo.line) {
            // The line break is selected too: a mark after the line's end.
            const QTextLine last = layout.lineAt(layout.lineCount() - 1);
            painter.fillRect(QRectF(origin.x() + last.naturalTextWidth(), origin.y() + last.y(),
                                    std::max(4, maxCharWidth_ / 3), lineHeight_),
                             colours.brush(QPalette::Highlight));
        }
        if (caretHere) {
            painter.setPen(textPen);
            layout.drawCursor(&painter, origin, caretAt.col, 1);
        }
        y += static_cast<int>(rows - sub) * lineHeight_;
    }
}

}  // namespace textpane
