// The pane's editing without a view: appends and the memo's count of lines,
// a person's edits with undo and redo, character and word steps, and what a
// listener is told. QtCore only, no application: plain GoogleTest.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <string>
#include <utility>
#include <vector>

#include "text_editing.h"

using textpane::TextEditing;
using textpane::TextListener;
using textpane::TextPos;

namespace {

// The place after `text` written at `at`.
TextPos Past(TextPos at, QStringView text) {
    const auto breaks = static_cast<std::size_t>(text.count(u'\n'));
    if (breaks == 0) return {at.line, at.col + static_cast<int>(text.size())};
    return {at.line + breaks, static_cast<int>(text.size() - text.lastIndexOf(u'\n') - 1)};
}

// Everything a listener is told, a line each, and a check at each
// notice that the store already reads as it says.
class Recorder final : public TextListener {
  public:
    explicit Recorder(const TextEditing& editing) : editing_(editing) {}

    void LinesAppended(std::size_t first) override {
        // The new lines end with the empty one where the caret waits.
        const std::size_t count = editing_.Store().Count();
        EXPECT_LT(first, count - 1);
        EXPECT_TRUE(editing_.Store().Line(count - 1).empty());
        told.push_back("appended " + std::to_string(first));
    }
    void TextReplaced(const textpane::TextChange& change) override {
        // The text reads as the change says, from where it says.
        EXPECT_EQ(editing_.TextBetween(change.at, Past(change.at, change.inserted)),
                  change.inserted);
        EXPECT_LE(change.at.line + change.insertedLines, editing_.Store().Count());
        told.push_back(
            "replaced " + std::to_string(change.at.line) + ":" + std::to_string(change.at.col) +
            " '" + change.removed.toString().toStdString() + "' '" +
            change.inserted.toString().toStdString() + "' " + std::to_string(change.removedLines) +
            " " + std::to_string(change.insertedLines));
    }
    void CaretMoved() override {
        const TextPos caret = editing_.Caret();
        told.push_back("caret " + std::to_string(caret.line) + ":" + std::to_string(caret.col));
    }

    std::vector<std::string> Take() { return std::exchange(told, {}); }

    std::vector<std::string> told;

  private:
    const TextEditing& editing_;
};

// The lines of the store, the empty last one included.
QStringList Lines(const TextEditing& editing) {
    QStringList lines;
    for (std::size_t i = 0; i < editing.Store().Count(); ++i) lines << editing.LineText(i);
    return lines;
}

// Lines as the memo counts them, and the whole text as copying gives it.
TEST(TextEditing, AppendsCountAsTheMemoDoes) {
    struct Case {
        std::vector<std::string> appended;
        int count;
        QString text;
    };
    const Case cases[] = {
        {{}, 0, ""},
        {{""}, 1, "\n"},
        {{"1"}, 1, "1\n"},
        {{"1", "2"}, 2, "1\n2\n"},
        {{"a\nb"}, 2, "a\nb\n"},
        {{"a\r\nb\rc"}, 3, "a\nb\nc\n"},
        {{"a\n"}, 2, "a\n\n"},
        {{"\xc3\xa9t\xc3\xa9"}, 1, QString::fromUtf8("\xc3\xa9t\xc3\xa9\n")},
    };
    for (const Case& c : cases) {
        TextEditing editing;
        int expected = 0;
        for (const std::string& line : c.appended) {
            EXPECT_EQ(editing.Append(line), expected);
            expected = editing.LineCount();
        }
        EXPECT_EQ(editing.LineCount(), c.count) << c.text.toStdString();
        EXPECT_EQ(editing.Text(), c.text);
        if (c.count > 0) {
            EXPECT_EQ(QString::fromStdString(editing.Line(c.count - 1)),
                      c.text.split('\n').at(c.count - 1));
        }
    }
}

// A caret resting at the end moves on with appends; one elsewhere, or a
// selection, stays on its text. The listener hears the lines first, then
// the caret, and nothing of a caret that stayed.
TEST(TextEditing, AppendsCarryOnlyACaretAtTheEnd) {
    TextEditing editing;
    Recorder recorder(editing);
    editing.AddListener(&recorder);
    editing.Append("alpha");
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"appended 0", "caret 1:0"}));
    editing.Append("b\nc");
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"appended 1", "caret 3:0"}));

    editing.SetCaret({0, 2}, false);
    editing.SetCaret({0, 4}, true);
    recorder.Take();
    editing.Append("d");
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"appended 3"});
    EXPECT_EQ(editing.SelectedText(), QString("ph"));

    // Text typed after the last line break stays a line of its own; the
    // caret at its end moves on past the appended line.
    editing.SetCaret(editing.EndPos(), false);
    editing.Type("typed");
    recorder.Take();
    editing.Append("e");
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"appended 5", "caret 6:0"}));
    EXPECT_EQ(Lines(editing), (QStringList{"alpha", "b", "c", "d", "typed", "e", ""}));
    EXPECT_EQ(editing.LineCount(), 6);

    editing.RemoveListener(&recorder);
    editing.Append("f");
    EXPECT_TRUE(recorder.told.empty());
}

// Edits replace the selection; the listener hears which lines gave way to
// how many, then the caret where the new text ends.
TEST(TextEditing, EditsReplaceTheSelectionAndSayWhichLines) {
    TextEditing editing;
    for (const char* line : {"alpha", "beta", "gamma"}) editing.Append(line);
    Recorder recorder(editing);
    editing.AddListener(&recorder);

    editing.SetCaret({0, 3}, false);
    editing.SetCaret({2, 1}, true);
    recorder.Take();
    editing.Insert("X\r\nY");
    EXPECT_EQ(Lines(editing), (QStringList{"alpX", "Yamma", ""}));
    EXPECT_EQ(recorder.Take(),
              (std::vector<std::string>{"replaced 0:3 'ha\nbeta\ng' 'X\nY' 3 2", "caret 1:1"}));

    editing.EraseTo(editing.Step(editing.Caret(), -1, false));  // the "Y"
    editing.EraseTo(editing.Step(editing.Caret(), -1, false));  // the line break
    EXPECT_EQ(Lines(editing), (QStringList{"alpXamma", ""}));
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"replaced 1:0 'Y' '' 1 1", "caret 1:0",
                                                         "replaced 0:4 '\n' '' 2 1", "caret 0:4"}));
    // Nothing to erase, nothing to insert: no change and nothing told.
    editing.SetCaret(editing.EndPos(), false);
    recorder.Take();
    editing.EraseTo(editing.Step(editing.Caret(), 1, false));
    editing.Insert("");
    EXPECT_TRUE(recorder.Take().empty());

    editing.SelectAll();
    EXPECT_EQ(editing.SelectedText(), editing.Text());
    editing.Type("new");
    EXPECT_EQ(Lines(editing), QStringList{"new"});
    EXPECT_EQ(editing.LineCount(), 1);
    // A place outside the text is taken to the nearest inside it.
    editing.SetCaret({7, 99}, false);
    EXPECT_EQ(editing.Caret(), (TextPos{0, 3}));
}

// Typing in one go is one step of undo; a move, another kind of edit or an
// append that carries the caret ends it. Redo goes forward again, and a new
// edit drops what could be redone.
TEST(TextEditing, UndoTakesBackTypingInOneGoAndRedoRedoes) {
    TextEditing editing;
    editing.Append("one");
    editing.SetCaret({0, 3}, false);
    editing.Type("a");
    editing.Type("b");
    editing.Insert("\n");
    editing.Type("c");
    editing.SetCaret({0, 0}, false);
    editing.Type("d");
    EXPECT_EQ(Lines(editing), (QStringList{"doneab", "c", ""}));

    // A listener hears an undo as the edit it is.
    Recorder recorder(editing);
    editing.AddListener(&recorder);
    editing.Undo();
    EXPECT_EQ(Lines(editing), (QStringList{"oneab", "c", ""}));
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"replaced 0:0 'd' '' 1 1", "caret 0:0"}));
    editing.RemoveListener(&recorder);
    editing.Undo();
    editing.Undo();
    EXPECT_EQ(Lines(editing), (QStringList{"oneab", ""}));
    editing.Undo();
    EXPECT_EQ(Lines(editing), (QStringList{"one", ""}));
    EXPECT_FALSE(editing.CanUndo());
    editing.Undo();  // nothing left: nothing happens
    EXPECT_EQ(Lines(editing), (QStringList{"one", ""}));

    editing.Redo();
    EXPECT_EQ(Lines(editing), (QStringList{"oneab", ""}));
    EXPECT_EQ(editing.Caret(), (TextPos{0, 5}));
    editing.Type("z");
    EXPECT_FALSE(editing.CanRedo());

    // Typing at the end, then a line from the program: what is typed next
    // is a step of its own, and undo takes back each where it was.
    TextEditing log;
    log.Type("ab");
    log.Append("from the program");
    log.Type("c");
    EXPECT_EQ(Lines(log), (QStringList{"ab", "from the program", "c"}));
    log.Undo();
    EXPECT_EQ(Lines(log), (QStringList{"ab", "from the program", ""}));
    log.Undo();
    EXPECT_EQ(Lines(log), (QStringList{"", "from the program", ""}));
}

// Read-only: a person's edits, undo and redo do nothing and tell nothing;
// appends, moves and selections go on.
TEST(TextEditing, ReadOnlyRefusesAPersonsEditsOnly) {
    TextEditing editing;
    editing.Append("kept");
    editing.SetCaret({0, 4}, false);
    editing.Type("!");
    editing.SetReadOnly(true);
    Recorder recorder(editing);
    editing.AddListener(&recorder);
    editing.SetCaret({0, 0}, false);
    editing.SetCaret({0, 2}, true);
    recorder.Take();
    editing.Type("x");
    editing.Insert("y");
    editing.EraseTo({0, 0});
    editing.Undo();
    EXPECT_FALSE(editing.CanUndo());
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_EQ(editing.SelectedText(), QString("ke"));
    EXPECT_EQ(editing.Append("more"), 1);
    EXPECT_EQ(Lines(editing), (QStringList{"kept!", "more", ""}));
    editing.SetReadOnly(false);
    editing.Undo();
    EXPECT_EQ(Lines(editing), (QStringList{"kept", "more", ""}));
}

// Steps by character go over whole graphemes and across line ends; steps by
// word stop where the toolkit's text fields stop.
TEST(TextEditing, StepsByCharacterAndWord) {
    TextEditing editing;
    // "e" with a combining acute, then a character outside the BMP.
    editing.Append(std::string("ae\xcc\x81") + "\xf0\x9f\x99\x82" + "b");
    editing.Append("one two,,  three_four.five");
    struct Case {
        TextPos from;
        int direction;
        bool word;
        TextPos to;
    };
    const Case cases[] = {
        {{0, 1}, 1, false, {0, 3}},   // e and its accent
        {{0, 3}, 1, false, {0, 5}},   // the surrogate pair
        {{0, 5}, -1, false, {0, 3}},  //
        {{0, 6}, 1, false, {1, 0}},   // across the line end
        {{1, 0}, -1, false, {0, 6}},  //
        {{0, 0}, -1, false, {0, 0}},  // the start stays
        {{2, 0}, 1, true, {2, 0}},    // the end stays
        {{1, 0}, 1, true, {1, 4}},    // a word and the space after it
        {{1, 4}, 1, true, {1, 7}},    // a word up to the commas
        {{1, 7}, 1, true, {1, 11}},   // the commas and the spaces
        {{1, 11}, 1, true, {1, 21}},  // the underscore is part of a word
        {{1, 21}, 1, true, {1, 22}},  // the full stop alone
        {{1, 26}, -1, true, {1, 22}},
        {{1, 11}, -1, true, {1, 7}},  // back over spaces, then the commas
        {{1, 7}, -1, true, {1, 4}},
        {{1, 4}, -1, true, {1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(editing.Step(c.from, c.direction, c.word), c.to)
            << c.from.line << ":" << c.from.col << (c.direction > 0 ? " on" : " back")
            << (c.word ? " by word" : " by character");
    }

    // Double-click selection: the run of the same kind at the place.
    editing.SelectWordAt({1, 13});
    EXPECT_EQ(editing.SelectedText(), QString("three_four"));
    editing.SelectWordAt({1, 8});
    EXPECT_EQ(editing.SelectedText(), QString(",,"));
    editing.SelectWordAt({2, 0});
    EXPECT_FALSE(editing.HasSelection());
}

// The text of a range across the store's chunks reads as the lines joined.
TEST(TextEditing, TextBetweenSpansChunks) {
    TextEditing editing;
    QStringList expected;
    const int lines = static_cast<int>(textpane::LineStore::kChunkLines) * 2 + 5;
    for (int i = 0; i < lines; ++i) {
        editing.Append(std::to_string(i));
        expected << QString::number(i);
    }
    const QString text = editing.TextBetween({1, 0}, {std::size_t(lines - 1), 1});
    EXPECT_EQ(text, expected.mid(1, lines - 2).join('\n') + "\n" + expected.back().left(1));
    EXPECT_EQ(editing.Text(), expected.join('\n') + "\n");
}

}  // namespace
