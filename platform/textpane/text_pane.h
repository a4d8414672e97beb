// platform/textpane — the log pane: a Qt widget that knows nothing of the
// component framework (TMemo in platform/vcl sits on it). It uses Qt Widgets
// and its own parts only, each a file by job:
//
//   line_store     the text, compactly (no toolkit)
//   wrapped_rows   where each line stands once long lines wrap (no toolkit)
//   scroll_bar     a scroll bar that redraws only what changed
//   char_offsets   places in the text as characters, for screen readers
//   text_pane      this class: the scroll area, layout, painting, scrolling
//                  (text_pane.cpp) and the caret, selection, edits, undo,
//                  keys, mouse and input methods (text_pane_editing.cpp)
//   text_pane_accessible  what assistive technology is told of the pane
//                  (its text interface and events)
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QStaticText>
#include <QString>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "char_offsets.h"
#include "line_store.h"
#include "scroll_bar.h"
#include "wrapped_rows.h"

class QTextLayout;

namespace textpane {

// An editable pane of text lines that stays small and quick however long the
// log grows: the lines live in a LineStore (about 5 bytes for "1"), only the
// lines wider than the pane are laid out beyond one row (WrappedRows), and a
// paint lays out and draws only the rows in view.
//
// Lines as the original's memo counts them: each line ends with a line
// break, and an empty last line (where the caret waits) is not a line. Text
// typed after the last line break is a line of its own.
//
// What a person can do: place the caret and select with the mouse (click,
// drag, shift-click, double-click for a word) and the keyboard (arrows, word
// and page moves, Home/End, with Shift to select), select all, copy, cut,
// paste, type, delete, undo and redo their own edits, and scroll with the
// wheel, the keys and the scroll bar; a context menu offers the same. Long
// lines wrap at the pane's width (at a word boundary where there is one)
// unless wrapping is off, then a horizontal scroll bar reaches them.
//
// Appends always go to the end, whatever the caret does. A caret resting at
// the very end (with nothing selected) moves on with the new end. The view
// follows new lines while it shows the last row; a person who has scrolled
// up keeps their place.
//
// For the UI thread only.
class TextPane : public QAbstractScrollArea {
  public:
    TextPane();
    ~TextPane() override;

    // Appends text as a new line at the end (line breaks in it start further
    // lines); the index of the line it starts, or -1 when the pane already
    // holds as many lines as an int counts.
    int AppendLine(std::string_view text);
    int LineCount() const;
    // The text of line `index` (0 to LineCount() - 1), UTF-8.
    std::string Line(int index) const;

    // Which scroll bars show (always, when on).
    void SetScrollBars(bool vertical, bool horizontal);
    void SetWordWrap(bool wrap);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool readOnly);

    // The whole text, as copying everything gives it: each line followed by
    // a line break, then whatever was typed after the last one.
    QString Text() const;
    QString SelectedText() const;
    void SelectAll();
    void Copy() const;
    void Cut();
    void Paste();
    void Undo();
    void Redo();

    // The rows a line takes on the screen at the pane's present width.
    int RowsOfLine(int index) const;

    // ---- For assistive technology (text_pane_accessible.cpp) ----------------
    // Places in the text as characters from its start (code points; a line
    // break is one), as screen readers count them: 0 to CharacterCount().
    // None of these walks every line (CharOffsets).
    std::int64_t CharacterCount() const;
    std::int64_t CaretOffset() const;
    std::int64_t AnchorOffset() const;
    QString TextRange(std::int64_t from, std::int64_t to) const;
    // Where the line holding `offset` starts and ends (before its break).
    std::pair<std::int64_t, std::int64_t> LineRange(std::int64_t offset) const;
    // Places the anchor and the caret, as a person's selecting would.
    void Select(std::int64_t anchor, std::int64_t caret);
    void ScrollToRange(std::int64_t from, std::int64_t to);
    // The character's box in the viewport, and the offset at a point of it.
    QRect CharacterRect(std::int64_t offset) const;
    std::int64_t OffsetAt(QPoint point) const;

  protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

  private:
    // White space around the text, as a text document's margin gives it.
    static constexpr int kMargin = 4;

    // A place between characters: a line, and a column in UTF-16 units of
    // that line's text.
    struct Pos {
        std::size_t line = 0;
        int col = 0;
        auto operator<=>(const Pos&) const = default;
    };
    // One row on the screen: a line and which of its rows.
    struct Spot {
        std::size_t line = 0;
        std::uint32_t sub = 0;
    };
    // A person's edit: at `at`, `removed` gave way to `inserted`.
    struct Change {
        Pos at;
        QString removed;
        QString inserted;
    };
    enum class Record { Typing, Other, None };

    QString LineText(std::size_t line) const;
    Pos EndPos() const;
    bool AtEnd(Pos pos) const;
    Pos Clamped(Pos pos) const;
    bool HasSelection() const { return anchor_ != caret_; }
    std::pair<Pos, Pos> Selection() const;
    QString TextBetween(Pos from, Pos to) const;

    // Layout of single lines.
    void Metrics();
    void Lay(QTextLayout& layout, const QString& text) const;
    const QTextLayout& LayoutOf(std::size_t line) const;
    void ForgetLayouts() const;
    const QStaticText& StaticText(std::size_t line) const;
    std::uint32_t MeasureRows(std::string_view bytes);
    void Relayout();
    void UpdateScrollBars();
    int FullRows() const;
    std::uint64_t FirstRow() const;
    int XOffset() const;

    // From the screen to the text and back.
    Spot SpotOf(Pos pos) const;
    Pos PosAt(Spot spot, qreal x) const;
    qreal XOf(Pos pos) const;
    Pos HitTest(QPoint point) const;
    Spot Moved(Spot spot, std::int64_t rows) const;
    void EnsureVisible(Pos pos);

    // The caret and the selection.
    void MoveCaret(Pos to, bool select, bool keepX = false);
    Pos Stepped(Pos from, int direction, bool word) const;
    Pos RowEnd(Pos pos, bool end) const;
    void SelectWordAt(Pos pos);
    void RestartBlink();
    void OfferSelection() const;

    // Changes of the text.
    Pos Replace(Pos from, Pos to, const QString& text);
    void Edit(const QString& text, Record record);
    void EraseTo(Pos to);
    void Apply(const Change& change, bool undo);
    bool EditKey(QKeyEvent* e);
    bool MoveKey(QKeyEvent* e);

    // Assistive technology: offsets of places, and what a listener is told
    // (only while one listens; text_pane_accessible.cpp).
    std::int64_t OffsetOf(Pos pos) const;
    Pos PosOf(std::int64_t offset) const;
    static void InstallAccessibility();
    void AccessibleAppended(std::int64_t from);
    void AccessibleReplaced(Pos from, const QString& removed, const QString& inserted);
    void AccessibleCaretMoved(bool selectionChanged);

    QuietScrollBar* vertical_;
    LineStore store_;
    mutable CharOffsets offsets_{store_};
    WrappedRows rows_;
    Pos caret_, anchor_;
    qreal preferredX_ = -1;  // where up and down aim, kept across rows
    bool readOnly_ = false;
    bool wrap_ = true;
    bool selecting_ = false;        // a mouse drag is selecting
    bool scrollBarsStale_ = false;  // lines came while the pane was hidden

    int lineHeight_ = 1, ascent_ = 0, maxCharWidth_ = 1;
    int wrapWidth_ = 1;
    int widest_ = 0;  // without wrapping: the widest line met so far

    QBasicTimer blink_;
    bool caretShown_ = true;

    std::vector<Change> undo_, redo_;
    bool typing_ = false;  // the last undo record may take more typed text

    mutable std::unordered_map<std::size_t, std::unique_ptr<QTextLayout>> layouts_;
    mutable std::unordered_map<std::string, QStaticText> shaped_;
};

}  // namespace textpane
