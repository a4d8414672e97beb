// The pane's text as a person edits it: appends, places, steps, the caret
// and the selection, edits with undo. QtCore and the line store only.
#include "text_editing.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <cstdint>

namespace textpane {

namespace {

// The person's own edits that undo reaches back to.
constexpr std::size_t kUndoLimit = 1000;

// Calls `each` with every line of an appended text, in order ("\n", "\r\n"
// and "\r" each end one); returns how many there were.
template <class Each>
std::size_t ForEachBytesLine(std::string_view text, Each&& each) {
    std::size_t lines = 1, start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        each(text.substr(start, i - start));
        ++lines;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    each(text.substr(start));
    return lines;
}

// Line breaks in what is pasted or typed, as "\n".
QString Normalized(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

int Size(const QString& text) {
    return static_cast<int>(text.size());
}

// Where the caret stops for a word step, as the toolkit's text fields do: a
// word is a run of other characters or a run of ASCII punctuation and
// symbols (the underscore belongs to words), and a step forward goes over
// the spaces after it, a step back over the spaces before it.
bool IsSeparator(QChar c) {
    return c.unicode() < 0x80 && c != QLatin1Char('_') && (c.isPunct() || c.isSymbol());
}

int NextWord(const QString& text, int at) {
    const int length = Size(text);
    if (IsSeparator(text.at(at))) {
        while (++at < length && IsSeparator(text.at(at))) {
        }
    } else {
        while (at < length && !text.at(at).isSpace() && !IsSeparator(text.at(at))) ++at;
    }
    while (at < length && text.at(at).isSpace()) ++at;
    return at;
}

int PreviousWord(const QString& text, int at) {
    while (at > 0 && text.at(at - 1).isSpace()) --at;
    if (at > 0 && IsSeparator(text.at(at - 1))) {
        while (--at > 0 && IsSeparator(text.at(at - 1))) {
        }
    } else {
        while (at > 0 && !text.at(at - 1).isSpace() && !IsSeparator(text.at(at - 1))) --at;
    }
    return at;
}

// The next (or previous) place between two whole graphemes: a letter with
// its accents, a surrogate pair, "\r\n".
int NextGrapheme(const QString& text, int at, int direction) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(at);
    const qsizetype next = direction > 0 ? finder.toNextBoundary() : finder.toPreviousBoundary();
    if (next < 0) return direction > 0 ? Size(text) : 0;
    return static_cast<int>(next);
}

}  // namespace

void TextEditing::AddListener(TextListener* listener) {
    listeners_.push_back(listener);
}

void TextEditing::RemoveListener(TextListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// ---- The lines -----------------------------------------------------------------

int TextEditing::Append(std::string_view text) {
    const int index = LineCount();
    const std::size_t lines = ForEachBytesLine(text, [](std::string_view) {});
    if (static_cast<std::uint64_t>(index) + lines > INT_MAX) return -1;
    const bool caretAtEnd = !HasSelection() && AtEnd(caret_);

    // An empty last line is where the caret waits: the new line takes it.
    // Text typed after the last line break stays a line of its own.
    std::size_t first = store_.Count() - 1;
    bool takeLast = store_.Line(first).empty();
    if (!takeLast) ++first;
    ForEachBytesLine(text, [&](std::string_view line) {
        if (takeLast) {
            store_.SetLast(line);
            takeLast = false;
        } else {
            store_.Append(line);
        }
    });
    store_.Append({});
    if (caretAtEnd) {
        caret_ = anchor_ = TextPos{store_.Count() - 1, 0};
        // What is typed next is not where the last typing ended.
        typing_ = false;
    }
    for (TextListener* listener : listeners_) listener->LinesAppended(first);
    if (caretAtEnd) {
        for (TextListener* listener : listeners_) listener->CaretMoved();
    }
    return index;
}

int TextEditing::LineCount() const {
    const std::size_t blocks = store_.Count();
    const std::size_t lines = store_.Line(blocks - 1).empty() ? blocks - 1 : blocks;
    return static_cast<int>(std::min<std::size_t>(lines, INT_MAX));
}

std::string TextEditing::Line(int index) const {
    return std::string(store_.Line(static_cast<std::size_t>(index)));
}

QString TextEditing::LineText(std::size_t line) const {
    const std::string_view bytes = store_.Line(line);
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// ---- Places and text -----------------------------------------------------------

TextPos TextEditing::EndPos() const {
    const std::size_t last = store_.Count() - 1;
    return {last, Size(LineText(last))};
}

bool TextEditing::AtEnd(TextPos pos) const {
    const std::size_t last = store_.Count() - 1;
    if (pos.line != last) return false;
    return store_.Line(last).empty() ? pos.col == 0 : pos.col == Size(LineText(last));
}

TextPos TextEditing::Clamped(TextPos pos) const {
    pos.line = std::min(pos.line, store_.Count() - 1);
    pos.col = std::clamp(pos.col, 0, Size(LineText(pos.line)));
    return pos;
}

TextPos TextEditing::Step(TextPos from, int direction, bool word) const {
    const QString text = LineText(from.line);
    const int length = Size(text);
    if (direction > 0) {
        if (from.col >= length) {
            return from.line + 1 < store_.Count() ? TextPos{from.line + 1, 0} : from;
        }
        return {from.line, word ? NextWord(text, from.col) : NextGrapheme(text, from.col, 1)};
    }
    if (from.col <= 0) {
        return from.line > 0 ? TextPos{from.line - 1, Size(LineText(from.line - 1))} : from;
    }
    return {from.line, word ? PreviousWord(text, from.col) : NextGrapheme(text, from.col, -1)};
}

QString TextEditing::TextBetween(TextPos from, TextPos to) const {
    if (from.line == to.line) return LineText(from.line).mid(from.col, to.col - from.col);
    // The whole lines in between go over as bytes, converted once.
    std::string middle;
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
    QString text = LineText(from.line).mid(from.col);
    text.reserve(text.size() + 1 + static_cast<qsizetype>(middle.size()) + to.col);
    text += QLatin1Char('\n');
    text += QString::fromUtf8(middle.data(), static_cast<qsizetype>(middle.size()));
    text += LineText(to.line).left(to.col);
    return text;
}

QString TextEditing::Text() const {
    return TextBetween({0, 0}, EndPos());
}

// ---- Caret and selection -------------------------------------------------------

std::pair<TextPos, TextPos> TextEditing::Selection() const {
    return anchor_ < caret_ ? std::pair{anchor_, caret_} : std::pair{caret_, anchor_};
}

QString TextEditing::SelectedText() const {
    const auto [from, to] = Selection();
    return TextBetween(from, to);
}

void TextEditing::SetCaret(TextPos to, bool select) {
    caret_ = Clamped(to);
    if (!select) anchor_ = caret_;
    typing_ = false;
    for (TextListener* listener : listeners_) listener->CaretMoved();
}

void TextEditing::SelectAll() {
    anchor_ = {0, 0};
    SetCaret(EndPos(), true);
}

void TextEditing::SelectWordAt(TextPos pos) {
    pos = Clamped(pos);
    const QString text = LineText(pos.line);
    if (text.isEmpty()) {
        SetCaret(pos, false);
        return;
    }
    const auto kind = [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_') ? 0 : c.isSpace() ? 1 : 2;
    };
    const int at = std::min(pos.col, Size(text) - 1);
    const int which = kind(text.at(at));
    int start = at, end = at + 1;
    while (start > 0 && kind(text.at(start - 1)) == which) --start;
    while (end < text.size() && kind(text.at(end)) == which) ++end;
    SetCaret({pos.line, start}, false);
    SetCaret({pos.line, end}, true);
}

// ---- A person's edits ----------------------------------------------------------

// Replaces the text from `from` to `to`, which reads `removed`, with `text`
// (line breaks as "\n"); where the new text ends.
TextPos TextEditing::Replace(TextPos from, TextPos to, const QString& removed,
                             const QString& text) {
    const QStringList pieces =
        (LineText(from.line).left(from.col) + text + LineText(to.line).mid(to.col))
            .split(QLatin1Char('\n'));
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<std::size_t>(pieces.size()));
    for (const QString& piece : pieces) bytes.push_back(piece.toUtf8());
    std::vector<std::string_view> lines;
    lines.reserve(bytes.size());
    for (const QByteArray& line : bytes) {
        lines.emplace_back(line.constData(), static_cast<std::size_t>(line.size()));
    }
    const std::size_t removedLines = to.line - from.line + 1;
    store_.Replace(from.line, removedLines, lines);
    const TextChange change{from, removed, text, removedLines, lines.size()};
    for (TextListener* listener : listeners_) listener->TextReplaced(change);

    const auto breaks = static_cast<std::size_t>(text.count(QLatin1Char('\n')));
    if (breaks == 0) return {from.line, from.col + Size(text)};
    return {from.line + breaks, static_cast<int>(text.size() - text.lastIndexOf('\n') - 1)};
}

void TextEditing::Edit(const QString& typed, bool typing) {
    if (readOnly_) return;
    const QString text = Normalized(typed);
    const auto [from, to] = Selection();
    const QString removed = TextBetween(from, to);
    if (text.isEmpty() && removed.isEmpty()) return;
    const bool merge =
        typing && typing_ && removed.isEmpty() && !undo_.empty() && undo_.back().removed.isEmpty();
    const TextPos end = Replace(from, to, removed, text);
    if (merge) {
        undo_.back().inserted += text;
    } else {
        undo_.push_back({from, removed, text});
        if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin());
    }
    redo_.clear();
    SetCaret(end, false);
    typing_ = typing;
}

void TextEditing::Type(const QString& text) {
    Edit(text, true);
}

void TextEditing::Insert(const QString& text) {
    Edit(text, false);
}

void TextEditing::EraseTo(TextPos to) {
    if (readOnly_) return;
    if (!HasSelection()) {
        to = Clamped(to);
        if (to == caret_) return;
        anchor_ = to;
    }
    Edit(QString(), false);
}

void TextEditing::Apply(const Change& change, bool undo) {
    const QString& now = undo ? change.inserted : change.removed;
    const QString& then = undo ? change.removed : change.inserted;
    const TextPos from = change.at;
    TextPos to = from;
    const auto breaks = static_cast<std::size_t>(now.count(QLatin1Char('\n')));
    if (breaks == 0) {
        to.col += Size(now);
    } else {
        to = {from.line + breaks, static_cast<int>(now.size() - now.lastIndexOf('\n') - 1)};
    }
    if (to.line >= store_.Count() || Clamped(from) != from || Clamped(to) != to ||
        TextBetween(from, to) != now) {
        undo_.clear();
        redo_.clear();
        return;
    }
    SetCaret(Replace(from, to, now, then), false);
    if (undo) {
        redo_.push_back(change);
    } else {
        undo_.push_back(change);
    }
}

void TextEditing::Undo() {
    if (!CanUndo()) return;
    const Change change = std::move(undo_.back());
    undo_.pop_back();
    Apply(change, true);
}

void TextEditing::Redo() {
    if (!CanRedo()) return;
    const Change change = std::move(redo_.back());
    redo_.pop_back();
    Apply(change, false);
}

}  // namespace textpane
