// The text pane for assistive technology: offsets of its places, its text
// interface, and the events a listener is told of.
#include "text_pane_accessible.h"

#include <QAccessible>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <climits>

#include "text_pane.h"

namespace textpane {

namespace {

// Answers what assistive technology asks about the pane and tells it what changes there. Qt gets a
// TextPaneAccessible from the factory, and its methods pass each question on to the pane, where
// PosOf turns an offset in code points into a line and UTF-16 column and OffsetOf turns it back.
// In the other direction the pane raises Qt's text events, with toldCaret_ and toldAnchor_ holding
// the places last told, so that a move is not told twice. The factory has to be installed before
// Qt first asks for a pane's interface. The pane counts in 64 bits and Qt in int, so ToInt clamps
// to 0 and INT_MAX.
int ToInt(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT_MAX));
}

// Qt offers objects of any kind here, so the object's real type decides and the class name is not
// needed; a class derived from TextPane is served too. Returning nullptr leaves the object to Qt's
// other factories.
QAccessibleInterface* TextPaneAccessibleFactory(const QString& /*className*/, QObject* object) {
    if (auto* pane = dynamic_cast<TextPane*>(object)) return new TextPaneAccessible(pane);
    return nullptr;
}

}  // namespace

// ---- Offsets of the pane's places ----------------------------------------------

void TextPane::InstallAccessibility() {
    // A function's static is set up once, so the factory is installed a single time however often
    // this is called. installFactory returns nothing, and the comma expression supplies the value
    // to initialise with.
    [[maybe_unused]] static const bool installed =
        (QAccessible::installFactory(TextPaneAccessibleFactory), true);
}

// A column counts UTF-16 units and an offset counts code points, so the column cannot simply be
// added. In a line that starts at offset 10 and opens with an emoji (two units), column 3 is two
// characters in and gives 12.
std::int64_t TextPane::OffsetOf(Pos pos) const {
    const std::uint64_t start = offsets_.LineStart(pos.line);
    const QString line = editing_.LineText(pos.line);
    return static_cast<std::int64_t>(start + CharOffsets::CharsBefore(line, pos.col));
}

TextPane::Pos TextPane::PosOf(std::int64_t offset) const {
    // A negative offset counts as 0; without the max the cast to unsigned would turn it into a
    // huge one.
    const auto [line, chars] =
        offsets_.Find(static_cast<std::uint64_t>(std::max<std::int64_t>(0, offset)));
    return {line, CharOffsets::ColumnOf(editing_.LineText(line), chars)};
}

std::int64_t TextPane::CharacterCount() const {
    return static_cast<std::int64_t>(offsets_.Count());
}

std::int64_t TextPane::CaretOffset() const {
    return OffsetOf(editing_.Caret());
}

std::int64_t TextPane::AnchorOffset() const {
    return OffsetOf(editing_.Anchor());
}

QString TextPane::TextRange(std::int64_t from, std::int64_t to) const {
    const std::int64_t count = CharacterCount();
    from = std::clamp<std::int64_t>(from, 0, count);
    to = std::clamp<std::int64_t>(to, 0, count);
    // Both ends are clamped by now, so a range wholly past the end is empty here. A reversed
    // range, such as 8 to 3, gives no text either; the ends are not swapped.
    if (from >= to) return {};
    return editing_.TextBetween(PosOf(from), PosOf(to));
}

std::pair<std::int64_t, std::int64_t> TextPane::LineRange(std::int64_t offset) const {
    const Pos pos = PosOf(offset);
    // The end leaves the line break out: "abc" starting at offset 10 gives 10 and 13, and the
    // break, if there is one, is the character at 13. An empty line gives the same offset twice.
    const std::int64_t start = OffsetOf({pos.line, 0});
    return {start, start + static_cast<std::int64_t>(
                               CharOffsets::CharsOf(editing_.Store().Line(pos.line)))};
}

std::pair<std::int64_t, std::int64_t> TextPane::RowRange(std::int64_t offset) const {
    const Pos pos = PosOf(offset);
    const std::int64_t start = OffsetOf({pos.line, 0});
    const QString text = editing_.LineText(pos.line);
    // Row limits come as UTF-16 columns of the line; this turns one into an offset in the whole
    // text.
    auto at = [&](int col) {
        return start + static_cast<std::int64_t>(CharOffsets::CharsBefore(text, col));
    };
    // A line on a single row is its own row, so no layout is needed for it.
    if (rows_.RowsOf(pos.line) == 1) return {start, at(static_cast<int>(text.size()))};
    // The row the caret shows the place on: a place where one row ends and
    // the next begins is the next row's.
    const auto held = LayoutOf(pos.line);  // a QTextLine points into its layout
    const QTextLine row = held->layout.lineAt(static_cast<int>(ScreenRowOf(pos).rowInLine));
    // For a line that starts at offset 100 and wraps after 40 plain characters, a place on its
    // second row gives a range that starts at 140.
    return {at(row.textStart()), at(row.textStart() + row.textLength())};
}

void TextPane::Select(std::int64_t anchor, std::int64_t caret) {
    // The order matters: the first call puts anchor and caret both on the anchor's place, the
    // second moves the caret alone and leaves the anchor behind. An anchor of 9 with a caret of 4
    // selects backwards; equal offsets leave nothing selected.
    editing_.SetCaret(PosOf(anchor), false);
    editing_.SetCaret(PosOf(caret), true);
}

void TextPane::ScrollToRange(std::int64_t from, std::int64_t to) {
    // The end is brought into view first and the start last, so when the range is too large to
    // show whole, the start is what stays in view.
    EnsureVisible(PosOf(to));
    EnsureVisible(PosOf(from));
    viewport()->update();
}

QRect TextPane::CharacterRect(std::int64_t offset) const {
    const Pos pos = PosOf(offset);
    const ScreenRow at = ScreenRowOf(pos);
    // Rows are counted from the first one in view. The subtraction is signed because the character
    // may stand above the view: row 5 with first row 8 gives -3, and so a box above the viewport's
    // top.
    const auto row = static_cast<std::int64_t>(rows_.RowOf(at.line) + at.rowInLine) -
                     static_cast<std::int64_t>(FirstRow());
    const auto held = LayoutOf(pos.line);
    const QTextLayout& layout = held->layout;
    const qreal x = XOf(pos);
    const int length = static_cast<int>(layout.text().size());
    // The next cursor position, not col + 1, since one visible character may take several UTF-16
    // units. At the end of the line there is no next place, and the box gets half the widest
    // character's width instead.
    const int next = pos.col < length ? layout.nextCursorPosition(pos.col) : pos.col;
    const qreal width = next > pos.col ? XOf({pos.line, next}) - x : maxCharWidth_ / 2.0;
    // The width is at least 1, so a character that takes no room still has a box that is not
    // empty.
    return QRect(kMargin - XOffset() + static_cast<int>(x),
                 kMargin + static_cast<int>(row) * lineHeight_,
                 std::max(1, static_cast<int>(std::abs(width))), lineHeight_);
}

std::int64_t TextPane::OffsetAt(QPoint point) const {
    return OffsetOf(HitTest(point));
}

// ---- What a listener is told ---------------------------------------------------

// One insertion for the append; a caret that rested at the end moved on
// with it, which the insertion's caret position says.
void TextPane::AccessibleAppended(std::int64_t from) {
    // The append has already happened, so everything from `from` to the present end is the new
    // text.
    const std::int64_t count = CharacterCount();
    QAccessibleTextInsertEvent event(this, ToInt(from), TextRange(from, count));
    // Qt's insert event would by itself put the cursor behind the inserted text, which is wrong
    // for a caret resting further up.
    event.setCursorPosition(ToInt(CaretOffset()));
    QAccessible::updateAccessibility(&event);
    // The event has told the caret's place, so it is noted as told; otherwise the next
    // AccessibleCaretMoved would report the same move again.
    toldCaret_ = editing_.Caret();
    toldAnchor_ = editing_.Anchor();
}

void TextPane::AccessibleReplaced(const TextChange& change) {
    // The text before the change is the same before and after it, so this offset holds for the old
    // and the new text alike.
    const int at = ToInt(OffsetOf(change.at));
    const QString removed = change.removed.toString();
    const QString inserted = change.inserted.toString();
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(this, at, inserted);
        QAccessible::updateAccessibility(&event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, at, removed);
        QAccessible::updateAccessibility(&event);
    } else {
        // Text typed or pasted over a selection is told as one update, not as a removal and an
        // insertion.
        QAccessibleTextUpdateEvent event(this, at, removed, inserted);
        QAccessible::updateAccessibility(&event);
    }
}

// The editing says so whenever the caret or the anchor is placed, also where
// they already were: a listener hears only of real moves.
void TextPane::AccessibleCaretMoved() {
    const Pos caret = editing_.Caret(), anchor = editing_.Anchor();
    // Whether something was selected is judged by the places last told, since the editing holds
    // only the new ones.
    const bool hadSelection = toldAnchor_ != toldCaret_;
    // A selection event is due only if something was or is selected. A plain caret step from 5 to
    // 6 sends just the cursor event. With anchor 2 and caret 5, dropping the selection at 5 leaves
    // the caret where it was, yet the anchor moved, so the selection has changed.
    const bool selectionChanged =
        (hadSelection || editing_.HasSelection()) && (caret != toldCaret_ || anchor != toldAnchor_);
    const bool moved = caret != toldCaret_;
    // Noted before any event goes out, so that a listener that calls back into the pane and moves
    // the caret is compared with the present place.
    toldCaret_ = caret;
    toldAnchor_ = anchor;
    if (!moved && !selectionChanged) return;
    QAccessibleTextCursorEvent cursor(this, ToInt(CaretOffset()));
    QAccessible::updateAccessibility(&cursor);
    if (!selectionChanged) return;
    const auto [from, to] = editing_.Selection();
    if (from == to) {
        // Nothing selected any more: an empty selection at the caret.
        QAccessibleTextSelectionEvent cleared(this, cursor.cursorPosition(),
                                              cursor.cursorPosition());
        QAccessible::updateAccessibility(&cleared);
        return;
    }
    QAccessibleTextSelectionEvent selected(this, ToInt(OffsetOf(from)), ToInt(OffsetOf(to)));
    QAccessible::updateAccessibility(&selected);
}

// ---- The text interface ----------------------------------------------------------

TextPaneAccessible::TextPaneAccessible(TextPane* pane)
    : QAccessibleWidget(pane, QAccessible::EditableText) {}

// The cast needs no check, because the constructor accepts nothing but a TextPane as the widget.
TextPane* TextPaneAccessible::Pane() const {
    return static_cast<TextPane*>(widget());
}

// Qt reaches the text methods only through this call. The cast to the text interface must come
// before the pointer becomes void*: with two base classes, that part of the object need not start
// at the address of `this`.
void* TextPaneAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TextPaneAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.multiLine = true;
    state.selectableText = true;
    state.editable = !Pane()->ReadOnly();
    state.readOnly = Pane()->ReadOnly();
    return state;
}

// Declaring text(int, int) in this class hides the base's overload of the same name, so this one
// is declared beside it and passes on.
QString TextPaneAccessible::text(QAccessible::Text t) const {
    return QAccessibleWidget::text(t);
}

void TextPaneAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = -1;
    // Both results are already -1 here, which is what a caller gets for no selection or for an
    // index other than 0.
    if (selectionIndex != 0 || selectionCount() == 0) return;
    const std::int64_t anchor = Pane()->AnchorOffset();
    const std::int64_t caret = Pane()->CaretOffset();
    *startOffset = ToInt(std::min(anchor, caret));
    *endOffset = ToInt(std::max(anchor, caret));
}

int TextPaneAccessible::selectionCount() const {
    return Pane()->AnchorOffset() != Pane()->CaretOffset() ? 1 : 0;
}

void TextPaneAccessible::addSelection(int startOffset, int endOffset) {
    // One selection at most: a new one takes the place of the old.
    setSelection(0, startOffset, endOffset);
}

// The selection collapses onto the caret, which stays where it is.
void TextPaneAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex != 0) return;
    const std::int64_t caret = Pane()->CaretOffset();
    Pane()->Select(caret, caret);
}

// The start becomes the anchor and the end the caret, so a further extension moves the end. A
// start greater than the end makes a backward selection, which selection() still reports in rising
// order.
void TextPaneAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex != 0) return;
    Pane()->Select(startOffset, endOffset);
}

int TextPaneAccessible::cursorPosition() const {
    return ToInt(Pane()->CaretOffset());
}

void TextPaneAccessible::setCursorPosition(int position) {
    Pane()->Select(position, position);
}

QString TextPaneAccessible::text(int startOffset, int endOffset) const {
    return Pane()->TextRange(startOffset, endOffset);
}

int TextPaneAccessible::characterCount() const {
    return ToInt(Pane()->CharacterCount());
}

// Characters, words and line breaks inside a line; a line is a row on the
// screen, as the toolkit's own text widgets give it, so that a reader moving
// up and down hears each row once: a line that wraps is as many lines as it
// takes rows, the last with the break that ends it. Sentences and
// paragraphs are the lines as the pane holds them, a log having neither.
std::pair<int, int> TextPaneAccessible::UnitAt(int offset,
                                               QAccessible::TextBoundaryType type) const {
    const int count = characterCount();
    // Clamping lets an offset out of range count as the nearest end. At the very end a character
    // is the empty range from count to count.
    offset = std::clamp(offset, 0, count);
    if (type == QAccessible::NoBoundary) return {0, count};
    if (type == QAccessible::CharBoundary) return {offset, std::min(offset + 1, count)};
    const auto [lineStart, lineEnd] = Pane()->LineRange(offset);
    const int start = ToInt(lineStart);
    const int end = ToInt(lineEnd);
    // The last line may have no break after it, and then the minimum keeps the end inside the
    // text. In "ab", break, "cd" the count is 5: the first line gives 0 to 3, the second 3 to 5.
    const int withBreak = std::min(end + 1, count);
    if (type == QAccessible::LineBoundary) {
        const auto [rowStart, rowEnd] = Pane()->RowRange(offset);
        // A row that ends before its line does was wrapped and has no break. For a line of 100
        // characters from offset 0, followed by a break, a first row of 40 gives 0 to 40 and a
        // last row from 80 gives 80 to 101.
        return {ToInt(rowStart), rowEnd < lineEnd ? ToInt(rowEnd) : withBreak};
    }
    if (type != QAccessible::WordBoundary) return {start, withBreak};
    if (offset >= end) return {end, withBreak};  // the line break

    const QString line = Pane()->TextRange(start, end);
    // The boundary finder works in UTF-16 positions, so the offset becomes a column here and the
    // results are turned back into characters at the end.
    const int col = CharOffsets::ColumnOf(line, static_cast<std::uint64_t>(offset - start));
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, line);
    words.setPosition(col);
    // A place that is itself a boundary starts its unit; stepping back from it would give the unit
    // before. In "ab cd", column 3 gives "cd", column 1 gives "ab", and column 2 gives the space,
    // a unit of its own.
    int from = words.isAtBoundary() ? col : static_cast<int>(words.toPreviousBoundary());
    // Searching backwards moved the finder, so it is set again before the search forwards.
    words.setPosition(col);
    int to = static_cast<int>(words.toNextBoundary());
    // The finder answers -1 when it has no boundary that way; the line's own start and end then
    // stand in.
    if (from < 0) from = 0;
    if (to < 0) to = static_cast<int>(line.size());
    return {start + static_cast<int>(CharOffsets::CharsBefore(line, from)),
            start + static_cast<int>(CharOffsets::CharsBefore(line, to))};
}

QString TextPaneAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                         int* startOffset, int* endOffset) const {
    const auto [start, end] = UnitAt(offset, boundaryType);
    *startOffset = start;
    *endOffset = end;
    return text(start, end);
}

QString TextPaneAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                             int* startOffset, int* endOffset) const {
    // The unit before is the one holding the character just ahead of this unit's start. For lines
    // in "ab", break, "cd", offset 4 lies in a unit that starts at 3, so offset 2 is looked up and
    // gives 0 to 3. A start of 0 has nothing before it.
    const int at = UnitAt(offset, boundaryType).first;
    if (at <= 0 || boundaryType == QAccessible::NoBoundary) {
        *startOffset = *endOffset = -1;
        return {};
    }
    return textAtOffset(at - 1, boundaryType, startOffset, endOffset);
}

QString TextPaneAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int* startOffset, int* endOffset) const {
    // A unit's end is exclusive, so it is also the first offset of the next unit, unless the text
    // ends there.
    const int at = UnitAt(offset, boundaryType).second;
    if (at >= characterCount() || boundaryType == QAccessible::NoBoundary) {
        *startOffset = *endOffset = -1;
        return {};
    }
    return textAtOffset(at, boundaryType, startOffset, endOffset);
}

QRect TextPaneAccessible::characterRect(int offset) const {
    const QWidget* viewport = Pane()->viewport();
    const QRect inViewport = Pane()->CharacterRect(offset);
    // Qt wants screen coordinates. Only the corner needs mapping; the size is the same in both.
    return QRect(viewport->mapToGlobal(inViewport.topLeft()), inViewport.size());
}

int TextPaneAccessible::offsetAtPoint(const QPoint& point) const {
    const QWidget* viewport = Pane()->viewport();
    const QPoint inViewport = viewport->mapFromGlobal(point);
    // A point outside the viewport, on a scroll bar for example, is over no text and gives -1.
    if (!viewport->rect().contains(inViewport)) return -1;
    return ToInt(Pane()->OffsetAt(inViewport));
}

void TextPaneAccessible::scrollToSubstring(int startIndex, int endIndex) {
    Pane()->ScrollToRange(startIndex, endIndex);
}

QString TextPaneAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    // One run of plain text: no attributes of its own.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}

}  // namespace textpane
