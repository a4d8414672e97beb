// The text pane's input: the keys, mouse, context menu and input methods,
// turned into calls of the editing (or, for moves that need the layout, into
// a place worked out by the view), and the clipboard. Uses Qt Widgets and
// the pane's parts.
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

// ---- Caret and selection -------------------------------------------------------

// The start or the end of the row `pos` is on.
TextPane::Pos TextPane::RowEnd(Pos pos, bool end) const {
    // The row comes from ScreenRowOf, so at a wrap the place counts as being on the row where the
    // caret is shown.
    const ScreenRow at = ScreenRowOf(pos);
    const auto held = LayoutOf(pos.line);
    const QTextLayout& layout = held->layout;
    const QTextLine row = layout.lineAt(static_cast<int>(at.rowInLine));
    if (!end) return {pos.line, row.textStart()};
    int col = row.textStart() + row.textLength();
    // The place after a wrapped row's last character is also the start of the next row, and the
    // caret would be shown there. So End stops one column short on every row but the line's last:
    // a row of columns 0 to 9 gives 9, while a last row of the same extent gives 10. The second
    // test keeps an empty row from yielding a column before its start.
    if (static_cast<int>(at.rowInLine) + 1 < layout.lineCount() && col > row.textStart()) --col;
    return {pos.line, col};
}

void TextPane::SelectAll() {
    editing_.SelectAll();
}

void TextPane::RestartBlink() {
    // The caret starts out shown, so it does not vanish just after a move or on gaining focus.
    caretShown_ = true;
    // Qt's flash time covers a whole cycle of shown and hidden, so the timer runs at half of it:
    // 1000 ms toggles every 500. A time of 0 or less means no blinking; the timer stops and the
    // caret stays shown.
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (HasCaret() && flash > 0) {
        blink_.start(flash / 2, this);
    } else {
        blink_.stop();
    }
}

// On X11, a selection is offered to middle-click pasting.
void TextPane::OfferSelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // With nothing selected, the earlier offer is left as it is, so a plain click does not empty
    // it.
    if (clipboard->supportsSelection() && editing_.HasSelection()) {
        clipboard->setText(editing_.SelectedText(), QClipboard::Selection);
    }
}

void TextPane::Copy() const {
    // Copying without a selection leaves the clipboard's content alone.
    if (editing_.HasSelection()) QGuiApplication::clipboard()->setText(editing_.SelectedText());
}

// ---- Edits through the clipboard, undo ----------------------------------------

void TextPane::Undo() {
    editing_.Undo();
}

void TextPane::Redo() {
    editing_.Redo();
}

void TextPane::Cut() {
    if (editing_.ReadOnly() || !editing_.HasSelection()) return;
    // The copy has to come first, as it reads the selection that the next step erases. EraseTo
    // gets the caret's own place, so nothing beyond the selection is named for erasing.
    Copy();
    editing_.EraseTo(editing_.Caret());
}

void TextPane::Paste() {
    if (editing_.ReadOnly()) return;
    const QString text = QGuiApplication::clipboard()->text();
    // A clipboard that holds no text, an image for example, changes nothing, and a selection stays
    // as it was.
    if (!text.isEmpty()) editing_.Insert(text);
}

// ---- Keys ----------------------------------------------------------------------

bool TextPane::MoveKey(QKeyEvent* e) {
    // RowEdge is the edge of the row on the screen and LineEdge that of the whole line; the two
    // differ only where a line wraps.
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
    // The first match wins, so the table's order decides if a platform gives one key two of these
    // meanings.
    const auto binding = std::find_if(std::begin(bindings), std::end(bindings),
                                      [e](const Binding& b) { return e->matches(b.key); });
    if (binding == std::end(bindings)) return false;

    const int direction = binding->direction;
    const bool select = binding->select;
    const Pos caret = editing_.Caret();
    switch (binding->move) {
        case Char:
            if (editing_.HasSelection() && !select) {
                // An arrow without Shift leaves the selection at its edge.
                const auto [from, to] = editing_.Selection();
                editing_.SetCaret(direction > 0 ? to : from, false);
            } else {
                editing_.SetCaret(editing_.Step(caret, direction, false), select);
            }
            break;
        case Word:
            editing_.SetCaret(editing_.Step(caret, direction, true), select);
            break;
        case Row:
        case Page: {
            // Up and down aim where the first of them started (placing the
            // caret forgets the aim: it is kept again afterwards).
            const qreal x = preferredX_ >= 0 ? preferredX_ : XOf(caret);
            const std::int64_t rows = binding->move == Row ? 1 : FullRows();
            const ScreenRow from = ScreenRowOf(caret);
            const ScreenRow to = ScreenRowMovedBy(from, direction * rows);
            // The view moves by as many rows as the caret, so the caret keeps its height in the
            // pane: with 20 full rows, a caret going from row 100 to 120 has the bar go from 90 to
            // 110. At the ends of the text the bar stops at its limits.
            if (binding->move == Page) {
                QScrollBar* bar = verticalScrollBar();
                bar->setValue(bar->value() + direction * FullRows());
            }
            Pos target = PosAt(to, x);
            // No row further: the start or the end of the text.
            if (to.line == from.line && to.rowInLine == from.rowInLine)
                target = direction > 0 ? editing_.EndPos() : Pos{};
            editing_.SetCaret(target, select);
            preferredX_ = x;
            break;
        }
        case RowEdge:
            editing_.SetCaret(RowEnd(caret, direction > 0), select);
            break;
        case LineEdge: {
            // The length is in UTF-16 units, as columns are.
            const int length = static_cast<int>(editing_.LineText(caret.line).size());
            editing_.SetCaret({caret.line, direction > 0 ? length : 0}, select);
            break;
        }
        case Document:
            editing_.SetCaret(direction > 0 ? editing_.EndPos() : Pos{}, select);
            break;
    }
    // Only moves that select offer the selection; a plain move leaves the earlier offer in place.
    if (select) OfferSelection();
    return true;
}

// Carries out a key that changes the text and returns false for one it does not know. It does not
// look at the read-only state itself: keyPressEvent calls it only when the pane can be edited.
// Typed text is tried last, so a key with a meaning of its own is not typed as a character.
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
        // The four deletions differ only in the place they erase to: one step forwards or back, by
        // character or by word.
        editing_.EraseTo(editing_.Step(editing_.Caret(), 1, false));
    } else if (e->matches(QKeySequence::Backspace) ||
               (e->key() == Qt::Key_Backspace && !(e->modifiers() & ~Qt::ShiftModifier))) {
        // Backspace counts with Shift held too, which the standard key alone need not cover; with
        // any other modifier the standard keys decide.
        editing_.EraseTo(editing_.Step(editing_.Caret(), -1, false));
    } else if (e->matches(QKeySequence::DeleteEndOfWord)) {
        editing_.EraseTo(editing_.Step(editing_.Caret(), 1, true));
    } else if (e->matches(QKeySequence::DeleteStartOfWord)) {
        editing_.EraseTo(editing_.Step(editing_.Caret(), -1, true));
    } else if (e->matches(QKeySequence::InsertParagraphSeparator) ||
               e->matches(QKeySequence::InsertLineSeparator)) {
        editing_.Insert(QStringLiteral("\n"));
    } else {
        const QString text = e->text();
        // Control characters are not typed, so Tab (U+0009) and Escape, which do carry text, fall
        // through to the base class. A character outside the basic plane arrives as two
        // surrogates, whose category is a different one, so it passes.
        const bool printable = !text.isEmpty() && !(e->modifiers() & Qt::ControlModifier) &&
                               std::none_of(text.begin(), text.end(), [](QChar c) {
                                   return c.category() == QChar::Other_Control;
                               });
        if (!printable) return false;
        // Typed characters go through Type, whereas pasted text and line breaks go through Insert.
        editing_.Type(text);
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
            // Accepting the override makes Qt deliver the key as an ordinary press, which then
            // reaches keyPressEvent.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

// Select all, copy and the moves come before the read-only test, so they work in a pane that
// cannot be edited.
void TextPane::keyPressEvent(QKeyEvent* e) {
    if (e->matches(QKeySequence::SelectAll)) {
        SelectAll();
        OfferSelection();
    } else if (e->matches(QKeySequence::Copy)) {
        Copy();
    } else if (!MoveKey(e) && (editing_.ReadOnly() || !EditKey(e))) {
        // Nothing here took the key. The base class decides whether it is accepted, so the accept
        // below must be skipped.
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    e->accept();
}

// ---- Mouse, focus, menu, input methods -----------------------------------------

void TextPane::mousePressEvent(QMouseEvent* e) {
    const Pos at = HitTest(e->position().toPoint());
    if (e->button() == Qt::LeftButton) {
        // With Shift the anchor stays and the click extends the selection; without it anchor and
        // caret both go to the clicked place, where a drag then starts.
        editing_.SetCaret(at, (e->modifiers() & Qt::ShiftModifier) != 0);
        selecting_ = true;
    } else if (e->button() == Qt::MiddleButton && !editing_.ReadOnly() &&
               QGuiApplication::clipboard()->supportsSelection()) {
        const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
        // The caret goes to the clicked place before the insertion, with nothing selected, so the
        // text lands under the pointer and not where the caret was.
        editing_.SetCaret(at, false);
        if (!text.isEmpty()) editing_.Insert(text);
    }
    e->accept();
}

void TextPane::mouseMoveEvent(QMouseEvent* e) {
    // Both tests are needed: a double click clears selecting_ while the button is still down, and
    // a move without the left button is no drag.
    if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
    const Pos at = HitTest(e->position().toPoint());
    // Many small moves stay on the same place between characters; those do not place the caret
    // again.
    if (at != editing_.Caret()) editing_.SetCaret(at, true);
}

void TextPane::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        // Offered once as the drag ends, not at each move of the mouse.
        OfferSelection();
    }
}

void TextPane::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    editing_.SelectWordAt(HitTest(e->position().toPoint()));
    // The press before the double click started a drag. Ending it here keeps a small move before
    // the release from changing the word's selection. The release then offers nothing, hence the
    // offer that follows.
    selecting_ = false;
    OfferSelection();
}

void TextPane::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    RestartBlink();
    viewport()->update();
}

void TextPane::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    // caretShown_ keeps whichever half of the blink it was in; RestartBlink sets it to shown when
    // the focus returns.
    blink_.stop();
    viewport()->update();
}

void TextPane::timerEvent(QTimerEvent* e) {
    // The scroll area may run timers of its own, and those ticks belong to the base class.
    if (e->timerId() != blink_.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    caretShown_ = !caretShown_;
    const Pos caret = editing_.Caret();
    const ScreenRow at = ScreenRowOf(caret);
    const auto row = static_cast<std::int64_t>(rows_.RowOf(at.line) + at.rowInLine) -
                     static_cast<std::int64_t>(FirstRow());
    // Off the screen there is nothing to repaint, though the blink goes on. The row equal to
    // FullRows() is let through, as rows count from 0 and one more may show in part at the bottom.
    if (row < 0 || row > FullRows()) return;
    const int x = kMargin - XOffset() + static_cast<int>(XOf(caret));
    // Only a strip 5 pixels wide around the caret is repainted, not the whole pane. With a margin
    // of 4 and rows 16 high, a caret on row 3 of the view has its strip start at y = 52.
    viewport()->update(x - 2, kMargin + static_cast<int>(row) * lineHeight_, 5, lineHeight_);
}

void TextPane::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    const bool selection = editing_.HasSelection();
    const bool readOnly = editing_.ReadOnly();
    auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled) {
        QAction* action = menu.addAction(text);
        // The menu shows the shortcut beside the entry's text.
        action->setShortcut(key);
        action->setEnabled(enabled);
        return action;
    };
    QAction* undo = add(QStringLiteral("&Undo"), QKeySequence::Undo, editing_.CanUndo());
    QAction* redo = add(QStringLiteral("&Redo"), QKeySequence::Redo, editing_.CanRedo());
    menu.addSeparator();
    QAction* cut = add(QStringLiteral("Cu&t"), QKeySequence::Cut, !readOnly && selection);
    QAction* copy = add(QStringLiteral("&Copy"), QKeySequence::Copy, selection);
    QAction* paste = add(QStringLiteral("&Paste"), QKeySequence::Paste,
                         !readOnly && !QGuiApplication::clipboard()->text().isEmpty());
    QAction* erase = add(QStringLiteral("Delete"), QKeySequence::Delete, !readOnly && selection);
    menu.addSeparator();
    QAction* all = add(QStringLiteral("Select All"), QKeySequence::SelectAll, true);
    // exec waits until the menu closes and gives null when it is dismissed, which matches none of
    // the actions below. The menu owns the actions and lives to the end of this function, so the
    // pointers stay good for the comparisons.
    const QAction* chosen = menu.exec(e->globalPos());
    if (chosen == undo) Undo();
    if (chosen == redo) Redo();
    if (chosen == cut) Cut();
    if (chosen == copy) Copy();
    if (chosen == paste) Paste();
    // The same erasing as Cut, but the clipboard stays as it is. The entry is enabled only with a
    // selection in a pane that can be edited.
    if (chosen == erase) editing_.EraseTo(editing_.Caret());
    if (chosen == all) {
        SelectAll();
        OfferSelection();
    }
}

void TextPane::inputMethodEvent(QInputMethodEvent* e) {
    if (editing_.ReadOnly()) {
        e->ignore();
        return;
    }
    // Committed text takes the same path as typed keys. An event may carry only a composition
    // still in progress; its commit string is empty and the text stays as it is.
    if (!e->commitString().isEmpty()) editing_.Type(e->commitString());
    e->accept();
}

QVariant TextPane::inputMethodQuery(Qt::InputMethodQuery query) const {
    const Pos caret = editing_.Caret();
    const Pos anchor = editing_.Anchor();
    switch (query) {
        case Qt::ImEnabled:
            return !editing_.ReadOnly();
        case Qt::ImFont:
            return font();
        case Qt::ImCursorPosition:
            // The input method is given the caret's line as the surrounding text, so a column in
            // that line is the position it expects.
            return caret.col;
        case Qt::ImAnchorPosition:
            return anchor.line == caret.line ? anchor.col : caret.col;
        case Qt::ImSurroundingText:
            return editing_.LineText(caret.line);
        case Qt::ImCurrentSelection:
            // Kept in step with the anchor position: a selection across lines is given as none.
            return anchor.line == caret.line ? editing_.SelectedText() : QString();
        case Qt::ImCursorRectangle: {
            const ScreenRow at = ScreenRowOf(caret);
            const auto row = static_cast<std::int64_t>(rows_.RowOf(at.line) + at.rowInLine) -
                             static_cast<std::int64_t>(FirstRow());
            const QRect inViewport(kMargin - XOffset() + static_cast<int>(XOf(caret)),
                                   kMargin + static_cast<int>(row) * lineHeight_, 1, lineHeight_);
            // The box is worked out in the viewport, but Qt asks in the widget's coordinates, so
            // the viewport's place in the pane is added.
            return inViewport.translated(viewport()->pos());
        }
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

}  // namespace textpane
