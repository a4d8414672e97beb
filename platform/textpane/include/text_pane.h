// platform/textpane — the log pane: a Qt widget that knows nothing of the
// component framework (TMemo in platform/vcl sits on it). It uses Qt Widgets
// and its own parts only, each a file by job that uses only those listed
// before it:
//
//   line_store     the text, compactly (no toolkit)
//   wrapped_rows   where each line stands once long lines wrap (no toolkit)
//   text_editing   the text as a person edits it: the lines, caret,
//                  selection, edits and undo, character and word steps, and
//                  a listener told of each change (QtCore only, no widget)
//   char_offsets   places in the text as characters, for screen readers
//   text_pane      this class, the view: the scroll area, layout, painting,
//                  scrolling and hit testing (text_pane.cpp), and the keys,
//                  mouse, context menu and input methods that it turns into
//                  calls of the editing (text_pane_input.cpp)
//   text_pane_accessible  what assistive technology is told of the pane
//                  (its text interface and events)
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QStaticText>
#include <QString>
#include <QTextLayout>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "char_offsets.h"
#include "text_editing.h"
#include "wrapped_rows.h"

namespace textpane {

// An editable pane of text lines that stays small and quick however long the
// log grows: the lines live in a LineStore (about 5 bytes for "1"), only the
// lines wider than the pane are laid out beyond one row (WrappedRows), and a
// paint lays out and draws only the rows in view.
//
// Lines as the memo counts them: each line ends with a line break, and an
// empty last line (where the caret waits) is not a line. Text typed after
// the last line break is a line of its own.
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
// The text, the caret and the edits live in a TextEditing; the pane follows
// its changes as a TextListener and works out what needs the layout.
//
// For the UI thread only.
class TextPane : public QAbstractScrollArea, private TextListener {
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
    bool ReadOnly() const { return editing_.ReadOnly(); }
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
    // Where the row on the screen holding `offset` starts and ends: a part
    // of the line once it wraps, else the whole line (before its break).
    // Lays out that line alone.
    std::pair<std::int64_t, std::int64_t> RowRange(std::int64_t offset) const;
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

    using Pos = TextPos;
    // One row on the screen: a line and which of its rows (0 unless it wraps).
    struct ScreenRow {
        std::size_t line = 0;
        std::uint32_t rowInLine = 0;
    };

    // What the editing tells.
    void LinesAppended(std::size_t first) override;
    void TextReplaced(const TextChange& change) override;
    void CaretMoved() override;

    // Layout of single lines.
    void ReadFontMetrics();
    void LayOutLine(QTextLayout& layout, const QString& text) const;
    // A line's text laid out at the pane's width, font and wrapping; painting,
    // caret moves and hit tests all draw on it. A text that takes one row is
    // also shaped for drawing: drawn so, it costs the paint less than its
    // layout.
    struct LaidOutText {
        QTextLayout layout;
        QStaticText shaped;  // empty unless the text takes one row
    };
    // Kept by the line's text (a log repeats a few).
    std::shared_ptr<const LaidOutText> LayoutOf(std::size_t line) const;
    std::uint32_t MeasureRows(std::string_view bytes);
    void Relayout();
    void UpdateScrollBars();
    int FullRows() const;
    std::uint64_t FirstRow() const;
    int XOffset() const;

    // From the screen to the text and back.
    ScreenRow ScreenRowOf(Pos pos) const;
    Pos PosAt(ScreenRow row, qreal x) const;
    qreal XOf(Pos pos) const;
    Pos HitTest(QPoint point) const;
    ScreenRow ScreenRowMovedBy(ScreenRow row, std::int64_t rows) const;
    void EnsureVisible(Pos pos);

    // The caret as the view shows it.
    Pos RowEnd(Pos pos, bool end) const;
    // A caret is kept (and blinks) while the pane has the focus and may be edited.
    bool HasCaret() const { return hasFocus() && !editing_.ReadOnly(); }
    void RestartBlink();
    void OfferSelection() const;

    // Keys.
    bool EditKey(QKeyEvent* e);
    bool MoveKey(QKeyEvent* e);

    // Assistive technology: offsets of places, and what a listener is told
    // (only while one listens; text_pane_accessible.cpp).
    std::int64_t OffsetOf(Pos pos) const;
    Pos PosOf(std::int64_t offset) const;
    static void InstallAccessibility();
    void AccessibleAppended(std::int64_t from);
    void AccessibleReplaced(const TextChange& change);
    void AccessibleCaretMoved();

    TextEditing editing_;
    mutable CharOffsets offsets_{editing_.Store()};
    WrappedRows rows_;
    qreal preferredX_ = -1;  // where up and down aim, kept across rows
    bool wrap_ = true;
    bool selecting_ = false;        // a mouse drag is selecting
    bool scrollBarsStale_ = false;  // lines came while the pane was hidden
    bool appending_ = false;        // inside AppendLine, which keeps the view itself
    // The caret and the anchor as a listening screen reader was last told.
    Pos toldCaret_, toldAnchor_;

    int lineHeight_ = 1, maxCharWidth_ = 1;
    int wrapWidth_ = 1;
    int widest_ = 0;  // without wrapping: the widest line met so far

    QBasicTimer blink_;
    bool caretShown_ = true;

    // Texts are looked up by the store's bytes, without a copy.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Emptied when the width, the font or wrapping changes.
    mutable std::unordered_map<std::string, std::shared_ptr<const LaidOutText>, TextHash,
                               std::equal_to<>>
        layouts_;
};

}  // namespace textpane
