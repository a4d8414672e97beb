// Private to the text pane: what assistive technology is told of it.
//
// A screen reader sees the pane as editable multi-line text and reads it
// through the text interface: the character count, any range of the text
// (lines joined by line breaks, as copying gives them), the caret and the
// selection, the text at an offset by character, word and line, and where a
// character stands on the screen. Offsets are characters (code points) as
// AT-SPI counts them; Qt's bridge hands them through unchanged.
//
// The pane tells a listener of every change as the standard events: each
// append as one insertion (a line that a worker adds, or several when one
// text holds line breaks), a person's edits as insertion, removal or
// replacement, caret moves and selection changes. Nothing of this runs while
// nobody listens (QAccessible::isActive() is false).
#pragma once

#include <QAccessibleWidget>

namespace textpane {

class TextPane;

class TextPaneAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit TextPaneAccessible(TextPane* pane);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(QAccessible::Text t) const override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int* startOffset, int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int* startOffset, int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

  private:
    TextPane* Pane() const;
    // The unit of text (character, word, line, …) holding `offset`.
    std::pair<int, int> UnitAt(int offset, QAccessible::TextBoundaryType type) const;
};

}  // namespace textpane
