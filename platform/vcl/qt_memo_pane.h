// Private to the vcl layer: the text pane behind TMemo. Everything TMemo and
// its Lines need from a text widget goes through this class, so that the
// pane's backing can change without touching them.
#pragma once

#include <QPlainTextEdit>

#include "vcl.h"

namespace vcl {

// Lines as the original's memo counts them: each line ends with a line
// break, and an empty last line (where the caret waits) is not a line.
// For the UI thread only.
class MemoPane final : public QPlainTextEdit {
  public:
    MemoPane();

    // Appends text as a new line at the end and shows it; the index of the
    // line it starts.
    int AppendLine(const AnsiString& text);
    int LineCount() const;
    AnsiString Line(int index) const;

    void SetScrollBars(TScrollStyle style);
    void SetWordWrap(bool wrap);
};

}  // namespace vcl
