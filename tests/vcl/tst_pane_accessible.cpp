// The memo's text pane as assistive technology reads it: its text interface
// in characters (code points, as AT-SPI counts them; a line break is one),
// ranges and units across lines, blocks and non-ASCII text, the caret and
// the selection both ways, and the events a listener is told of appends,
// edits and caret moves. (Through the real accessibility bus, with the real
// program: tests/realwindow/screen_reader_test.py.)
#include <QAccessible>
#include <QApplication>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QtTest>
#include <string>
#include <utility>
#include <vector>

#include "text_pane.h"
#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using textpane::TextPane;
using vcl::testing::WidgetOf;

namespace {

// What a listener was told, as the bridge would pass it on.
struct Heard {
    QAccessible::Event type;
    int position;
    QString removed, inserted;
};
std::vector<Heard> heard;

void Listen(QAccessibleEvent* event) {
    if (dynamic_cast<TextPane*>(event->object()) == nullptr) return;
    switch (event->type()) {
        case QAccessible::TextInserted: {
            auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
            heard.push_back({e->type(), e->changePosition(), {}, e->textInserted()});
            break;
        }
        case QAccessible::TextRemoved: {
            auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
            heard.push_back({e->type(), e->changePosition(), e->textRemoved(), {}});
            break;
        }
        case QAccessible::TextUpdated: {
            auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
            heard.push_back({e->type(), e->changePosition(), e->textRemoved(), e->textInserted()});
            break;
        }
        case QAccessible::TextCaretMoved: {
            auto* e = static_cast<QAccessibleTextCursorEvent*>(event);
            heard.push_back({e->type(), e->cursorPosition(), {}, {}});
            break;
        }
        case QAccessible::TextSelectionChanged: {
            auto* e = static_cast<QAccessibleTextSelectionEvent*>(event);
            heard.push_back(
                {e->type(), e->selectionStart(), {}, QString::number(e->selectionEnd())});
            break;
        }
        default:
            break;
    }
}

// The text as code points: what a screen reader's offsets count.
QString Chars(const std::vector<uint>& codePoints, int from, int to) {
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.data()) + from,
                             to - from);
}

std::vector<uint> CodePoints(const QString& text) {
    const QList<uint> ucs4 = text.toUcs4();
    return {ucs4.begin(), ucs4.end()};
}

// Typed as one key press, as an input method gives a character that takes
// two UTF-16 units.
void Type(QWidget* widget, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
}

// A memo on a form, shown, with its pane and the pane's text interface.
class Pane {
  public:
    Pane() {
        form.SetBounds(0, 0, 445, 392);
        memo = new TMemo(&form);
        memo->Parent = &form;
        memo->SetBounds(0, 0, 225, 337);
        memo->ScrollBars = ssVertical;
        pane = static_cast<TextPane*>(WidgetOf(memo));
        form.Show();
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;
    QAccessibleInterface* Accessible() const { return QAccessible::queryAccessibleInterface(pane); }
    QAccessibleTextInterface* Text() const { return Accessible()->textInterface(); }

    TForm form{nullptr};
    TMemo* memo;
    TextPane* pane;
};

// Lines whose characters are one, two, three and four bytes and one or two
// UTF-16 units, and empty lines.
const QStringList kMixed = {QStringLiteral("äöü"), QStringLiteral("a😀b c"), QString(),
                            QStringLiteral("plain words here"), QStringLiteral("€ 𝄞")};

}  // namespace

class PaneAccessibleTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // The toolkit's bridge is on (see WinMain) but reaches no bus: what
        // it would send goes to Listen.
        QAccessible::installUpdateHandler(Listen);
        QTRY_VERIFY(QAccessible::isActive());
    }

    void init() { heard.clear(); }

    // Editable multi-line text, with the text interface.
    void roleAndStates() {
        Pane p;
        QAccessibleInterface* accessible = p.Accessible();
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->role(), QAccessible::EditableText);
        QVERIFY(accessible->state().multiLine);
        QVERIFY(accessible->state().editable);
        QVERIFY(p.Text() != nullptr);
        p.memo->ReadOnly = true;
        QVERIFY(accessible->state().readOnly);
        QVERIFY(!accessible->state().editable);
    }

    // Every range of a text of mixed lines, in characters, is the text
    // copying gives, cut at those characters.
    void rangesCountCharacters() {
        Pane p;
        for (const QString& line : kMixed) p.memo->Lines->Add(line.toStdString());
        const QString whole = p.pane->Text();
        const std::vector<uint> chars = CodePoints(whole);
        QAccessibleTextInterface* text = p.Text();
        QCOMPARE(text->characterCount(), int(chars.size()));
        QCOMPARE(text->text(0, text->characterCount()), whole);
        for (int from = 0; from <= int(chars.size()); ++from) {
            for (int to = from; to <= int(chars.size()); ++to) {
                QCOMPARE(text->text(from, to), Chars(chars, from, to));
            }
        }
        // Out of range: clamped, never a crash.
        QCOMPARE(text->text(-5, 3), Chars(chars, 0, 3));
        QCOMPARE(text->text(3, 1 << 30), Chars(chars, 3, int(chars.size())));
        QCOMPARE(text->text(4, 2), QString());
    }

    // Units at an offset: a character (an emoji is one), a word, a line with
    // its break; before and after step to the neighbours.
    void unitsAtAnOffset_data() {
        QTest::addColumn<int>("boundary");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("at");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        // The text: "äöü\na😀b c\n\nplain words here\n€ 𝄞\n"
        const int chars = int(QAccessible::CharBoundary);
        const int words = int(QAccessible::WordBoundary);
        const int lines = int(QAccessible::LineBoundary);
        QTest::newRow("char ö") << chars << 1 << "ö"
                                << "ä"
                                << "ü";
        QTest::newRow("char emoji") << chars << 5 << "😀"
                                    << "a"
                                    << "b";
        QTest::newRow("char clef") << chars << 30 << "𝄞"
                                   << " "
                                   << "\n";
        QTest::newRow("word") << words << 18 << "words"
                              << " "
                              << " ";
        QTest::newRow("line äöü") << lines << 2 << "äöü\n"
                                  << ""
                                  << "a😀b c\n";
        QTest::newRow("line emoji") << lines << 6 << "a😀b c\n"
                                    << "äöü\n"
                                    << "\n";
        QTest::newRow("empty line") << lines << 10 << "\n"
                                    << "a😀b c\n"
                                    << "plain words here\n";
        QTest::newRow("line at its break") << lines << 27 << "plain words here\n"
                                           << "\n"
                                           << "€ 𝄞\n";
    }
    void unitsAtAnOffset() {
        QFETCH(int, boundary);
        QFETCH(int, offset);
        QFETCH(QString, at);
        QFETCH(QString, before);
        QFETCH(QString, after);
        Pane p;
        for (const QString& line : kMixed) p.memo->Lines->Add(line.toStdString());
        const auto type = QAccessible::TextBoundaryType(boundary);
        QAccessibleTextInterface* text = p.Text();
        int start = -2, end = -2;
        QCOMPARE(text->textAtOffset(offset, type, &start, &end), at);
        QCOMPARE(text->text(start, end), at);
        QVERIFY(start <= offset && offset < end);
        QCOMPARE(text->textBeforeOffset(offset, type, &start, &end), before);
        if (!before.isEmpty()) QCOMPARE(text->text(start, end), before);
        QCOMPARE(text->textAfterOffset(offset, type, &start, &end), after);
        if (!after.isEmpty()) QCOMPARE(text->text(start, end), after);
    }

    // Many lines past many blocks of the offset index, non-ASCII among
    // them, then an edit in the middle: every place still maps to the
    // same text as the whole text gives.
    void offsetsAcrossBlocksAndAfterAnEdit() {
        Pane p;
        for (int i = 0; i < 3000; ++i) {
            p.memo->Lines->Add(i % 7 == 0 ? "ä" + std::to_string(i) : std::to_string(i));
        }
        QAccessibleTextInterface* text = p.Text();
        auto agree = [&] {
            const std::vector<uint> chars = CodePoints(p.pane->Text());
            QCOMPARE(text->characterCount(), int(chars.size()));
            QRandomGenerator random(12);
            for (int i = 0; i < 400; ++i) {
                const int from = random.bounded(int(chars.size()));
                const int to = std::min(int(chars.size()), from + random.bounded(40));
                QCOMPARE(text->text(from, to), Chars(chars, from, to));
                int start = 0, end = 0;
                const QString line =
                    text->textAtOffset(from, QAccessible::LineBoundary, &start, &end);
                QCOMPARE(line, Chars(chars, start, end));
                QVERIFY(line.endsWith('\n'));
                QVERIFY(start == 0 || chars[start - 1] == '\n');
            }
        };
        agree();
        // A person's edit near the top: everything after it moves.
        text->setCursorPosition(5);
        Type(p.pane, QStringLiteral("😀"));
        QTest::keyClicks(p.pane, QStringLiteral("x"));
        QTest::keyClick(p.pane, Qt::Key_Return);
        agree();
        QTest::keyClick(p.pane, Qt::Key_Backspace);
        QTest::keyClick(p.pane, Qt::Key_Backspace);
        agree();
    }

    // A line that wraps is read row by row, as the screen shows it: each
    // line at an offset is one row (the characters that share its top), the
    // next line is the next row, and the rows together are the line with its
    // break. So again after the pane is made wider, and for the line while
    // it is far out of view; the caret's line follows Down to the next row.
    void linesAreTheRowsOnTheScreen() {
        Pane p;
        const QString wrapped =
            QStringLiteral("The handle is not valid: it was never opened or is already closed.");
        p.memo->Lines->Add("1");
        p.memo->Lines->Add(wrapped.toStdString());
        p.memo->Lines->Add("2");
        QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&p.form)));
        QAccessibleTextInterface* text = p.Text();
        const int first = 2;                           // after "1\n"
        const int last = first + int(wrapped.size());  // its line break
        auto top = [&](int offset) { return text->characterRect(offset).top(); };
        // The rows, read line by line from the wrapped line's start; each
        // checked against where its characters stand.
        auto rows = [&](QStringList& read) {
            read.clear();
            int at = first;
            while (at <= last) {
                int start = -1, end = -1;
                const QString row = text->textAtOffset(at, QAccessible::LineBoundary, &start, &end);
                QCOMPARE(start, at);
                QVERIFY2(end > start, qPrintable(row));
                QCOMPARE(row, text->text(start, end));
                for (int offset = start; offset < std::min(end, last); ++offset) {
                    QCOMPARE(top(offset), top(start));
                    int s = -1, e = -1;
                    text->textAtOffset(offset, QAccessible::LineBoundary, &s, &e);
                    QCOMPARE(std::pair(s, e), std::pair(start, end));
                }
                if (end <= last) {
                    QVERIFY2(top(end) > top(start), qPrintable(row));  // the next row
                    int s = -1, e = -1;
                    const QString next =
                        text->textAfterOffset(at, QAccessible::LineBoundary, &s, &e);
                    QCOMPARE(s, end);
                    QCOMPARE(next, text->textAtOffset(end, QAccessible::LineBoundary, &s, &e));
                    QCOMPARE(text->textBeforeOffset(end, QAccessible::LineBoundary, &s, &e), row);
                }
                read << row;
                at = end;
            }
            QCOMPARE(read.join(QString()), wrapped + '\n');
            QCOMPARE(int(read.size()), p.pane->RowsOfLine(1));
        };
        QStringList narrow, wide, far;
        rows(narrow);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(narrow.size() >= 2, qPrintable(narrow.join('|')));
        // The line before and after it are rows of their own.
        int start = -1, end = -1;
        QCOMPARE(text->textBeforeOffset(first, QAccessible::LineBoundary, &start, &end),
                 QStringLiteral("1\n"));
        QCOMPARE(text->textAfterOffset(last - 1, QAccessible::LineBoundary, &start, &end),
                 QStringLiteral("2\n"));

        // The caret's line: Down from the first row reaches the second.
        p.pane->setFocus();
        text->setCursorPosition(first + 1);
        QCOMPARE(
            text->textAtOffset(text->cursorPosition(), QAccessible::LineBoundary, &start, &end),
            narrow[0]);
        QTest::keyClick(p.pane, Qt::Key_Down);
        QCOMPARE(
            text->textAtOffset(text->cursorPosition(), QAccessible::LineBoundary, &start, &end),
            narrow[1]);

        // Wider: fewer, longer rows.
        p.memo->Width = 400;
        rows(wide);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(wide.size() < narrow.size(), qPrintable(wide.join('|')));
        QVERIFY(wide[0].size() > narrow[0].size());

        // Far out of view, below many lines and scrolled to the end.
        for (int i = 0; i < 3000; ++i) p.memo->Lines->Add(std::to_string(i));
        p.memo->Width = 225;
        QVERIFY(p.pane->verticalScrollBar()->value() > 100);
        rows(far);
        QCOMPARE(far, narrow);
    }

    // The caret and the selection, set by a listener and by a person, read
    // back in characters.
    void caretAndSelectionBothWays() {
        Pane p;
        for (const QString& line : kMixed) p.memo->Lines->Add(line.toStdString());
        QAccessibleTextInterface* text = p.Text();
        text->setCursorPosition(6);  // after the emoji
        QCOMPARE(text->cursorPosition(), 6);
        QTest::keyClick(p.pane, Qt::Key_Left);  // over the emoji: one character
        QCOMPARE(text->cursorPosition(), 5);
        QCOMPARE(text->selectionCount(), 0);

        text->setSelection(0, 1, 6);
        int start = -1, end = -1;
        text->selection(0, &start, &end);
        QCOMPARE(std::pair(start, end), std::pair(1, 6));
        QCOMPARE(p.pane->SelectedText(), QStringLiteral("öü\na😀"));
        QTest::keyClick(p.pane, Qt::Key_Right, Qt::ShiftModifier);
        text->selection(0, &start, &end);
        QCOMPARE(std::pair(start, end), std::pair(1, 7));
        text->removeSelection(0);
        QCOMPARE(text->selectionCount(), 0);
        QCOMPARE(text->cursorPosition(), 7);
    }

    // Each append is one insertion at the old end, with its text as
    // copying gives it; lines added with breaks in them are one insertion.
    void appendsAreAnnounced() {
        Pane p;
        p.memo->Lines->Add("äöü");
        p.memo->Lines->Add("1");
        p.memo->Lines->Add("a😀\nb");
        QCOMPARE(int(heard.size()), 3);
        const Heard expected[] = {{QAccessible::TextInserted, 0, {}, QStringLiteral("äöü\n")},
                                  {QAccessible::TextInserted, 4, {}, QStringLiteral("1\n")},
                                  {QAccessible::TextInserted, 6, {}, QStringLiteral("a😀\nb\n")}};
        for (std::size_t i = 0; i < heard.size(); ++i) {
            QCOMPARE(heard[i].type, expected[i].type);
            QCOMPARE(heard[i].position, expected[i].position);
            QCOMPARE(heard[i].inserted, expected[i].inserted);
        }
        QCOMPARE(p.Text()->characterCount(), 11);
    }

    // Text typed after the last line break, then an append: the append's
    // text begins with the break that ends the typed line.
    void appendAfterTypedText() {
        Pane p;
        p.memo->Lines->Add("1");
        p.pane->setFocus();
        QTest::keyClick(p.pane, Qt::Key_End, Qt::ControlModifier);
        Type(p.pane, QStringLiteral("é"));
        heard.clear();
        p.memo->Lines->Add("2");
        QCOMPARE(int(heard.size()), 1);
        QCOMPARE(heard[0].position, 3);
        QCOMPARE(heard[0].inserted, QStringLiteral("\n2\n"));
        QCOMPARE(p.Text()->text(0, p.Text()->characterCount()), QStringLiteral("1\né\n2\n"));
    }

    // A person's edits: typing inserts, deleting removes, typing over a
    // selection replaces; each then moves the caret; a selection by keys
    // is told.
    void editsAndCaretMovesAreAnnounced() {
        Pane p;
        p.memo->Lines->Add("ab");
        p.pane->setFocus();
        p.Text()->setCursorPosition(1);
        heard.clear();
        Type(p.pane, QStringLiteral("😀"));
        QCOMPARE(int(heard.size()), 2);
        QCOMPARE(heard[0].type, QAccessible::TextInserted);
        QCOMPARE(heard[0].position, 1);
        QCOMPARE(heard[0].inserted, QStringLiteral("😀"));
        QCOMPARE(heard[1].type, QAccessible::TextCaretMoved);
        QCOMPARE(heard[1].position, 2);

        heard.clear();
        QTest::keyClick(p.pane, Qt::Key_Backspace);
        QCOMPARE(heard[0].type, QAccessible::TextRemoved);
        QCOMPARE(heard[0].position, 1);
        QCOMPARE(heard[0].removed, QStringLiteral("😀"));

        heard.clear();
        QTest::keyClick(p.pane, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(int(heard.size()), 2);
        QCOMPARE(heard[0].type, QAccessible::TextCaretMoved);
        QCOMPARE(heard[0].position, 2);
        QCOMPARE(heard[1].type, QAccessible::TextSelectionChanged);
        QCOMPARE(heard[1].position, 1);
        QCOMPARE(heard[1].inserted, QStringLiteral("2"));

        heard.clear();
        Type(p.pane, QStringLiteral("ü"));
        QCOMPARE(heard[0].type, QAccessible::TextUpdated);
        QCOMPARE(heard[0].position, 1);
        QCOMPARE(heard[0].removed, QStringLiteral("b"));
        QCOMPARE(heard[0].inserted, QStringLiteral("ü"));
        QCOMPARE(p.Text()->text(0, p.Text()->characterCount()), QStringLiteral("aü\n"));
    }

    // Where a character stands, and back: the offset at a character's box
    // is that character.
    void characterBoxesAndPoints() {
        Pane p;
        for (const QString& line : kMixed) p.memo->Lines->Add(line.toStdString());
        QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&p.form)));
        QAccessibleTextInterface* text = p.Text();
        for (int offset : {0, 2, 4, 5, 6, 12, 29}) {
            const QRect box = text->characterRect(offset);
            QVERIFY2(box.isValid(), qPrintable(QString::number(offset)));
            QCOMPARE(text->offsetAtPoint(box.center() - QPoint(box.width() / 4, 0)), offset);
        }
        QVERIFY(text->characterRect(4).top() > text->characterRect(0).top());  // the next line
        QCOMPARE(text->offsetAtPoint(QPoint(-10000, -10000)), -1);
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    Application->Initialize();
    PaneAccessibleTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_pane_accessible.moc"
