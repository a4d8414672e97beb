// The memo's text pane: a scroll area that draws the rows in view from the
// compact line store, and the caret, selection and editing a person expects.
#include "qt_memo_pane.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStaticText>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionSlider>
#include <QTextLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "qt_private.h"

namespace vcl {

namespace {

// White space around the text, as a text document's margin gives it.
constexpr int kMargin = 4;
// Laid-out lines kept for painting and caret moves; dropped on any change.
constexpr std::size_t kLayoutCache = 64;
// Short lines' texts kept shaped for painting; a log repeats a few.
constexpr std::size_t kShapedTexts = 256;
// The person's own edits that undo reaches back to.
constexpr std::size_t kUndoLimit = 1000;

// Line breaks in what is pasted or typed, as "\n".
QString Normalized(QString text) {
    // The pair has to go first: if "\r" were replaced before it, "a\r\nb" would become "a\n\nb",
    // with an extra empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

// The lines of an appended text: "\n", "\r\n" and "\r" each end one.
std::vector<std::string_view> SplitBytes(std::string_view text) {
    // The pieces are views into the text and last no longer than it does. "a\r\nb\n" gives "a",
    // "b" and an empty piece.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // Steps over the "\n" of a pair, which would otherwise end a second, empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // What follows the last break is added even when empty, so the result has at least one piece
    // and AppendLine may call front().
    lines.push_back(text.substr(start));
    return lines;
}

// Whether a line of these bytes may need more room than `width` pixels: each
// character takes at most the font's widest advance and at least one byte;
// control characters (a tab) are measured.
bool MayBeWider(std::string_view bytes, int width, int widestChar) {
    // An upper bound, cheap enough to spare most lines a layout: 10 bytes at 8 pixels are at most
    // 80, which fits in 100. The product is taken in 64 bits so a very long line cannot overflow
    // it.
    if (static_cast<std::uint64_t>(bytes.size()) * static_cast<std::uint64_t>(widestChar) >
        static_cast<std::uint64_t>(width)) {
        return true;
    }
    // Without the cast, the bytes of non-ASCII UTF-8 characters would be negative where char is
    // signed, and would pass for control characters.
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

int ClampToInt(std::uint64_t value) {
    // Rows are counted in 64 bits while the toolkit's scroll bars take an int; larger values stop
    // at INT_MAX instead of wrapping to a negative.
    return static_cast<int>(std::min<std::uint64_t>(value, INT_MAX));
}

}  // namespace

// A scroll bar that repaints only when what it shows changes. A log that
// grows by a line a turn changes the bar's range every time, but once the
// handle is at its smallest and sits at the bottom the bar looks the same,
// and drawing a styled bar costs several times what the text in view does.
// The pane holds the bar while it sets range and value together (the range
// alone would move the handle off the bottom for a moment).
class MemoPane::QuietScrollBar final : public QScrollBar {
  public:
    explicit QuietScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

    // A flag and not a counter, so pairs of Hold and Release must not be nested.
    void Hold() { held_ = true; }
    void Release() {
        held_ = false;
        if (!pending_) return;
        pending_ = false;
        // However many changes came during the hold, at most one repaint is asked for, and none if
        // the bar ended up looking as it was last painted.
        if (!painted_ || Looks() != shown_) update();
    }

  protected:
    void sliderChange(SliderChange change) override {
        if (change != SliderOrientationChange) {
            if (held_) {
                pending_ = true;
                return;
            }
            // The slider has already stored its new range or value; what is left out is the
            // repaint. Before the first painting shown_ means nothing, hence the test of painted_.
            if (painted_ && Looks() == shown_) return;
        }
        QScrollBar::sliderChange(change);
    }

    // The bar is drawn again whenever the area around it repaints (the log
    // scrolling, the window uncovered); unless the mouse is on it, its last
    // drawing is reused, and only the parts the handle left or reached are
    // drawn anew.
    void paintEvent(QPaintEvent* e) override {
        // Noted on each painting, as sliderChange and Release compare against what is on the
        // screen.
        shown_ = Looks();
        painted_ = true;
        // Under the mouse the style may light up single parts, which the stored pictures do not
        // show. They are dropped, so the next painting without the mouse draws all of them again.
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
        // The stored pictures show every part and none of them as active, whatever the option
        // held.
        option.subControls = QStyle::SC_All;
        option.activeSubControls = QStyle::SC_None;
        if (bands_.empty() || !OnlyTheHandleMoved(drawnKey_, key)) {
            // Rounded up, so a last partial band is counted: 100 rows make (100 + 31) / 32 = 4
            // bands, the last one 4 rows high.
            bands_.assign(static_cast<std::size_t>((height() + kBandRows - 1) / kBandRows), {});
            Draw(option, 0, height() - 1);
        } else if (key != drawnKey_) {
            // The rows that change lie between the handle's old and new top
            // and between its old and new bottom, and about an end that moved.
            const QRect was = drawnKey_.look.handle, now = key.look.handle;
            // A handle going from rows 10 to 50 to rows 14 to 54 touches rows 6 to 18 and 46 to
            // 58, so bands 0 and 1 are drawn and those further down are kept. An end that stayed
            // where it was costs nothing.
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

    // Draws the bands that hold any of the rows from `first` to `last`.
    void Draw(const QStyleOptionSlider& option, int first, int last) {
        const qreal ratio = devicePixelRatio();
        const int from = std::max(0, first) / kBandRows;
        // The caller's rows may run past either end of the bar because of kEndRows; both limits
        // are brought back to bands that exist.
        const int to = std::min(static_cast<int>(bands_.size()) - 1, std::max(0, last) / kBandRows);
        for (int i = from; i <= to; ++i) {
            const int top = i * kBandRows;
            // The picture is made in device pixels and then told the ratio, so drawing goes on in
            // the widget's own units and stays sharp on a scaled screen.
            QPixmap band(QSize(width(), std::min(kBandRows, height() - top)) * ratio);
            band.setDevicePixelRatio(ratio);
            // A new pixmap's contents are undefined, and a style need not paint every pixel.
            band.fill(Qt::transparent);
            QPainter painter(&band);
            // The style draws the whole bar each time; shifting it up by the band's first row
            // leaves just this band's rows on the picture.
            painter.translate(0, -top);
            style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
            // Painting has to end before the pixmap is moved from under the painter.
            painter.end();
            bands_[static_cast<std::size_t>(i)] = std::move(band);
        }
    }

    struct Look {
        QRect handle;
        bool atMinimum = false, atMaximum = false;
        bool operator==(const Look&) const = default;
    };

    // Asks the style where the handle would go, so different ranges and values that give the same
    // rectangle compare as equal. Being at either end is kept as well, because a style may draw
    // the bar differently there.
    Look Looks() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                value() == minimum(), value() == maximum()};
    }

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

    // Whether two drawings differ in the handle's place or length alone (the
    // groove and the arrows look the same).
    static bool OnlyTheHandleMoved(const Drawing& was, Drawing now) {
        // With the handle made equal, the comparison covers all the rest: size, state, palette,
        // style, ratio and whether the bar is at an end. A change in any of these makes paintEvent
        // draw every band.
        now.look.handle = was.look.handle;
        return now == was;
    }

    Look shown_;
    bool painted_ = false;
    bool held_ = false, pending_ = false;
    std::vector<QPixmap> bands_;  // the last drawing, kBandRows rows each
    Drawing drawnKey_;
};

// The scroll area takes ownership of both bars; vertical_ keeps the real type so that AppendLine
// can call Hold and Release.
MemoPane::MemoPane() : vertical_(new QuietScrollBar(Qt::Vertical)) {
    setVerticalScrollBar(vertical_);
    setHorizontalScrollBar(new QuietScrollBar(Qt::Horizontal));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    Metrics();
    SetScrollBars(ssNone);
}

MemoPane::~MemoPane() = default;

// ---- Lines, as TMemo's Lines see them ------------------------------------------

int MemoPane::LineCount() const {
    const std::size_t blocks = store_.Count();
    // The store has at least one line, so the subtraction is sound. An empty last line is the
    // place for the next text and is not counted: "a", "b", "" are two lines, and so are "a", "b";
    // a lone empty line counts as none.
    const std::size_t lines = store_.Line(blocks - 1).empty() ? blocks - 1 : blocks;
    return ClampToInt(lines);
}

AnsiString MemoPane::Line(int index) const {
    // The index has to be that of a stored line; no range is tested here.
    const std::string_view line = store_.Line(static_cast<std::size_t>(index));
    return AnsiString(line.data(), line.size());
}

// Adds a line, or several when the text contains breaks, and returns the index of the first. It
// gives -1, with nothing changed, when the count would pass INT_MAX.
int MemoPane::AppendLine(const AnsiString& text) {
    const std::vector<std::string_view> lines = SplitBytes(text);
    const int index = LineCount();
    if (static_cast<std::uint64_t>(index) + lines.size() > INT_MAX) return -1;

    QScrollBar* bar = verticalScrollBar();
    const bool shown = isVisible();
    // Both this and caretAtEnd have to be read before the store changes: afterwards the maximum is
    // larger and the old end is no longer the end.
    const bool following = bar->value() >= bar->maximum();
    const bool caretAtEnd = !HasSelection() && AtEnd(caret_);
    const std::uint64_t firstNewRow = rows_.TotalRows(store_.Count()) - 1;

    // An empty last line is where the caret waits: the new line takes it.
    // Text typed after the last line break stays a line of its own.
    std::size_t at = store_.Count() - 1;
    // From "a", "" the text "b" gives "a", "b", ""; from "a", "x" it gives "a", "x", "b", "".
    if (store_.Line(at).empty()) {
        store_.SetLast(lines.front());
        // The last line's text has changed under its number, so its cached layout is out of date.
        // Earlier lines keep both number and text, and so their layouts.
        if (!layouts_.empty()) layouts_.erase(at);
    } else {
        store_.Append(lines.front());
        ++at;
    }
    rows_.Set(at, MeasureRows(lines.front()));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        store_.Append(lines[i]);
        rows_.Set(++at, MeasureRows(lines[i]));
    }
    // Puts back the empty last line for the next append to fill.
    store_.Append({});
    // The anchor moves along, so following the end does not create a selection. A caret elsewhere,
    // or a selection, stays where the person left it.
    if (caretAtEnd) caret_ = anchor_ = Pos{store_.Count() - 1, 0};

    // Out of sight nothing is drawn: the scroll bar catches up when the pane
    // is shown (each change of its range queues a call in the toolkit).
    if (!shown) {
        scrollBarsStale_ = true;
        return index;
    }
    // Range and value change under one hold, so the bar compares its look once, after both.
    vertical_->Hold();
    UpdateScrollBars();
    if (following) bar->setValue(bar->maximum());
    vertical_->Release();
    // Repaint only when the new rows can be seen.
    if (firstNewRow <= FirstRow() + static_cast<std::uint64_t>(FullRows())) viewport()->update();
    return index;
}

QString MemoPane::LineText(std::size_t line) const {
    const std::string_view bytes = store_.Line(line);
    // The store holds UTF-8 while columns count UTF-16 units: "é" is two bytes but one column.
    // Columns must therefore be applied to this text and not to the bytes.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool MemoPane::AtEnd(Pos pos) const {
    const std::size_t last = store_.Count() - 1;
    if (pos.line != last) return false;
    const std::string_view bytes = store_.Line(last);
    // An empty line, the usual case while a log is written, is answered without converting
    // anything.
    return bytes.empty() ? pos.col == 0 : pos.col == static_cast<int>(LineText(last).size());
}

MemoPane::Pos MemoPane::EndPos() const {
    const std::size_t last = store_.Count() - 1;
    return {last, static_cast<int>(LineText(last).size())};
}

MemoPane::Pos MemoPane::Clamped(Pos pos) const {
    // The line is limited first, because the column's limit is the length of the line finally
    // chosen.
    pos.line = std::min(pos.line, store_.Count() - 1);
    pos.col = std::clamp(pos.col, 0, static_cast<int>(LineText(pos.line).size()));
    return pos;
}

std::pair<MemoPane::Pos, MemoPane::Pos> MemoPane::Selection() const {
    // The anchor may lie on either side of the caret; callers get the pair in text order, and two
    // equal positions when nothing is selected.
    return anchor_ < caret_ ? std::pair{anchor_, caret_} : std::pair{caret_, anchor_};
}

// Expects from to come no later than to, as Selection delivers them.
QString MemoPane::TextBetween(Pos from, Pos to) const {
    if (from.line == to.line) return LineText(from.line).mid(from.col, to.col - from.col);
    // The whole lines in between go over as bytes, converted once.
    std::string middle;
    // A first pass adds up the lengths, so the second can append without the buffer growing again
    // and again. Returning false ends a walk at the last line of the range.
    std::size_t bytes = 0;
    store_.ForEachLine(from.line + 1, [&](std::size_t index, std::string_view line) {
        if (index >= to.line) return false;
        bytes += line.size() + 1;
        return true;
    });
    middle.reserve(bytes);
    store_.ForEachLine(from.line + 1, [&](std::size_t index, std::string_view line) {
        if (index >= to.line) return false;
        middle.append(line);
        middle.push_back('\n');
        return true;
    });
    // With lines "ab", "cd", "ef", from column 1 of the first to column 1 of the third, this joins
    // "b", a break, "cd" with its break, and "e". For neighbouring lines the middle is empty and
    // the single break remains.
    QString text = LineText(from.line).mid(from.col);
    text.reserve(text.size() + 1 + static_cast<qsizetype>(middle.size()) + to.col);
    text += QLatin1Char('\n');
    text += QString::fromUtf8(middle.data(), static_cast<qsizetype>(middle.size()));
    text += LineText(to.line).left(to.col);
    return text;
}

QString MemoPane::Text() const {
    return TextBetween({0, 0}, EndPos());
}

QString MemoPane::SelectedText() const {
    const auto [from, to] = Selection();
    return TextBetween(from, to);
}

int MemoPane::RowsOfLine(int index) const {
    return static_cast<int>(rows_.RowsOf(static_cast<std::size_t>(index)));
}

// ---- Options -------------------------------------------------------------------

void MemoPane::SetScrollBars(TScrollStyle style) {
    const bool vertical = style == ssVertical || style == ssBoth;
    const bool horizontal = style == ssHorizontal || style == ssBoth;
    // AlwaysOff hides a bar but does not disable it: its value still holds the scroll position
    // that FirstRow and XOffset read.
    setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void MemoPane::SetWordWrap(bool wrap) {
    // Relayout measures every line, so setting the same value again is kept free of cost.
    if (wrap == wrap_) return;
    wrap_ = wrap;
    Relayout();
}

void MemoPane::SetReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    RestartBlink();
    viewport()->update();
}

// ---- Layout --------------------------------------------------------------------

void MemoPane::Metrics() {
    const QFontMetrics metrics(font());
    // At least 1, since FullRows, HitTest and paintEvent divide by it.
    lineHeight_ = std::max(1, metrics.lineSpacing());
    ascent_ = metrics.ascent();
    // The upper bound for one character that MayBeWider relies on.
    maxCharWidth_ = std::max(1, metrics.maxWidth());
    wrapWidth_ = std::max(1, viewport()->width() - 2 * kMargin);
}

void MemoPane::Lay(QTextLayout& layout, const QString& text) const {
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
        // Without wrapping, the width is 16777216 pixels, so the text stays on a single row.
        line.setLineWidth(wrap_ ? wrapWidth_ : 1 << 24);
        // Rows are placed at whole multiples of lineHeight_ whatever fonts were substituted, which
        // is what lets the rest of the pane turn rows into pixels by multiplying.
        line.setPosition(QPointF(0, row * lineHeight_));
    }
    layout.endLayout();
}

// A full cache is emptied as a whole, so a reference from an earlier call may be dead after a call
// for another line. Callers should hold one layout at a time and fetch it after calls such as
// SpotOf, which may come here too.
const QTextLayout& MemoPane::LayoutOf(std::size_t line) const {
    if (auto found = layouts_.find(line); found != layouts_.end()) return *found->second;
    if (layouts_.size() >= kLayoutCache) layouts_.clear();
    auto layout = std::make_unique<QTextLayout>();
    Lay(*layout, LineText(line));
    return *layouts_.emplace(line, std::move(layout)).first->second;
}

void MemoPane::ForgetLayouts() const {
    layouts_.clear();
}

const QStaticText& MemoPane::StaticText(std::size_t line) const {
    const std::string_view bytes = store_.Line(line);
    // The key is the text and not the line number, so entries survive edits and moved lines, and
    // equal lines share one. Only a change of font makes them wrong; changeEvent clears them then.
    const std::string key(bytes);
    if (auto found = shaped_.find(key); found != shaped_.end()) return found->second;
    if (shaped_.size() >= kShapedTexts) shaped_.clear();
    QStaticText text(LineText(line));
    text.setTextFormat(Qt::PlainText);
    text.setPerformanceHint(QStaticText::AggressiveCaching);
    // Does the shaping now, with the font that paintEvent will set on its painter, so drawing need
    // not repeat it.
    text.prepare(QTransform(), font());
    return shaped_.emplace(key, std::move(text)).first->second;
}

// The rows a line of these bytes takes; without wrapping, notes how wide it is.
std::uint32_t MemoPane::MeasureRows(std::string_view bytes) {
    if (!wrap_) {
        // A line that cannot exceed the widest so far is not laid out: 20 bytes at up to 10 pixels
        // stay within a widest_ of 300. The value only grows here; Relayout starts it again from
        // 0.
        if (MayBeWider(bytes, widest_, maxCharWidth_)) {
            QTextLayout layout;
            Lay(layout, QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
            widest_ = std::max(widest_, static_cast<int>(std::ceil(layout.maximumWidth())));
        }
        return 1;
    }
    // When even the widest characters would fit, the line takes one row and needs no layout.
    if (!MayBeWider(bytes, wrapWidth_, maxCharWidth_)) return 1;
    QTextLayout layout;
    Lay(layout, QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return static_cast<std::uint32_t>(std::max(1, layout.lineCount()));
}

// After a change of width, font or wrapping: every line measured again, the
// line at the top of the view kept there.
void MemoPane::Relayout() {
    // Remembered as a line, because row numbers mean something else once the lines have been
    // wrapped anew. It has to be read before rows_ is cleared.
    const std::size_t top = rows_.LineAt(FirstRow()).first;
    ForgetLayouts();
    rows_.Clear();
    // Reset before measuring, so the horizontal range follows the new font and not an older, wider
    // one.
    widest_ = 0;
    store_.ForEachLine(0, [this](std::size_t index, std::string_view line) {
        rows_.Set(index, MeasureRows(line));
        return true;
    });
    UpdateScrollBars();
    verticalScrollBar()->setValue(ClampToInt(rows_.RowOf(std::min(top, store_.Count() - 1))));
    viewport()->update();
}

int MemoPane::FullRows() const {
    // At least one row, even in a pane lower than a line, so that paging moves and the range stays
    // meaningful.
    return std::max(1, (viewport()->height() - 2 * kMargin) / lineHeight_);
}

std::uint64_t MemoPane::FirstRow() const {
    // The vertical bar counts rows, not pixels, and its value is the one record of how far the
    // text is scrolled.
    return static_cast<std::uint64_t>(std::max(0, verticalScrollBar()->value()));
}

int MemoPane::XOffset() const {
    // The horizontal bar counts pixels. Wrapped text does not scroll sideways.
    return wrap_ ? 0 : horizontalScrollBar()->value();
}

void MemoPane::UpdateScrollBars() {
    scrollBarsStale_ = false;
    const int full = FullRows();
    const std::uint64_t total = rows_.TotalRows(store_.Count());
    // Setting a step notifies the bar even when it does not change.
    auto steps = [](QScrollBar* bar, int single, int page) {
        if (bar->singleStep() != single) bar->setSingleStep(single);
        if (bar->pageStep() != page) bar->setPageStep(page);
    };
    QScrollBar* vertical = verticalScrollBar();
    steps(vertical, 1, full);
    // The largest value puts the last row at the bottom: 100 rows with 30 in view give 0 to 70,
    // and at 70 rows 70 to 99 are shown. Testing total against full first avoids an unsigned
    // subtraction below zero.
    vertical->setRange(0, ClampToInt(total > static_cast<std::uint64_t>(full) ? total - full : 0));
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    steps(horizontal, std::max(1, maxCharWidth_ / 2), std::max(1, width));
    // A widest line of 500 pixels with both margins needs 508; in a view of 400 that leaves 108 to
    // scroll.
    horizontal->setRange(0, wrap_ ? 0 : std::max(0, widest_ + 2 * kMargin - width));
}

// ---- From the screen to the text -----------------------------------------------

MemoPane::Spot MemoPane::SpotOf(Pos pos) const {
    // A line of one row is answered without a layout, which matters when the caret follows a
    // growing log.
    if (rows_.RowsOf(pos.line) == 1) return {pos.line, 0};
    const QTextLine row = LayoutOf(pos.line).lineForTextPosition(pos.col);
    return {pos.line, row.isValid() ? static_cast<std::uint32_t>(row.lineNumber()) : 0};
}

MemoPane::Pos MemoPane::PosAt(Spot spot, qreal x) const {
    const QTextLayout& layout = LayoutOf(spot.line);
    // The row within the line is limited to those the layout really has.
    const int sub = std::min(static_cast<int>(spot.sub), layout.lineCount() - 1);
    const QTextLine row = layout.lineAt(sub);
    int col = row.xToCursor(x);
    // Past the end of a wrapped row: before the break, not on the next row.
    const int rowEnd = row.textStart() + row.textLength();
    // On a row holding columns 0 to 9 of a longer line, a point past its end gives column 10,
    // which is drawn at the start of the next row. Returning 9 keeps the caret on the row that was
    // meant.
    if (sub + 1 < layout.lineCount() && col >= rowEnd && rowEnd > row.textStart()) col = rowEnd - 1;
    return {spot.line, col};
}

qreal MemoPane::XOf(Pos pos) const {
    const QTextLayout& layout = LayoutOf(pos.line);
    QTextLine row = layout.lineForTextPosition(pos.col);
    // A column that belongs to no row is measured on the last one.
    if (!row.isValid()) row = layout.lineAt(layout.lineCount() - 1);
    return row.cursorToX(pos.col);
}

MemoPane::Pos MemoPane::HitTest(QPoint point) const {
    // Rounds down and not towards zero: at y = -1 with rows of 16 pixels the offset is -1, the row
    // above the view, where integer division would give 0. Dragging above the pane can thus reach
    // earlier rows.
    const auto offset = static_cast<std::int64_t>(
        std::floor(static_cast<double>(point.y() - kMargin) / lineHeight_));
    const std::int64_t row = static_cast<std::int64_t>(FirstRow()) + offset;
    // Above the first row means the start of the text, and below the last row its end, whatever
    // the x.
    if (row < 0) return {0, 0};
    if (static_cast<std::uint64_t>(row) >= rows_.TotalRows(store_.Count())) return EndPos();
    const auto [line, sub] = rows_.LineAt(static_cast<std::uint64_t>(row));
    return PosAt({line, sub}, point.x() - kMargin + XOffset());
}

// The row `rows` rows below (or above) a row, kept inside the text.
MemoPane::Spot MemoPane::Moved(Spot spot, std::int64_t rows) const {
    const auto total = static_cast<std::int64_t>(rows_.TotalRows(store_.Count()));
    // Signed arithmetic, so moving up past row 0 is limited and does not wrap. At either edge the
    // same spot comes back, which MoveKey takes as "no row further".
    const std::int64_t row = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(rows_.RowOf(spot.line) + spot.sub) + rows, 0, total - 1);
    const auto [line, sub] = rows_.LineAt(static_cast<std::uint64_t>(row));
    return {line, sub};
}

void MemoPane::EnsureVisible(Pos pos) {
    const Spot spot = SpotOf(pos);
    const std::uint64_t row = rows_.RowOf(spot.line) + spot.sub;
    const std::uint64_t first = FirstRow();
    const auto full = static_cast<std::uint64_t>(FullRows());
    QScrollBar* vertical = verticalScrollBar();
    if (row < first) {
        vertical->setValue(ClampToInt(row));
    } else if (row >= first + full) {
        // Scrolls just far enough to make the row the last full one: row 35 with 30 rows in view
        // gives 6, showing rows 6 to 35.
        vertical->setValue(ClampToInt(row - full + 1));
    }
    if (wrap_) return;
    QScrollBar* horizontal = horizontalScrollBar();
    const int x = static_cast<int>(XOf(pos));
    const int width = viewport()->width() - 2 * kMargin;
    if (x < horizontal->value()) {
        horizontal->setValue(x);
    } else if (x > horizontal->value() + width - 1) {
        // The same to the right: x = 500 in a width of 300 gives 201, so pixel 500 is the last one
        // inside.
        horizontal->setValue(x - width + 1);
    }
}

// ---- Caret and selection -------------------------------------------------------

void MemoPane::MoveCaret(Pos to, bool select, bool keepX) {
    // Up and down pass keepX so that a run of them aims at one x; any other move forgets it.
    if (!keepX) preferredX_ = -1;
    caret_ = to;
    if (!select) anchor_ = to;
    // Moving the caret ends a run of typing, so what is typed next gets an undo step of its own.
    // Edit comes through here as well and sets the flag again afterwards.
    typing_ = false;
    RestartBlink();
    EnsureVisible(caret_);
    viewport()->update();
}

// One character (or word) on from `from`, across line ends.
MemoPane::Pos MemoPane::Stepped(Pos from, int direction, bool word) const {
    const QTextLayout& layout = LayoutOf(from.line);
    const int length = static_cast<int>(layout.text().size());
    const auto mode = word ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    if (direction > 0) {
        // At the very end, as at the very start below, the position comes back unchanged; EraseTo
        // reads that as nothing to delete.
        if (from.col >= length) {
            return from.line + 1 < store_.Count() ? Pos{from.line + 1, 0} : from;
        }
        // The layout picks the next valid stop, so characters made of several UTF-16 units are not
        // cut in two.
        return {from.line, layout.nextCursorPosition(from.col, mode)};
    }
    if (from.col == 0) {
        return from.line > 0 ? Pos{from.line - 1, static_cast<int>(LineText(from.line - 1).size())}
                             : from;
    }
    return {from.line, layout.previousCursorPosition(from.col, mode)};
}

// The start or the end of the row `pos` is on.
MemoPane::Pos MemoPane::RowEnd(Pos pos, bool end) const {
    const Spot spot = SpotOf(pos);
    const QTextLayout& layout = LayoutOf(pos.line);
    const QTextLine row = layout.lineAt(static_cast<int>(spot.sub));
    if (!end) return {pos.line, row.textStart()};
    int col = row.textStart() + row.textLength();
    // On a row that wraps, the position at the break already belongs to the next row; one less
    // keeps the caret on this one.
    if (static_cast<int>(spot.sub) + 1 < layout.lineCount() && col > row.textStart()) --col;
    return {pos.line, col};
}

void MemoPane::SelectWordAt(Pos pos) {
    const QString text = LineText(pos.line);
    if (text.isEmpty()) {
        MoveCaret(pos, false);
        return;
    }
    // Three kinds: letters, digits and underscores; spaces; everything else. The selection is the
    // run of one kind around the position: in "foo_1 += 2" a click on "1" takes "foo_1", and one
    // on "+" takes "+=".
    const auto kind = [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_') ? 0 : c.isSpace() ? 1 : 2;
    };
    // A position after the last character counts as on it, so text.at stays in range.
    const int at = std::min(pos.col, static_cast<int>(text.size()) - 1);
    const int which = kind(text.at(at));
    int start = at, end = at + 1;
    while (start > 0 && kind(text.at(start - 1)) == which) --start;
    while (end < text.size() && kind(text.at(end)) == which) ++end;
    // The first move drops the anchor at the start of the word, the second extends from there.
    MoveCaret({pos.line, start}, false);
    MoveCaret({pos.line, end}, true);
}

void MemoPane::SelectAll() {
    // Set beforehand, since MoveCaret leaves the anchor alone when it is told to select.
    anchor_ = {0, 0};
    MoveCaret(EndPos(), true);
}

void MemoPane::RestartBlink() {
    // The caret is shown at once after each move and the wait starts anew, so it does not vanish
    // while it travels.
    caretShown_ = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && !readOnly_ && flash > 0) {
        // The flash time covers one whole cycle, on and off, so the timer runs at half of it. With
        // a flash time of 0 the timer stays off and the caret steady.
        blink_.start(flash / 2, this);
    } else {
        blink_.stop();
    }
}

// On X11, a selection is offered to middle-click pasting.
void MemoPane::OfferSelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && HasSelection()) {
        clipboard->setText(SelectedText(), QClipboard::Selection);
    }
}

void MemoPane::Copy() const {
    // With nothing selected the clipboard keeps what it had.
    if (HasSelection()) QGuiApplication::clipboard()->setText(SelectedText());
}

// ---- Editing -------------------------------------------------------------------

// Replaces the text from `from` to `to` with `text` (line breaks as "\n");
// where the new text ends.
MemoPane::Pos MemoPane::Replace(Pos from, Pos to, const QString& text) {
    // Joins what stays before, the new text and what stays after, then cuts the result into lines.
    // Putting "X\nY" over columns 1 to 3 of "hello" gives "h" + "X\nY" + "lo", hence "hX" and
    // "Ylo".
    const QStringList pieces =
        (LineText(from.line).left(from.col) + text + LineText(to.line).mid(to.col))
            .split(QLatin1Char('\n'));
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<std::size_t>(pieces.size()));
    for (const QString& piece : pieces) bytes.push_back(piece.toUtf8());
    std::vector<std::string_view> lines;
    lines.reserve(bytes.size());
    // These are views into the byte arrays, so that vector has to be complete first and must live
    // until the rows are measured below.
    for (const QByteArray& line : bytes) {
        lines.emplace_back(line.constData(), static_cast<std::size_t>(line.size()));
    }
    const std::size_t removed = to.line - from.line + 1;
    store_.Replace(from.line, removed, lines);
    // Moves the row counts along with the store's lines before the new lines are entered, so both
    // agree on the numbering.
    rows_.Replaced(from.line, removed, lines.size());
    // Layouts are kept by line number, and a replacement that adds or removes lines shifts the
    // numbers of all that follow.
    ForgetLayouts();
    for (std::size_t i = 0; i < lines.size(); ++i) rows_.Set(from.line + i, MeasureRows(lines[i]));
    UpdateScrollBars();
    viewport()->update();

    const auto breaks = static_cast<std::size_t>(text.count(QLatin1Char('\n')));
    if (breaks == 0) return {from.line, from.col + static_cast<int>(text.size())};
    // In the "hello" example the text has 3 units with its break at 1, so the end is one line down
    // at column 3 - 1 - 1 = 1, after the "Y".
    return {from.line + breaks, static_cast<int>(text.size() - text.lastIndexOf('\n') - 1)};
}

// A person's edit: `text` in place of the selection (or at the caret).
void MemoPane::Edit(const QString& typed, Record record) {
    if (readOnly_) return;
    // Done before the edit is recorded, because Apply compares the recorded text with the stored
    // lines, whose only break is "\n".
    const QString text = Normalized(typed);
    const auto [from, to] = Selection();
    // Has to be read before Replace, as undo needs the text that is about to go.
    const QString removed = TextBetween(from, to);
    if (text.isEmpty() && removed.isEmpty()) return;
    const Pos end = Replace(from, to, text);
    // Characters typed one after another become one undo step: "a", "b", "c" leave a single record
    // with "abc". Typing over a selection starts a new record, and so does the next character
    // after it, since that record removed something.
    const bool merge = record == Record::Typing && typing_ && removed.isEmpty() && !undo_.empty() &&
                       undo_.back().removed.isEmpty();
    if (merge) {
        undo_.back().inserted += text;
    } else if (record != Record::None) {
        undo_.push_back({from, removed, text});
        // The oldest step goes, so the newest thousand remain.
        if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin());
    }
    // A new edit makes the undone ones impossible to repeat, as their positions belong to another
    // text.
    if (record != Record::None) redo_.clear();
    MoveCaret(end, false);
    // Has to follow MoveCaret, which clears the flag.
    typing_ = record == Record::Typing;
}

// Deletes from the caret to `to`, or the selection when there is one.
void MemoPane::EraseTo(Pos to) {
    if (!HasSelection()) {
        if (to == caret_) return;
        // Turns the stretch into a selection and lets Edit remove it, so deletions are recorded
        // for undo like other edits.
        anchor_ = to;
    }
    Edit(QString(), Record::Other);
}

// Undoes (or redoes) one edit, where the text still reads as the edit left
// it; the program's appends never change text before the end, so it does
// unless something is badly wrong, and then the history is dropped.
void MemoPane::Apply(const Change& change, bool undo) {
    // The record serves both ways: now is what must stand in the text at this moment, then what
    // will take its place.
    const QString& now = undo ? change.inserted : change.removed;
    const QString& then = undo ? change.removed : change.inserted;
    const Pos from = change.at;
    Pos to = from;
    // Finds the end of the expected text as Replace does: without a break, on the same line;
    // otherwise, the length of its last piece gives the column.
    const auto breaks = static_cast<std::size_t>(now.count(QLatin1Char('\n')));
    if (breaks == 0) {
        to.col += static_cast<int>(now.size());
    } else {
        to = {from.line + breaks, static_cast<int>(now.size() - now.lastIndexOf('\n') - 1)};
    }
    // The positions are tested before the text is read, so TextBetween is not called with places
    // that do not exist.
    if (to.line >= store_.Count() || Clamped(from) != from || Clamped(to) != to ||
        TextBetween(from, to) != now) {
        undo_.clear();
        redo_.clear();
        return;
    }
    // Calls Replace and not Edit, which would record a new step and clear the redo list.
    MoveCaret(Replace(from, to, then), false);
    if (undo) {
        redo_.push_back(change);
    } else {
        undo_.push_back(change);
    }
}

void MemoPane::Undo() {
    if (readOnly_ || undo_.empty()) return;
    // Taken off the list before Apply, which may clear both lists or push onto the other one while
    // it still uses the record.
    const Change change = std::move(undo_.back());
    undo_.pop_back();
    Apply(change, true);
}

void MemoPane::Redo() {
    if (readOnly_ || redo_.empty()) return;
    const Change change = std::move(redo_.back());
    redo_.pop_back();
    Apply(change, false);
}

void MemoPane::Cut() {
    if (readOnly_ || !HasSelection()) return;
    Copy();
    Edit(QString(), Record::Other);
}

void MemoPane::Paste() {
    if (readOnly_) return;
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty()) Edit(text, Record::Other);
}

// ---- Keys ----------------------------------------------------------------------

bool MemoPane::MoveKey(QKeyEvent* e) {
    enum Move { Char, Word, Row, Page, RowEdge, LineEdge, Document };
    struct Binding {
        QKeySequence::StandardKey key;
        Move move;
        int direction;
        bool select;
    };
    static const Binding bindings[] = {
        {QKeySequence::MoveToNextChar, Char, 1, false},
        {QKeySequence::MoveToPreviousChar, Char, -1, false},
        {QKeySequence::SelectNextChar, Char, 1, true},
        {QKeySequence::SelectPreviousChar, Char, -1, true},
        {QKeySequence::MoveToNextWord, Word, 1, false},
        {QKeySequence::MoveToPreviousWord, Word, -1, false},
        {QKeySequence::SelectNextWord, Word, 1, true},
        {QKeySequence::SelectPreviousWord, Word, -1, true},
        {QKeySequence::MoveToNextLine, Row, 1, false},
        {QKeySequence::MoveToPreviousLine, Row, -1, false},
        {QKeySequence::SelectNextLine, Row, 1, true},
        {QKeySequence::SelectPreviousLine, Row, -1, true},
        {QKeySequence::MoveToNextPage, Page, 1, false},
        {QKeySequence::MoveToPreviousPage, Page, -1, false},
        {QKeySequence::SelectNextPage, Page, 1, true},
        {QKeySequence::SelectPreviousPage, Page, -1, true},
        {QKeySequence::MoveToStartOfLine, RowEdge, -1, false},
        {QKeySequence::MoveToEndOfLine, RowEdge, 1, false},
        {QKeySequence::SelectStartOfLine, RowEdge, -1, true},
        {QKeySequence::SelectEndOfLine, RowEdge, 1, true},
        {QKeySequence::MoveToStartOfBlock, LineEdge, -1, false},
        {QKeySequence::MoveToEndOfBlock, LineEdge, 1, false},
        {QKeySequence::SelectStartOfBlock, LineEdge, -1, true},
        {QKeySequence::SelectEndOfBlock, LineEdge, 1, true},
        {QKeySequence::MoveToStartOfDocument, Document, -1, false},
        {QKeySequence::MoveToEndOfDocument, Document, 1, false},
        {QKeySequence::SelectStartOfDocument, Document, -1, true},
        {QKeySequence::SelectEndOfDocument, Document, 1, true},
    };
    const auto binding = std::find_if(std::begin(bindings), std::end(bindings),
                                      [e](const Binding& b) { return e->matches(b.key); });
    if (binding == std::end(bindings)) return false;

    const int direction = binding->direction;
    const bool select = binding->select;
    switch (binding->move) {
        case Char:
            if (HasSelection() && !select) {
                // An arrow without Shift leaves the selection at its edge.
                const auto [from, to] = Selection();
                MoveCaret(direction > 0 ? to : from, false);
            } else {
                MoveCaret(Stepped(caret_, direction, false), select);
            }
            break;
        case Word:
            MoveCaret(Stepped(caret_, direction, true), select);
            break;
        case Row:
        case Page: {
            // The x from which a run of vertical moves began is kept, so passing through a short
            // line does not pull the caret left for good. A negative value means no run is under
            // way.
            const qreal x = preferredX_ >= 0 ? preferredX_ : XOf(caret_);
            preferredX_ = x;
            const std::int64_t rows = binding->move == Row ? 1 : FullRows();
            const Spot from = SpotOf(caret_);
            const Spot to = Moved(from, direction * rows);
            // The view moves a page as well, so the caret keeps its height in the pane;
            // EnsureVisible alone would scroll just enough to show it.
            if (binding->move == Page) {
                QScrollBar* bar = verticalScrollBar();
                bar->setValue(bar->value() + direction * FullRows());
            }
            Pos target = PosAt(to, x);
            // No row further: the start or the end of the text.
            if (to.line == from.line && to.sub == from.sub)
                target = direction > 0 ? EndPos() : Pos{};
            // Passing true for keepX preserves the x for the next step up or down.
            MoveCaret(target, select, true);
            break;
        }
        case RowEdge:
            MoveCaret(RowEnd(caret_, direction > 0), select);
            break;
        // Goes by the stored line, whereas RowEdge goes by the wrapped row on the screen.
        case LineEdge:
            MoveCaret(
                {caret_.line, direction > 0 ? static_cast<int>(LineText(caret_.line).size()) : 0},
                select);
            break;
        case Document:
            MoveCaret(direction > 0 ? EndPos() : Pos{}, select);
            break;
    }
    if (select) OfferSelection();
    return true;
}

// Returns whether the key was used. The caller has already made sure that the pane may be edited.
bool MemoPane::EditKey(QKeyEvent* e) {
    if (e->matches(QKeySequence::Cut)) {
        Cut();
    } else if (e->matches(QKeySequence::Paste)) {
        Paste();
    } else if (e->matches(QKeySequence::Undo)) {
        Undo();
    } else if (e->matches(QKeySequence::Redo)) {
        Redo();
    } else if (e->matches(QKeySequence::Delete)) {
        EraseTo(Stepped(caret_, 1, false));
    } else if (e->matches(QKeySequence::Backspace) ||
               (e->key() == Qt::Key_Backspace && !(e->modifiers() & ~Qt::ShiftModifier))) {
        // Backspace with Shift held comes here as well; with other modifiers it goes on to the
        // bindings below.
        EraseTo(Stepped(caret_, -1, false));
    } else if (e->matches(QKeySequence::DeleteEndOfWord)) {
        EraseTo(Stepped(caret_, 1, true));
    } else if (e->matches(QKeySequence::DeleteStartOfWord)) {
        EraseTo(Stepped(caret_, -1, true));
    } else if (e->matches(QKeySequence::InsertParagraphSeparator) ||
               e->matches(QKeySequence::InsertLineSeparator)) {
        // Recorded as Other, so a line break ends the run of typing and is undone by itself.
        Edit(QStringLiteral("\n"), Record::Other);
    } else {
        const QString text = e->text();
        // Leaves Ctrl combinations and control characters to others. Tab yields a control
        // character, so it is not inserted here and goes on to the scroll area.
        const bool printable = !text.isEmpty() && !(e->modifiers() & Qt::ControlModifier) &&
                               std::none_of(text.begin(), text.end(), [](QChar c) {
                                   return c.category() == QChar::Other_Control;
                               });
        if (!printable) return false;
        Edit(text, Record::Typing);
    }
    return true;
}

bool MemoPane::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        // Keys the pane acts on are its own, not a shortcut's of the window.
        auto* key = static_cast<QKeyEvent*>(e);
        const bool ours =
            key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
            key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
            key->matches(QKeySequence::Delete) || key->matches(QKeySequence::Backspace);
        if (ours) {
            // Accepting this event makes the toolkit deliver the key as an ordinary press, which
            // keyPressEvent then handles.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void MemoPane::keyPressEvent(QKeyEvent* e) {
    if (e->matches(QKeySequence::SelectAll)) {
        SelectAll();
        OfferSelection();
    } else if (e->matches(QKeySequence::Copy)) {
        Copy();
    } else if (!MoveKey(e) && (readOnly_ || !EditKey(e))) {
        // In a read-only pane EditKey is not tried at all, so editing keys arrive here and the
        // base class decides about them.
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    e->accept();
}

// ---- Mouse, focus, menu, input methods -----------------------------------------

void MemoPane::mousePressEvent(QMouseEvent* e) {
    const Pos at = HitTest(e->position().toPoint());
    if (e->button() == Qt::LeftButton) {
        // With Shift the anchor stays, so the click extends the selection to this point.
        MoveCaret(at, (e->modifiers() & Qt::ShiftModifier) != 0);
        selecting_ = true;
    } else if (e->button() == Qt::MiddleButton && !readOnly_ &&
               QGuiApplication::clipboard()->supportsSelection()) {
        const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
        // The caret is placed without selecting, so the text goes in at the click and does not
        // replace an earlier selection.
        MoveCaret(at, false);
        if (!text.isEmpty()) Edit(text, Record::Other);
    }
    e->accept();
}

void MemoPane::mouseMoveEvent(QMouseEvent* e) {
    if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
    const Pos at = HitTest(e->position().toPoint());
    // Movement within one character changes nothing and is spared a repaint.
    if (at != caret_) MoveCaret(at, true);
}

void MemoPane::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        OfferSelection();
    }
}

void MemoPane::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    SelectWordAt(HitTest(e->position().toPoint()));
    // Moves before the button is released must not be taken as a drag, which would pull the end of
    // the word's selection to the mouse.
    selecting_ = false;
    OfferSelection();
}

void MemoPane::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    RestartBlink();
    viewport()->update();
}

void MemoPane::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    // The caret itself goes with the repaint, since paintEvent draws it only while the pane has
    // the focus.
    blink_.stop();
    viewport()->update();
}

void MemoPane::timerEvent(QTimerEvent* e) {
    if (e->timerId() != blink_.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    caretShown_ = !caretShown_;
    const Spot spot = SpotOf(caret_);
    const auto row = static_cast<std::int64_t>(rows_.RowOf(spot.line) + spot.sub) -
                     static_cast<std::int64_t>(FirstRow());
    // Out of view there is nothing to repaint. A row equal to FullRows is let through because it
    // may be partly visible at the bottom.
    if (row < 0 || row > FullRows()) return;
    const int x = kMargin - XOffset() + static_cast<int>(XOf(caret_));
    // A strip 5 pixels wide about the caret, from x - 2 to x + 2, so a blink does not repaint the
    // text in view.
    viewport()->update(x - 2, kMargin + static_cast<int>(row) * lineHeight_, 5, lineHeight_);
}

void MemoPane::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    const bool selection = HasSelection();
    auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled) {
        QAction* action = menu.addAction(text);
        action->setShortcut(key);
        action->setEnabled(enabled);
        return action;
    };
    QAction* undo = add(QStringLiteral("&Undo"), QKeySequence::Undo, !readOnly_ && !undo_.empty());
    QAction* redo = add(QStringLiteral("&Redo"), QKeySequence::Redo, !readOnly_ && !redo_.empty());
    menu.addSeparator();
    QAction* cut = add(QStringLiteral("Cu&t"), QKeySequence::Cut, !readOnly_ && selection);
    QAction* copy = add(QStringLiteral("&Copy"), QKeySequence::Copy, selection);
    QAction* paste = add(QStringLiteral("&Paste"), QKeySequence::Paste,
                         !readOnly_ && !QGuiApplication::clipboard()->text().isEmpty());
    QAction* erase = add(QStringLiteral("Delete"), QKeySequence::Delete, !readOnly_ && selection);
    menu.addSeparator();
    QAction* all = add(QStringLiteral("Select All"), QKeySequence::SelectAll, true);
    // Waits until the menu closes; the result is null when it was dismissed, and then none of the
    // comparisons holds.
    const QAction* chosen = menu.exec(e->globalPos());
    if (chosen == undo) Undo();
    if (chosen == redo) Redo();
    if (chosen == cut) Cut();
    if (chosen == copy) Copy();
    if (chosen == paste) Paste();
    // Given the caret itself, EraseTo removes the selection and does nothing if there is none.
    if (chosen == erase) EraseTo(caret_);
    if (chosen == all) {
        SelectAll();
        OfferSelection();
    }
}

void MemoPane::inputMethodEvent(QInputMethodEvent* e) {
    if (readOnly_) {
        e->ignore();
        return;
    }
    // Text from an input method joins the current run of typing, so it is undone together with the
    // keys around it.
    if (!e->commitString().isEmpty()) Edit(e->commitString(), Record::Typing);
    e->accept();
}

QVariant MemoPane::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return !readOnly_;
        case Qt::ImFont:
            return font();
        case Qt::ImCursorPosition:
            return caret_.col;
        case Qt::ImAnchorPosition:
            // The input method is shown the caret's line alone, and an anchor on another line has
            // no column there. Such a selection is reported as none, in agreement with
            // ImCurrentSelection.
            return anchor_.line == caret_.line ? anchor_.col : caret_.col;
        case Qt::ImSurroundingText:
            return LineText(caret_.line);
        case Qt::ImCurrentSelection:
            return anchor_.line == caret_.line ? SelectedText() : QString();
        case Qt::ImCursorRectangle: {
            const Spot spot = SpotOf(caret_);
            // Signed, as a caret scrolled out above the view has a negative row.
            const auto row = static_cast<std::int64_t>(rows_.RowOf(spot.line) + spot.sub) -
                             static_cast<std::int64_t>(FirstRow());
            const QRect inViewport(kMargin - XOffset() + static_cast<int>(XOf(caret_)),
                                   kMargin + static_cast<int>(row) * lineHeight_, 1, lineHeight_);
            // The rectangle was worked out inside the viewport, but the query expects the
            // coordinates of the whole pane.
            return inViewport.translated(viewport()->pos());
        }
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// ---- Geometry and painting -----------------------------------------------------

void MemoPane::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    QScrollBar* bar = verticalScrollBar();
    // Read before the range is set again, so a pane that showed the end still shows it at its new
    // size.
    const bool following = bar->value() >= bar->maximum();
    const int width = std::max(1, viewport()->width() - 2 * kMargin);
    // Only a new width changes how wrapped lines break; for a change of height it is enough to set
    // the ranges.
    if (wrap_ && width != wrapWidth_) {
        wrapWidth_ = width;
        Relayout();
    } else {
        wrapWidth_ = width;
        UpdateScrollBars();
    }
    if (following) bar->setValue(bar->maximum());
}

void MemoPane::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    if (!scrollBarsStale_) return;
    scrollBarsStale_ = false;
    QScrollBar* bar = verticalScrollBar();
    // The bar still has the range from before the hidden appends, so a pane that was at the end
    // then is recognised as following and is taken to the new end.
    const bool following = bar->value() >= bar->maximum();
    UpdateScrollBars();
    if (following) bar->setValue(bar->maximum());
}

void MemoPane::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        // These texts are kept by their characters alone and were shaped in the old font. Metrics
        // must come before Relayout, which measures with the new widths.
        shaped_.clear();
        Metrics();
        Relayout();
    }
}

void MemoPane::paintEvent(QPaintEvent* e) {
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& colours = palette();
    const QPen textPen(colours.color(QPalette::Text));
    painter.setPen(textPen);

    const QRect clip = e->rect();
    const int x = kMargin - XOffset();
    // Only rows that meet the area to repaint are drawn: with rows of 16 pixels, an area from y =
    // 40 to 70 gives rows 2 to 4, and y runs from 36 to 84.
    const int top = std::max(0, (clip.top() - kMargin) / lineHeight_);
    const int bottom = std::max(0, (clip.bottom() - kMargin) / lineHeight_);
    const auto [selectedFrom, selectedTo] = Selection();
    const bool selection = HasSelection();
    const bool caret = hasFocus() && caretShown_ && !readOnly_;
    // When no line takes more than one row, the look-up of each line's rows is skipped.
    const bool anyTall = rows_.TallLines() > 0;

    int y = kMargin + top * lineHeight_;
    const int end = kMargin + (bottom + 1) * lineHeight_;
    // The first line may begin above the area, with sub counting its rows already passed; later
    // lines start at row 0.
    auto [line, sub] = rows_.LineAt(FirstRow() + static_cast<std::uint64_t>(top));
    for (; y < end && line < store_.Count(); ++line, sub = 0) {
        const std::uint32_t rows = anyTall ? rows_.RowsOf(line) : 1;
        const bool selected = selection && selectedFrom.line <= line && line <= selectedTo.line;
        const bool caretHere = caret && caret_.line == line;
        if (rows == 1 && !selected && !caretHere) {
            // Most lines: one row of a text seen before ("1", "2"), shaped once.
            painter.drawStaticText(QPointF(x, y), StaticText(line));
            y += lineHeight_;
            continue;
        }
        const QTextLayout& layout = LayoutOf(line);
        // The whole layout is drawn, so its origin is moved up by the rows out of view: at sub = 2
        // it lies two rows above y, and the clip hides them.
        const QPointF origin(x, y - static_cast<int>(sub) * lineHeight_);
        QList<QTextLayout::FormatRange> ranges;
        if (selected) {
            // A line in the middle of the selection is covered from 0 to its length; the first and
            // the last line stop at the selection's own columns.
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
            layout.drawCursor(&painter, origin, caret_.col, 1);
        }
        // Counts just the rows from sub on: a line of 5 rows entered at its third takes up 3 more.
        y += static_cast<int>(rows - sub) * lineHeight_;
    }
}

}  // namespace vcl
