// The memo's text pane, over QPlainTextEdit.
#include "qt_memo_pane.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "qt_private.h"

namespace vcl {

MemoPane::MemoPane() {
    // Tab moves the focus on, as it does in the original's memo.
    setTabChangesFocus(true);
    SetWordWrap(true);
    SetScrollBars(ssNone);
}

int MemoPane::AppendLine(const AnsiString& text) {
    const int index = LineCount();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Text typed at the end without a line break is a line of its own.
    if (!document()->lastBlock().text().isEmpty()) cursor.insertText(QStringLiteral("\n"));
    cursor.insertText(ToQString(text) + QLatin1Char('\n'));
    setTextCursor(cursor);
    ensureCursorVisible();
    return index;
}

int MemoPane::LineCount() const {
    const QTextDocument* text = document();
    int lines = text->blockCount();
    if (text->lastBlock().text().isEmpty()) --lines;
    return lines;
}

AnsiString MemoPane::Line(int index) const {
    return FromQString(document()->findBlockByNumber(index).text());
}

void MemoPane::SetScrollBars(TScrollStyle style) {
    const bool vertical = style == ssVertical || style == ssBoth;
    const bool horizontal = style == ssHorizontal || style == ssBoth;
    setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void MemoPane::SetWordWrap(bool wrap) {
    setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

}  // namespace vcl
