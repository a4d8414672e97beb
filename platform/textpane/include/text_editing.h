// Private to the text pane: the pane's text as a person edits it — the lines
// (a LineStore), the caret and the selection, a person's edits with undo and
// redo, and character and word steps. It knows no widget and no layout: it
// uses QtCore's strings and text boundaries and the line store only, so it
// is tested without an application. Whoever shows the text (the pane's view,
// an accessibility interface) hears of every change through TextListener.
//
// Moves that need the layout (a row up or down, a page, the start or end of
// a wrapped row) are the view's: it works out the place and hands it here.
#pragma once

#include <QString>
#include <QStringView>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line_store.h"

namespace textpane {

// A place between characters: a line, and a column in UTF-16 units of that
// line's text.
struct TextPos {
    std::size_t line = 0;
    int col = 0;
    // clang-tidy 14 takes the defaulted comparison's 0 for a null pointer.
    auto operator<=>(const TextPos&) const = default;  // NOLINT(modernize-use-nullptr)
};

// A person's edit (or its undo or redo), as a listener is told of it: at
// `at`, the text `removed` gave way to `inserted` (line breaks as "\n"); in
// lines, `removedLines` lines from `at.line` gave way to `insertedLines`.
// The views are valid while the listener is told.
struct TextChange {
    TextPos at;
    QStringView removed;
    QStringView inserted;
    std::size_t removedLines = 0;
    std::size_t insertedLines = 0;
};

// Told of each change of a TextEditing, after the change, on the thread that
// made it. A listener must not add or remove listeners while it is told.
class TextListener {
  public:
    // The program appended: every line from `first` to the end is new.
    // `first` may be the former empty last line (where the caret waits),
    // now filled. A caret that rested at the end has moved on with it and
    // CaretMoved follows.
    virtual void LinesAppended(std::size_t first) = 0;
    // A person's edit (or its undo or redo). The caret is placed afterwards
    // (and CaretMoved follows); until then it may name a place that has gone.
    virtual void TextReplaced(const TextChange& change) = 0;
    // The caret or the anchor was placed, possibly where it already was.
    virtual void CaretMoved() = 0;

  protected:
    ~TextListener() = default;
};

// Lines as the memo counts them: each line ends with a line break, and an
// empty last line (where the caret waits) is not a line. Text typed after
// the last line break is a line of its own. In the store the text is always
// at least one line; the last is empty unless a person typed after the last
// line break.
//
// Appends always go to the end, whatever the caret does; a caret resting at
// the very end (with nothing selected) moves on with the new end. A person's
// edits replace the selection (or insert at the caret); typing in one go is
// one step of undo. While read-only, a person's edits, undo and redo do
// nothing; appends, moves and selections still work.
//
// For one thread at a time (the UI thread).
class TextEditing {
  public:
    TextEditing() = default;
    TextEditing(const TextEditing&) = delete;
    TextEditing& operator=(const TextEditing&) = delete;

    void AddListener(TextListener* listener);
    void RemoveListener(TextListener* listener);

    // ---- The lines -----------------------------------------------------------
    // Appends text as a new line at the end (line breaks in it, "\n", "\r\n"
    // or "\r", start further lines); the index of the line it starts, or -1
    // with nothing changed when the text already holds as many lines as an
    // int counts.
    int Append(std::string_view text);
    int LineCount() const;
    // The text of line `index` (0 to LineCount() - 1), UTF-8.
    std::string Line(int index) const;
    // Every line of the store, the empty last one included.
    const LineStore& Store() const { return store_; }
    QString LineText(std::size_t line) const;

    // ---- Places and text -----------------------------------------------------
    TextPos EndPos() const;
    bool AtEnd(TextPos pos) const;
    // The nearest place inside the text.
    TextPos Clamped(TextPos pos) const;
    // One character (a whole grapheme) or one word on from `from`
    // (direction 1) or back (-1), across line ends; at either end of the text
    // it stays.
    TextPos Step(TextPos from, int direction, bool word) const;
    // The text from `from` to `to` (from <= to, both inside), line breaks as
    // "\n".
    QString TextBetween(TextPos from, TextPos to) const;
    // The whole text, as copying everything gives it: each line followed by
    // a line break, then whatever was typed after the last one.
    QString Text() const;

    // ---- Caret and selection -------------------------------------------------
    TextPos Caret() const { return caret_; }
    TextPos Anchor() const { return anchor_; }
    bool HasSelection() const { return anchor_ != caret_; }
    // The selection's start and end, in order.
    std::pair<TextPos, TextPos> Selection() const;
    QString SelectedText() const;
    // Places the caret at `to` (a place inside the text); with `select` the
    // anchor stays and the selection runs between them, without it the
    // selection goes.
    void SetCaret(TextPos to, bool select);
    void SelectAll();
    // Selects the run of word characters, spaces or other characters at
    // `pos` (the caret alone on an empty line).
    void SelectWordAt(TextPos pos);

    // ---- A person's edits ----------------------------------------------------
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    // Typed text in place of the selection; typing on from where the last
    // typing ended adds to its step of undo.
    void Type(const QString& text);
    // Other text (pasted, a line break) in place of the selection, a step of
    // undo of its own.
    void Insert(const QString& text);
    // Deletes the selection, or without one from the caret to `to`.
    void EraseTo(TextPos to);
    bool CanUndo() const { return !readOnly_ && !undo_.empty(); }
    bool CanRedo() const { return !readOnly_ && !redo_.empty(); }
    // Undoes (redoes) the newest step. Appends never change the text a
    // person's step covers; should the text not read as the step left it,
    // the history is dropped and nothing changes.
    void Undo();
    void Redo();

  private:
    // A person's edit: at `at`, `removed` gave way to `inserted`.
    struct Change {
        TextPos at;
        QString removed;
        QString inserted;
    };

    TextPos Replace(TextPos from, TextPos to, const QString& removed, const QString& text);
    void Edit(const QString& typed, bool typing);
    void Apply(const Change& change, bool undo);

    LineStore store_;
    TextPos caret_, anchor_;
    bool readOnly_ = false;
    std::vector<Change> undo_, redo_;
    bool typing_ = false;  // the last undo step may take more typed text
    std::vector<TextListener*> listeners_;
};

}  // namespace textpane
