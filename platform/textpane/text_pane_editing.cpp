// The text pane's editing: the caret and the selection, a person's edits
// with undo and redo, and the keys, mouse, context menu and input methods
// that drive them. The view they change is in text_pane.cpp.
#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>
#include <algorithm>
#include <utility>

#include "text_pane.h"

namespace textpane {

namespace {

// The person's own edits that undo reaches back to.
constexpr std::size_t kUndoLimit = 1000;

// Line breaks in what is pasted or typed, as "\n".
QString Normalized(QString text) {
    // The pair has to go first: "a\r\nb" must become one break, and replacing "\r" on its own
    // beforehand would make two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Replace splits at "\n" only, so Unicode separators left as they are would end up inside a
    // stored line.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

}  // namespace

// ---- Caret and selection -------------------------------------------------------

void TextPane::MoveCaret(Pos to, bool select, bool keepX) {
    // Asked before anything moves, because a plain move clears the selection and the listener's
    // side still needs to know there was one.
    const bool hadSelection = HasSelection();
    // Moves up and down aim at a remembered x; every other move forgets it, with -1 for none.
    if (!keepX) preferredX_ = -1;
    caret_ = to;
    // Without `select` the anchor follows the caret, which is what empties the selection.
    if (!select) anchor_ = to;
    // Any caret move ends the run of typing, so the next typed character starts a new undo step.
    // Edit moves the caret too and sets the flag again afterwards.
    typing_ = false;
    RestartBlink();
    EnsureVisible(caret_);
    viewport()->update();
    if (QAccessible::isActive()) AccessibleCaretMoved(hadSelection || HasSelection());
}

// One character (or word) on from `from`, across line ends.
TextPane::Pos TextPane::Stepped(Pos from, int direction, bool word) const {
    const QTextLayout& layout = LayoutOf(from.line);
    const int length = static_cast<int>(layout.text().size());
    const auto mode = word ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    if (direction > 0) {
        // A line end is a step of its own, for words as well. At the very end of the text `from`
        // comes back unchanged, which EraseTo reads as nothing to delete.
        if (from.col >= length) {
            return from.line + 1 < store_.Count() ? Pos{from.line + 1, 0} : from;
        }
        // The layout never stops inside a surrogate pair or between a letter and its combining
        // marks, which adding 1 to the column could do.
        return {from.line, layout.nextCursorPosition(from.col, mode)};
    }
    if (from.col == 0) {
        return from.line > 0 ? Pos{from.line - 1, static_cast<int>(LineText(from.line - 1).size())}
                             : from;
    }
    return {from.line, layout.previousCursorPosition(from.col, mode)};
}

// The start or the end of the row `pos` is on.
TextPane::Pos TextPane::RowEnd(Pos pos, bool end) const {
    const Spot spot = SpotOf(pos);
    const QTextLayout& layout = LayoutOf(pos.line);
    const QTextLine row = layout.lineAt(static_cast<int>(spot.sub));
    if (!end) return {pos.line, row.textStart()};
    int col = row.textStart() + row.textLength();
    // The place where a wrapped row ends is also where the next row starts, and the caret would
    // show there. One column back keeps it on this row: for a row of columns 0 to 10 that
    // continues, End goes to 9. The line's last row needs no such step.
    if (static_cast<int>(spot.sub) + 1 < layout.lineCount() && col > row.textStart()) --col;
    return {pos.line, col};
}

void TextPane::SelectWordAt(Pos pos) {
    const QString text = LineText(pos.line);
    // An empty line has no character to look at, and the index below would be -1.
    if (text.isEmpty()) {
        MoveCaret(pos, false);
        return;
    }
    // Three kinds: word characters, spaces, and the rest. The selection is the run of one kind, so
    // a double click on "==" in "a == b" takes both signs and no space.
    const auto kind = [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_') ? 0 : c.isSpace() ? 1 : 2;
    };
    // A click behind the last character counts as one on it.
    const int at = std::min(pos.col, static_cast<int>(text.size()) - 1);
    const int which = kind(text.at(at));
    int start = at, end = at + 1;
    while (start > 0 && kind(text.at(start - 1)) == which) --start;
    while (end < text.size() && kind(text.at(end)) == which) ++end;
    // Two moves: the first sets the anchor at the start, the second carries the caret to the end.
    MoveCaret({pos.line, start}, false);
    MoveCaret({pos.line, end}, true);
}

void TextPane::SelectAll() {
    // The anchor is set directly, since the move that follows only places the caret and leaves the
    // anchor alone.
    anchor_ = {0, 0};
    MoveCaret(EndPos(), true);
}

void TextPane::RestartBlink() {
    // The caret shows at once after each move, so it doesn't vanish while someone types or holds
    // an arrow key.
    caretShown_ = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time covers one whole period, shown and hidden, so the timer runs at half: 1000 ms
    // toggles every 500. With zero or less the caret stays shown without a timer.
    if (hasFocus() && !readOnly_ && flash > 0) {
        blink_.start(flash / 2, this);
    } else {
        blink_.stop();
    }
}

// On X11, a selection is offered to middle-click pasting.
void TextPane::OfferSelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // An empty selection is not offered, so a plain click leaves what was offered before.
    if (clipboard->supportsSelection() && HasSelection()) {
        clipboard->setText(SelectedText(), QClipboard::Selection);
    }
}

void TextPane::Copy() const {
    if (HasSelection()) QGuiApplication::clipboard()->setText(SelectedText());
}

// ---- Editing -------------------------------------------------------------------

// Replaces the text from `from` to `to` with `text` (line breaks as "\n");
// where the new text ends.
TextPane::Pos TextPane::Replace(Pos from, Pos to, const QString& text) {
    const bool announce = QAccessible::isActive();
    // The old text has to be read before the store changes. It is fetched only when somebody
    // listens, as a large selection is costly to copy.
    const QString removedText = announce ? TextBetween(from, to) : QString();
    // The part kept of the first line, the new text and the part kept of the last line are joined
    // and split anew. With "hello" and "world", putting "X\nY" from (0, 3) to (1, 2) gives "helX"
    // and "Yrld". The split yields at least one piece, so even deleting everything leaves an empty
    // line.
    const QStringList pieces =
        (LineText(from.line).left(from.col) + text + LineText(to.line).mid(to.col))
            .split(QLatin1Char('\n'));
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<std::size_t>(pieces.size()));
    for (const QString& piece : pieces) bytes.push_back(piece.toUtf8());
    // The views point into the byte arrays, so `bytes` has to be complete before they are made and
    // must outlive the calls that use them.
    std::vector<std::string_view> lines;
    lines.reserve(bytes.size());
    for (const QByteArray& line : bytes) {
        lines.emplace_back(line.constData(), static_cast<std::size_t>(line.size()));
    }
    // Both end lines count: an edit within one line replaces one line.
    const std::size_t removed = to.line - from.line + 1;
    // The store changes first and what is derived from it follows. The row table must have its new
    // number of lines before rows are set for them, and the scroll bars come after the rows they
    // depend on.
    store_.Replace(from.line, removed, lines);
    offsets_.ChangedFrom(from.line);
    rows_.Replaced(from.line, removed, lines.size());
    ForgetLayouts();
    for (std::size_t i = 0; i < lines.size(); ++i) rows_.Set(from.line + i, MeasureRows(lines[i]));
    UpdateScrollBars();
    viewport()->update();
    // Told last, when text, offsets and rows agree again, since a listener may ask for the text at
    // once.
    if (announce) AccessibleReplaced(from, removedText, text);

    const auto breaks = static_cast<std::size_t>(text.count(QLatin1Char('\n')));
    // Where the new text ends: without a break, further along the same line; otherwise in the last
    // piece. "ab\ncde" put in at (2, 4) ends at (3, 3), three characters into the next line.
    if (breaks == 0) return {from.line, from.col + static_cast<int>(text.size())};
    return {from.line + breaks, static_cast<int>(text.size() - text.lastIndexOf('\n') - 1)};
}

// A person's edit: `text` in place of the selection (or at the caret).
void TextPane::Edit(const QString& typed, Record record) {
    if (readOnly_) return;
    const QString text = Normalized(typed);
    const auto [from, to] = Selection();
    // Kept for undo, so it has to be read before Replace takes it away.
    const QString removed = TextBetween(from, to);
    // Nothing added and nothing removed is no edit: the history stays as it is, redo included.
    if (text.isEmpty() && removed.isEmpty()) return;
    const Pos end = Replace(from, to, text);
    // Typed characters join the previous change only if that was typing too, the caret hasn't
    // moved since and neither one removed text. They then adjoin, so "a", "b" and "c" become one
    // change, "abc", and one undo takes back all three.
    const bool merge = record == Record::Typing && typing_ && removed.isEmpty() && !undo_.empty() &&
                       undo_.back().removed.isEmpty();
    if (merge) {
        undo_.back().inserted += text;
    } else if (record != Record::None) {
        undo_.push_back({from, removed, text});
        // Past the limit the oldest change goes, and the latest ones stay within reach.
        if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin());
    }
    // The undone changes hold places in the text as it was before this edit, so they can't be
    // applied after it.
    if (record != Record::None) redo_.clear();
    MoveCaret(end, false);
    // Has to follow MoveCaret, which clears the flag.
    typing_ = record == Record::Typing;
}

// Deletes from the caret to `to`, or the selection when there is one.
void TextPane::EraseTo(Pos to) {
    if (!HasSelection()) {
        // The step that found nowhere to go returned the caret itself, as Backspace does at the
        // start of the text.
        if (to == caret_) return;
        // The stretch to delete becomes the selection, so that Edit removes it, records it and
        // leaves the caret at its start.
        anchor_ = to;
    }
    Edit(QString(), Record::Other);
}

// Undoes (or redoes) one edit, where the text still reads as the edit left
// it; the program's appends never change text before the end, so it does
// unless something is badly wrong, and then the history is dropped.
void TextPane::Apply(const Change& change, bool undo) {
    // `now` is what should stand in the text at this moment and `then` is what takes its place;
    // undo and redo differ in these roles and in the stack the change goes to.
    const QString& now = undo ? change.inserted : change.removed;
    const QString& then = undo ? change.removed : change.inserted;
    const Pos from = change.at;
    Pos to = from;
    const auto breaks = static_cast<std::size_t>(now.count(QLatin1Char('\n')));
    // The end of `now` is worked out from its breaks: "ab\nc" at (5, 2) ends at (6, 1).
    if (breaks == 0) {
        to.col += static_cast<int>(now.size());
    } else {
        to = {from.line + breaks, static_cast<int>(now.size() - now.lastIndexOf('\n') - 1)};
    }
    // The places are checked before the text between them is read. The comparison comes last, so
    // it runs only on positions that exist.
    if (to.line >= store_.Count() || Clamped(from) != from || Clamped(to) != to ||
        TextBetween(from, to) != now) {
        undo_.clear();
        redo_.clear();
        return;
    }
    // Replace is used rather than Edit, which would record the undoing as a new change and clear
    // the redo stack.
    MoveCaret(Replace(from, to, then), false);
    if (undo) {
        redo_.push_back(change);
    } else {
        undo_.push_back(change);
    }
}

void TextPane::Undo() {
    if (readOnly_ || undo_.empty()) return;
    // Taken off the stack by value, because Apply may clear both stacks while it works with the
    // change.
    const Change change = std::move(undo_.back());
    undo_.pop_back();
    Apply(change, true);
}

void TextPane::Redo() {
    if (readOnly_ || redo_.empty()) return;
    const Change change = std::move(redo_.back());
    redo_.pop_back();
    Apply(change, false);
}

void TextPane::Cut() {
    if (readOnly_ || !HasSelection()) return;
    // The copy comes first, as the edit takes the selected text away.
    Copy();
    Edit(QString(), Record::Other);
}

void TextPane::Paste() {
    if (readOnly_) return;
    const QString text = QGuiApplication::clipboard()->text();
    // An empty text given to Edit would delete the selection, so pasting from an empty clipboard
    // is skipped.
    if (!text.isEmpty()) Edit(text, Record::Other);
}

// ---- Keys ----------------------------------------------------------------------

bool TextPane::MoveKey(QKeyEvent* e) {
    // Row and RowEdge go by rows on the screen, LineEdge by the whole stored line, which may wrap
    // over several rows.
    enum Move { Char, Word, Row, Page, RowEdge, LineEdge, Document };
    struct Binding {
        QKeySequence::StandardKey key;
        Move move;
        int direction;
        bool select;
    };
    // The keys are Qt's standard ones, so the platform's own bindings apply. The first entry that
    // matches is taken.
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
    // Not a movement: keyPressEvent goes on to the editing keys.
    if (binding == std::end(bindings)) return false;

    const int direction = binding->direction;
    const bool select = binding->select;
    switch (binding->move) {
        case Char:
            if (HasSelection() && !select) {
                // An arrow without Shift leaves the selection at its edge.
                const auto [from, to] = Selection();
                // The arrow goes to the edge and no further: with 3 to 7 selected, Right puts the
                // caret at 7, not 8.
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
            // The x of the first vertical move is kept for those that follow, so that passing
            // through a short line doesn't pull the caret to the left for good.
            const qreal x = preferredX_ >= 0 ? preferredX_ : XOf(caret_);
            preferredX_ = x;
            const std::int64_t rows = binding->move == Row ? 1 : FullRows();
            const Spot from = SpotOf(caret_);
            const Spot to = Moved(from, direction * rows);
            if (binding->move == Page) {
                // The view scrolls by as many rows as the caret moves, which keeps the caret at
                // about the same height on the screen where there is room to scroll.
                QScrollBar* bar = verticalScrollBar();
                bar->setValue(bar->value() + direction * FullRows());
            }
            Pos target = PosAt(to, x);
            // No row further: the start or the end of the text.
            if (to.line == from.line && to.sub == from.sub)
                target = direction > 0 ? EndPos() : Pos{};
            // keepX is set here alone; without it MoveCaret would forget the x just stored.
            MoveCaret(target, select, true);
            break;
        }
        case RowEdge:
            MoveCaret(RowEnd(caret_, direction > 0), select);
            break;
        case LineEdge:
            MoveCaret(
                {caret_.line, direction > 0 ? static_cast<int>(LineText(caret_.line).size()) : 0},
                select);
            break;
        case Document:
            MoveCaret(direction > 0 ? EndPos() : Pos{}, select);
            break;
    }
    // Offered after the move, so that the selection offered is the extended one.
    if (select) OfferSelection();
    return true;
}

bool TextPane::EditKey(QKeyEvent* e) {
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
        // Shift with Backspace counts as Backspace, so a Shift key still held while typing
        // capitals doesn't get in the way.
        EraseTo(Stepped(caret_, -1, false));
    } else if (e->matches(QKeySequence::DeleteEndOfWord)) {
        EraseTo(Stepped(caret_, 1, true));
    } else if (e->matches(QKeySequence::DeleteStartOfWord)) {
        EraseTo(Stepped(caret_, -1, true));
    } else if (e->matches(QKeySequence::InsertParagraphSeparator) ||
               e->matches(QKeySequence::InsertLineSeparator)) {
        // Recorded as Other, so a line break ends the run of typing and undo goes back by at most
        // a line of typing at a time.
        Edit(QStringLiteral("\n"), Record::Other);
    } else {
        const QString text = e->text();
        // Text that comes with Control isn't typed, nor is text holding control characters. A tab
        // is one of these, so it goes on to the base class.
        const bool printable = !text.isEmpty() && !(e->modifiers() & Qt::ControlModifier) &&
                               std::none_of(text.begin(), text.end(), [](QChar c) {
                                   return c.category() == QChar::Other_Control;
                               });
        if (!printable) return false;
        Edit(text, Record::Typing);
    }
    return true;
}

bool TextPane::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        // Keys the pane acts on are its own, not a shortcut's of the window.
        auto* key = static_cast<QKeyEvent*>(e);
        const bool ours =
            key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
            key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
            key->matches(QKeySequence::Delete) || key->matches(QKeySequence::Backspace);
        if (ours) {
            // Accepting the override makes Qt deliver the key to the pane as an ordinary press
            // instead of triggering a shortcut.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TextPane::keyPressEvent(QKeyEvent* e) {
    // Selecting, copying and moving work in a read-only pane too; EditKey is reached only when the
    // pane can be edited. A key that nobody takes goes to the base class.
    if (e->matches(QKeySequence::SelectAll)) {
        SelectAll();
        OfferSelection();
    } else if (e->matches(QKeySequence::Copy)) {
        Copy();
    } else if (!MoveKey(e) && (readOnly_ || !EditKey(e))) {
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    e->accept();
}

// ---- Mouse, focus, menu, input methods -----------------------------------------

void TextPane::mousePressEvent(QMouseEvent* e) {
    const Pos at = HitTest(e->position().toPoint());
    if (e->button() == Qt::LeftButton) {
        // With Shift the anchor stays, so the click extends the selection to the place clicked.
        MoveCaret(at, (e->modifiers() & Qt::ShiftModifier) != 0);
        selecting_ = true;
    } else if (e->button() == Qt::MiddleButton && !readOnly_ &&
               QGuiApplication::clipboard()->supportsSelection()) {
        const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
        // Placing the caret first drops the selection, so the text goes in at the click and
        // doesn't replace what was selected elsewhere.
        MoveCaret(at, false);
        if (!text.isEmpty()) Edit(text, Record::Other);
    }
    e->accept();
}

void TextPane::mouseMoveEvent(QMouseEvent* e) {
    if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
    const Pos at = HitTest(e->position().toPoint());
    // Small movements over the same place change nothing, so they cost no repaint and no
    // scrolling.
    if (at != caret_) MoveCaret(at, true);
}

void TextPane::mouseReleaseEvent(QMouseEvent* e) {
    // Offered once, when the button is released, rather than at each step of the drag.
    if (e->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        OfferSelection();
    }
}

void TextPane::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    SelectWordAt(HitTest(e->position().toPoint()));
    // Dragging is off after a double click, so that a slight movement before the release doesn't
    // spoil the word selected.
    selecting_ = false;
    OfferSelection();
}

void TextPane::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    // The blinking starts only with the focus, so it is set going here as well as on caret moves.
    RestartBlink();
    viewport()->update();
}

void TextPane::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    blink_.stop();
    viewport()->update();
}

void TextPane::timerEvent(QTimerEvent* e) {
    // Timers other than the blinking belong to the base class.
    if (e->timerId() != blink_.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    caretShown_ = !caretShown_;
    const Spot spot = SpotOf(caret_);
    const auto row = static_cast<std::int64_t>(rows_.RowOf(spot.line) + spot.sub) -
                     static_cast<std::int64_t>(FirstRow());
    // A caret outside the view needs no repaint. A row equal to FullRows is still let through, as
    // it may show in part at the bottom.
    if (row < 0 || row > FullRows()) return;
    const int x = kMargin - XOffset() + static_cast<int>(XOf(caret_));
    // Only a strip five pixels wide around the caret is repainted at each blink, not the whole
    // view.
    viewport()->update(x - 2, kMargin + static_cast<int>(row) * lineHeight_, 5, lineHeight_);
}

void TextPane::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    const bool selection = HasSelection();
    auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled) {
        // Each entry shows its key and is greyed out when its action would do nothing, by the same
        // conditions the methods test.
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
    // The menu runs until it is closed. Dismissed without a choice it gives null, which matches
    // none of the actions below.
    const QAction* chosen = menu.exec(e->globalPos());
    if (chosen == undo) Undo();
    if (chosen == redo) Redo();
    if (chosen == cut) Cut();
    if (chosen == copy) Copy();
    if (chosen == paste) Paste();
    // With the caret itself as the target, EraseTo can delete a selection and nothing else.
    if (chosen == erase) EraseTo(caret_);
    if (chosen == all) {
        SelectAll();
        OfferSelection();
    }
}

void TextPane::inputMethodEvent(QInputMethodEvent* e) {
    if (readOnly_) {
        e->ignore();
        return;
    }
    // Committed text counts as typing, so consecutive commits are undone together like typed
    // characters.
    if (!e->commitString().isEmpty()) Edit(e->commitString(), Record::Typing);
    e->accept();
}

QVariant TextPane::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return !readOnly_;
        case Qt::ImFont:
            return font();
        case Qt::ImCursorPosition:
            // The input method is given the caret's line as its surrounding text, so places are
            // columns in that line.
            return caret_.col;
        case Qt::ImAnchorPosition:
            // An anchor on another line has no column here; giving the caret's own makes the
            // selection appear empty, in keeping with the empty current selection below.
            return anchor_.line == caret_.line ? anchor_.col : caret_.col;
        case Qt::ImSurroundingText:
            return LineText(caret_.line);
        case Qt::ImCurrentSelection:
            return anchor_.line == caret_.line ? SelectedText() : QString();
        case Qt::ImCursorRectangle: {
            const Spot spot = SpotOf(caret_);
            const auto row = static_cast<std::int64_t>(rows_.RowOf(spot.line) + spot.sub) -
                             static_cast<std::int64_t>(FirstRow());
            const QRect inViewport(kMargin - XOffset() + static_cast<int>(XOf(caret_)),
                                   kMargin + static_cast<int>(row) * lineHeight_, 1, lineHeight_);
            // The rectangle was worked out for the viewport, while the query expects the widget's
            // coordinates.
            return inViewport.translated(viewport()->pos());
        }
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

}  // namespace textpane
