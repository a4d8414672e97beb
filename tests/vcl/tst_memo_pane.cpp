// The memo's text pane, as a person sees and uses it: lines from many
// threads, wrapping, the view following new lines, selecting and copying,
// typing and undoing, a read-only pane. (Its line store and row bookkeeping
// are tested on their own, without a toolkit: tests/textpane.)
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtTest>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text_pane.h"
#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using textpane::TextPane;
using vcl::testing::WidgetOf;

namespace {

// White space above the first row, as the pane leaves it.
constexpr int kMargin = 4;
// Right of where the caret blinks on an empty line.
constexpr int kPastTheCaret = 10;

// A plain bar standing where `bar` stands, drawn afresh.
QImage PlainBarLike(const QScrollBar* bar) {
    QScrollBar plain(bar->orientation());
    plain.setStyle(bar->style());
    plain.setPalette(bar->palette());
    plain.resize(bar->size());
    plain.setRange(bar->minimum(), bar->maximum());
    plain.setPageStep(bar->pageStep());
    plain.setValue(bar->value());
    return plain.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A form holding one memo at the log pane's place and size, with the
// program's font, shown on the offscreen screen.
class PaneWindow {
  public:
    explicit PaneWindow(int width = 225, TScrollStyle bars = ssVertical) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(16);
        WidgetOf(&form)->setFont(font);
        form.SetBounds(0, 0, 445, 392);
        memo = new TMemo(&form);
        memo->Parent = &form;
        memo->SetBounds(0, 0, width, 337);
        memo->ScrollBars = bars;
        pane = static_cast<TextPane*>(WidgetOf(memo));
    }
    PaneWindow(const PaneWindow&) = delete;
    PaneWindow& operator=(const PaneWindow&) = delete;

    bool Show() {
        form.Show();
        return QTest::qWaitForWindowExposed(WidgetOf(&form));
    }

    int RowHeight() const { return QFontMetrics(pane->font()).lineSpacing(); }
    // A point on the given row of the view, `x` pixels in.
    QPoint AtRow(int row, int x = 1) const {
        return QPoint(x, kMargin + row * RowHeight() + RowHeight() / 2);
    }
    void Click(int row, int x = 1) {
        QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, AtRow(row, x));
    }

    QStringList Lines() const {
        QStringList lines;
        for (int i = 0; i < memo->Lines->Count; ++i) {
            lines << QString::fromStdString(memo->Lines->Strings[i]);
        }
        return lines;
    }

    // What the window shows on the screen where `part` (of the pane) stands:
    // the pixels last drawn there, not a drawing made for the asking.
    QImage OnScreen(const QWidget* part) {
        QWidget* window = WidgetOf(&form);
        // The screen's pixels, at its density.
        const qreal ratio = window->devicePixelRatioF();
        const QRect place(part->mapTo(window, QPoint(0, 0)) * ratio, part->size() * ratio);
        return QGuiApplication::primaryScreen()
            ->grabWindow(window->winId())
            .toImage()
            .copy(place)
            .convertToFormat(QImage::Format_RGB32);
    }

    // Dark pixels on a row of the view, between x0 and x1.
    int InkOnRow(int row, int x0 = 0, int x1 = -1) const {
        const QImage image = pane->viewport()->grab().toImage();
        if (x1 < 0) x1 = image.width();
        int ink = 0;
        for (int y = kMargin + row * RowHeight(); y < kMargin + (row + 1) * RowHeight(); ++y) {
            for (int x = x0; x < x1; ++x) {
                if (y < image.height() && qGray(image.pixel(x, y)) < 128) ++ink;
            }
        }
        return ink;
    }

    TForm form{nullptr};
    TMemo* memo = nullptr;
    TextPane* pane = nullptr;
};

QString CopyEverything(TextPane* pane) {
    QApplication::clipboard()->clear();
    QTest::keySequence(pane, QKeySequence::SelectAll);
    QTest::keySequence(pane, QKeySequence::Copy);
    return QApplication::clipboard()->text();
}

}  // namespace

class MemoPaneTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { Application->Initialize(); }

    // Lines as Count and Strings give them, the whole text, and what select
    // all and copy put on the clipboard: each line followed by a line break
    // (the caret's empty last line is no line), and text typed after the
    // last break a line of its own.
    void linesTextAndCopyAgree_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QStringList{} << QStringList{} << "";
        QTest::newRow("appended") << QStringList{"add:1", "add:", "add:-1"}
                                  << QStringList{"1", "", "-1"} << "1\n\n-1\n";
        QTest::newRow("breaks inside an append start lines")
            << QStringList{"add:a\r\nb\nc\rd"} << QStringList{"a", "b", "c", "d"} << "a\nb\nc\nd\n";
        QTest::newRow("typed after the last line")
            << QStringList{"add:1", "type:ab"} << QStringList{"1", "ab"} << "1\nab";
        QTest::newRow("an append after typed text") << QStringList{"add:1", "type:ab", "add:2"}
                                                    << QStringList{"1", "ab", "2"} << "1\nab\n2\n";
        QTest::newRow("utf-8") << QStringList{"add:Grüße, 世界"} << QStringList{"Grüße, 世界"}
                               << "Grüße, 世界\n";
    }
    void linesTextAndCopyAgree() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, lines);
        QFETCH(QString, text);
        PaneWindow window;
        QVERIFY(window.Show());
        window.pane->setFocus();
        for (const QString& step : steps) {
            const QString value = step.section(':', 1);
            if (step.startsWith("add:")) {
                window.memo->Lines->Add(value.toStdString());
            } else {
                QTest::keyClicks(window.pane, value);
            }
        }
        QCOMPARE(window.Lines(), lines);
        QCOMPARE(window.pane->Text(), text);
        QCOMPARE(CopyEverything(window.pane), text);
        QVERIFY_THROWS_EXCEPTION(Exception, (void)window.memo->Lines->Strings[lines.size()]);
    }

    // Many threads at once, while the pane is on the screen: nothing is lost
    // and each thread's lines keep their order.
    void linesFromManyThreadsArriveInOrder() {
        PaneWindow window;
        QVERIFY(window.Show());
        constexpr int kThreads = 6;
        constexpr int kLines = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&window, t] {
                for (int i = 0; i < kLines; ++i) {
                    window.memo->Lines->Add(IntToStr(t) + ":" + IntToStr(i));
                }
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(int(window.memo->Lines->Count), kThreads * kLines, 60000);
        for (std::thread& thread : threads) thread.join();
        int next[kThreads] = {};
        for (const QString& line : window.Lines()) {
            const int t = line.section(':', 0, 0).toInt();
            QCOMPARE(line, QStringLiteral("%1:%2").arg(t).arg(next[t]++));
        }
        for (int lines : next) QCOMPARE(lines, kLines);
        QCOMPARE(window.pane->Text(), window.Lines().join('\n') + '\n');
    }

    // A line wider than the pane takes more rows, breaking between words;
    // without wrapping it keeps one row and the horizontal scroll bar
    // reaches the rest.
    void longLinesWrapAtThePanesWidth() {
        const QString longLine = "The handle is invalid and this line is far too long for the pane";
        PaneWindow window(225, ssBoth);
        QVERIFY(window.Show());
        window.memo->Lines->Add(longLine.toStdString());
        window.memo->Lines->Add("x");
        QTRY_VERIFY(window.InkOnRow(1) > 0);
        const int rows = window.pane->RowsOfLine(0);
        QVERIFY2(rows >= 3, qPrintable(QString::number(rows)));
        QCOMPARE(window.pane->RowsOfLine(1), 1);
        // "x" stands on the row after the long line's last, alone.
        QVERIFY(window.InkOnRow(rows, 0, 20) > 0);
        QCOMPARE(window.InkOnRow(rows, 20), 0);
        QCOMPARE(window.InkOnRow(rows + 1, kPastTheCaret), 0);
        QCOMPARE(window.pane->horizontalScrollBar()->maximum(), 0);

        // Wider: fewer rows. The text itself never changes.
        window.memo->Width = 450;
        QTRY_VERIFY(window.pane->RowsOfLine(0) < rows);
        window.memo->WordWrap = false;
        QCOMPARE(window.pane->RowsOfLine(0), 1);
        QTRY_VERIFY(window.InkOnRow(1, 0, 20) > 0);  // "x" right under it
        QVERIFY(window.pane->horizontalScrollBar()->maximum() > 0);
        QCOMPARE(window.Lines(), (QStringList{longLine, "x"}));
    }

    // At the bottom, the view moves on with every new line; scrolled up by
    // the wheel it stays where the person put it; back at the bottom it
    // follows again.
    void theViewFollowsNewLinesUntilScrolledUp() {
        PaneWindow window;
        QVERIFY(window.Show());
        QScrollBar* bar = window.pane->verticalScrollBar();
        for (int i = 0; i < 100; ++i) window.memo->Lines->Add(IntToStr(i));
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // The newest line is on the screen, right above the caret's empty row.
        const int lastRow = bar->pageStep() - 2;
        QTRY_VERIFY(window.InkOnRow(lastRow) > 0);
        QCOMPARE(window.InkOnRow(lastRow + 1, kPastTheCaret), 0);

        QWheelEvent up(window.AtRow(3), window.pane->viewport()->mapToGlobal(window.AtRow(3)),
                       QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                       false);
        QApplication::sendEvent(window.pane->viewport(), &up);
        const int scrolledTo = bar->value();
        QVERIFY(scrolledTo < bar->maximum());
        const int maximum = bar->maximum();
        for (int i = 0; i < 10; ++i) window.memo->Lines->Add("more");
        QCOMPARE(bar->maximum(), maximum + 10);
        QCOMPARE(bar->value(), scrolledTo);

        bar->setValue(bar->maximum());
        window.memo->Lines->Add("last");
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(bar->maximum(), maximum + 11);
    }

    // Lines arriving one by one, each after the window has been drawn (as a
    // worker's turns come): after every line, what the screen shows of the
    // scroll bar is a bar standing where it stands, its handle at the bottom.
    // Past the first few dozen lines the handle shrinks only every few lines,
    // and then no more.
    void theScrollBarOnTheScreenFollowsTheView() {
        PaneWindow window;
        QVERIFY(window.Show());
        QScrollBar* bar = window.pane->verticalScrollBar();
        const auto onScreen = [&] { return window.OnScreen(bar); };
        for (int i = 0; i < 320; ++i) {
            window.memo->Lines->Add(i % 9 == 4 ? AnsiString("WWW WWW") : IntToStr(i % 2 + 1));
            QCoreApplication::processEvents();
            QTRY_COMPARE(onScreen(), PlainBarLike(bar));
        }
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(bar->maximum() > 0);
    }

    // A bar styled to let what lies under it show through (the window's
    // background): lines arriving one by one leave on the screen what a
    // window drawn once with the same lines shows there.
    void aSeeThroughBarShowsWhatLiesUnderIt() {
        const QString seeThrough = QStringLiteral(
            "QScrollBar:vertical { background: rgba(0, 0, 255, 60); width: 14px; margin: 0; }"
            "QScrollBar::handle:vertical { background: rgba(255, 0, 0, 120); min-height: 20px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }");
        const auto lines = [](PaneWindow& window, int from, int to) {
            for (int i = from; i < to; ++i) {
                window.memo->Lines->Add(IntToStr(i % 2 + 1));
                QCoreApplication::processEvents();
            }
        };
        PaneWindow grown;
        QScrollBar* bar = grown.pane->verticalScrollBar();
        bar->setStyleSheet(seeThrough);
        QVERIFY(grown.Show());
        // The premise: drawn alone, the bar leaves pixels uncovered.
        QImage alone(bar->size(), QImage::Format_ARGB32_Premultiplied);
        alone.fill(Qt::transparent);
        bar->render(&alone, QPoint(), QRegion(), QWidget::DrawChildren);
        QVERIFY(alone.pixelColor(alone.width() / 2, alone.height() / 2).alpha() < 255);

        for (const int upTo : {60, 120}) {
            lines(grown, upTo - 60, upTo);
            PaneWindow once;
            once.pane->verticalScrollBar()->setStyleSheet(seeThrough);
            lines(once, 0, upTo);
            QVERIFY(once.Show());
            QTRY_COMPARE(grown.OnScreen(bar), once.OnScreen(once.pane->verticalScrollBar()));
        }
    }

    // Selecting with the mouse and with Shift and the arrows, and copying.
    void selectionsCopyWhatTheyCover() {
        PaneWindow window;
        QVERIFY(window.Show());
        for (const char* line : {"alpha", "beta", "gamma", "delta"}) window.memo->Lines->Add(line);
        QTest::mousePress(window.pane->viewport(), Qt::LeftButton, {}, window.AtRow(1));
        QTest::mouseMove(window.pane->viewport(), window.AtRow(3));
        QTest::mouseRelease(window.pane->viewport(), Qt::LeftButton, {}, window.AtRow(3));
        QCOMPARE(window.pane->SelectedText(), QString("beta\ngamma\n"));
        QTest::keySequence(window.pane, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QString("beta\ngamma\n"));

        window.Click(0);
        QTest::keySequence(window.pane, QKeySequence::SelectNextWord);
        QTest::keySequence(window.pane, QKeySequence::SelectNextLine);
        QCOMPARE(window.pane->SelectedText(), QString("alpha\nbeta"));
        QTest::keySequence(window.pane, QKeySequence::SelectEndOfLine);
        QCOMPARE(window.pane->SelectedText(), QString("alpha\nbeta"));
        QTest::mouseDClick(window.pane->viewport(), Qt::LeftButton, {}, window.AtRow(2, 20));
        QCOMPARE(window.pane->SelectedText(), QString("gamma"));
    }

    // Typing, deleting, a line break, pasting and undo/redo change the lines
    // where the caret is; the program's lines still go to the end.
    void typingEditsTheLines() {
        PaneWindow window;
        QVERIFY(window.Show());
        for (const char* line : {"alpha", "beta", "gamma"}) window.memo->Lines->Add(line);
        window.Click(1);
        QTRY_VERIFY(window.pane->hasFocus());
        QTest::keyClicks(window.pane, "XY");
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbeta", "gamma"}));
        QTest::keyClick(window.pane, Qt::Key_End);
        QTest::keyClick(window.pane, Qt::Key_Backspace);
        QTest::keyClick(window.pane, Qt::Key_Return);
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbet", "", "gamma"}));
        QTest::keyClick(window.pane, Qt::Key_Delete);  // joins the empty line with "gamma"
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbet", "gamma"}));

        window.memo->Lines->Add("from the program");
        QTest::keyClicks(window.pane, "!");
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbet", "!gamma", "from the program"}));

        QApplication::clipboard()->setText("one\ntwo");
        window.Click(0);
        QTest::keySequence(window.pane, QKeySequence::Paste);
        QCOMPARE(window.Lines(),
                 (QStringList{"one", "twoalpha", "XYbet", "!gamma", "from the program"}));

        // Undo takes back the person's edits, newest first (what was typed in
        // one go in one step), and redo redoes.
        QTest::keySequence(window.pane, QKeySequence::Undo);
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbet", "!gamma", "from the program"}));
        QTest::keySequence(window.pane, QKeySequence::Undo);
        QTest::keySequence(window.pane, QKeySequence::Undo);
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbet", "", "gamma", "from the program"}));
        for (int i = 0; i < 3; ++i) QTest::keySequence(window.pane, QKeySequence::Undo);
        QCOMPARE(window.Lines(), (QStringList{"alpha", "beta", "gamma", "from the program"}));
        QTest::keySequence(window.pane, QKeySequence::Redo);
        QCOMPARE(window.Lines(), (QStringList{"alpha", "XYbeta", "gamma", "from the program"}));

        // Everything selected and typed over: one line, what was typed.
        QTest::keySequence(window.pane, QKeySequence::SelectAll);
        QTest::keyClicks(window.pane, "new");
        QCOMPARE(window.Lines(), QStringList{"new"});
        QCOMPARE(window.memo->Lines->Add("next"), 1);
    }

    // The program's line goes to the end; the person's caret and selection
    // stay on the text they were on.
    void appendsLeaveTheSelectionAlone() {
        PaneWindow window;
        QVERIFY(window.Show());
        for (const char* line : {"alpha", "beta"}) window.memo->Lines->Add(line);
        window.Click(0);
        QTest::keySequence(window.pane, QKeySequence::SelectEndOfLine);
        window.memo->Lines->Add("gamma");
        QCOMPARE(window.pane->SelectedText(), QString("alpha"));
        QTest::keyClicks(window.pane, "A");
        QCOMPARE(window.Lines(), (QStringList{"A", "beta", "gamma"}));
    }

    // Read-only: nothing a person types changes the text; selecting and
    // copying still work.
    void aReadOnlyPaneStillCopies() {
        PaneWindow window;
        QVERIFY(window.Show());
        window.memo->Lines->Add("kept");
        window.memo->ReadOnly = true;
        window.Click(0);
        QTest::keyClicks(window.pane, "typed");
        QTest::keyClick(window.pane, Qt::Key_Backspace);
        QTest::keyClick(window.pane, Qt::Key_Return);
        QApplication::clipboard()->setText("pasted");
        QTest::keySequence(window.pane, QKeySequence::Paste);
        QCOMPARE(window.Lines(), QStringList{"kept"});
        QCOMPARE(CopyEverything(window.pane), QString("kept\n"));
    }

    // The view redraws only what changes: lines arriving one by one (a
    // worker's turns, now and then a wider one that scrolls up and out of
    // the view, a long line that wraps), the view scrolled by the wheel and
    // back, a selection made and dropped, lines with marks above and below
    // their row. After each, what the screen shows of the text is what
    // drawing the whole pane afresh shows.
    void theScreenShowsWhatAFreshDrawingShows() {
        PaneWindow window;
        QVERIFY(window.Show());
        window.pane->clearFocus();  // no blinking caret between the two pictures
        QWidget* view = window.pane->viewport();
        const auto onScreen = [&] { return window.OnScreen(view); };
        const auto fresh = [&] {
            return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        const auto wheel = [&](int delta) {
            QWheelEvent e(window.AtRow(3), view->mapToGlobal(window.AtRow(3)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view, &e);
        };
        const std::vector<std::function<void()>> steps = {
            [&] { window.memo->Lines->Add("a line long enough to wrap at the width of the pane"); },
            [&] { wheel(120); },
            [&] { window.memo->Lines->Add("added while scrolled up"); },
            [&] { wheel(-120); },
            [&] { wheel(-120 * 40); },
            [&] { QTest::keySequence(window.pane, QKeySequence::SelectAll); },
            [&] { window.memo->Lines->Add("added with everything selected"); },
            [&] { QTest::mouseClick(view, Qt::LeftButton, {}, window.AtRow(1)); },
            [&] {  // lines faster than the screen is drawn
                for (int k = 0; k < 3; ++k) window.memo->Lines->Add(k == 1 ? "WWW" : "1");
            },
            [&] {  // marks reaching into the rows above and below, scrolled up and out
                window.memo->Lines->Add("e\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81");
                window.memo->Lines->Add("q\xcc\xa3\xcc\xa3\xcc\xa3\xcc\xa3\xcc\xa3\xcc\xa3");
            },
        };
        for (int i = 0; i < 40; ++i) {
            window.memo->Lines->Add(i % 9 == 4 ? AnsiString("WWW WWW") : IntToStr(i % 2 + 1));
            QTRY_COMPARE(onScreen(), fresh());
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
            steps[i]();
            window.pane->clearFocus();
            QTRY_VERIFY2(onScreen() == fresh(), qPrintable(QString("after step %1").arg(i)));
            window.memo->Lines->Add(IntToStr(static_cast<int>(i)));
            QTRY_VERIFY2(onScreen() == fresh(), qPrintable(QString("after line %1").arg(i)));
        }
    }

    // Rows keep their shaped texts between paints: after a change of font
    // and colours the screen shows what a pane made with them shows, for any
    // text (marks above and below the row, right to left, a tab, a second
    // font, no ink), wrapped or not.
    void rowsFollowAChangeOfFontAndColours() {
        const char* const texts[] = {
            "1",
            "2",
            "The operation succeeded.",
            "gjpqy \xc3\x84\xc3\xb6\xc3\xbc \xe2\x82\xac",
            "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d abc",               // Hebrew, right to left
            "a\tb",                                               // a tab
            "a\U0001F600b",                                       // an emoji: a second font
            "e\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81\xcc\x81",  // accents stacked above the row
            "q\xcc\xa3\xcc\xa3\xcc\xa3\xcc\xa3\xcc\xa3\xcc\xa3",  // dots below, into the next row
            "1",
            "",  // no ink at all
            "ffi fl WWW",
            "a line wider than the pane: it wraps, or runs on beyond the view",
        };
        QFont font(QStringLiteral("DejaVu Serif"));
        font.setPixelSize(19);
        const auto restyle = [&](PaneWindow& window) {
            QPalette colours = window.pane->palette();
            colours.setColor(QPalette::Text, QColor(20, 40, 200));
            colours.setColor(QPalette::Base, QColor(255, 250, 200));
            window.pane->setPalette(colours);
            window.pane->setFont(font);
        };
        for (const bool wrap : {true, false}) {
            const TScrollStyle bars = wrap ? ssVertical : ssBoth;
            PaneWindow changed(225, bars), made(225, bars);
            for (PaneWindow* window : {&changed, &made}) {
                window->memo->WordWrap = wrap;
                if (window == &made) restyle(made);
                QVERIFY(window->Show());
                window->pane->clearFocus();  // no caret
                for (const char* text : texts) window->memo->Lines->Add(text);
            }
            QWidget* view = changed.pane->viewport();
            // Drawn once in the old font and colours, then changed.
            QTRY_VERIFY(changed.OnScreen(view).pixelColor(0, 0) ==
                        view->palette().color(QPalette::Base));
            restyle(changed);
            // The font keeps the top line in place; a pane made with it follows the end.
            for (PaneWindow* window : {&changed, &made}) {
                QScrollBar* bar = window->pane->verticalScrollBar();
                bar->setValue(bar->maximum());
            }
            QTRY_COMPARE(changed.OnScreen(view), made.OnScreen(made.pane->viewport()));
            QVERIFY(made.OnScreen(made.pane->viewport()).pixelColor(0, 0) == QColor(255, 250, 200));
        }
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    MemoPaneTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_memo_pane.moc"
