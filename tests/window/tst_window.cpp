// The main window in-process: its layout, the lamp, the log pane's error
// lines and "close".
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QtTest>
#include <atomic>
#include <climits>
#include <thread>

#include "form_test_support.h"
#include "win32_layer.h"

using form_test::Window;
using vcl::testing::WidgetOf;

namespace {

// The lamp's colour as the screen shows it, in its middle.
QColor LampOnScreen() {
    return WidgetOf(Form1->Shape1)->grab().toImage().pixelColor(32, 32);
}

// Repaints the window as the system would, running FormPaint.
void Paint() {
    Window()->repaint();
}

// The text for a code as the system gives it, or "" when it has none.
QString SystemText(DWORD code) {
    return QString::fromStdString(form_test::SystemText(code));
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { Application->Initialize(); }

    void init() { QVERIFY(form_test::ShowNewForm1()); }

    void cleanup() { form_test::EndWorkersThenDeleteForm1(); }

    void controlsStandWhereTheLayoutSays_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("tabOrder");
        QTest::newRow("Shape1") << "Shape1"
                                << "TShape" << QRect(352, 32, 65, 65) << "" << -1;
        QTest::newRow("Button1") << "Button1"
                                 << "TButton" << QRect(232, 0, 75, 41) << "start" << 0;
        QTest::newRow("Button2") << "Button2"
                                 << "TButton" << QRect(232, 48, 75, 41) << "stop" << 1;
        QTest::newRow("Memo1") << "Memo1"
                               << "TMemo" << QRect(0, 0, 225, 337) << "" << 2;
        QTest::newRow("BitBtn1") << "BitBtn1"
                                 << "TBitBtn" << QRect(232, 96, 75, 41) << "close" << 3;
    }
    void controlsStandWhereTheLayoutSays() {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QRect, bounds);
        QFETCH(QString, caption);
        QFETCH(int, tabOrder);

        const std::map<QString, TControl*> fields = {
            {"Shape1", Form1->Shape1}, {"Button1", Form1->Button1}, {"Button2", Form1->Button2},
            {"Memo1", Form1->Memo1},   {"BitBtn1", Form1->BitBtn1},
        };
        TControl* control = fields.at(name);
        QVERIFY(control != nullptr);
        QCOMPARE(Form1->FindComponent(name.toStdString()), static_cast<TComponent*>(control));
        QCOMPARE(QString::fromStdString(control->ClassName()), className);
        QCOMPARE(QRect(control->Left, control->Top, control->Width, control->Height), bounds);
        QCOMPARE(control->Parent, static_cast<TWinControl*>(Form1));

        // What the screen shows: the widget of that name, in the window's
        // client area, with the caption.
        QWidget* widget = Window()->findChild<QWidget*>(name);
        QVERIFY(widget != nullptr);
        QCOMPARE(widget->geometry(), bounds);
        QVERIFY(widget->isVisible());
        if (!caption.isEmpty()) {
            auto* button = qobject_cast<QAbstractButton*>(widget);
            QVERIFY(button != nullptr);
            QCOMPARE(button->text(), caption);
            QCOMPARE(QString::fromStdString(AnsiString(static_cast<TButton*>(control)->Caption)),
                     caption);
        }
        if (auto* win = dynamic_cast<TWinControl*>(control)) QCOMPARE(int(win->TabOrder), tabOrder);
    }

    void windowAsTheLayoutSays() {
        QCOMPARE(AnsiString(Form1->Name), AnsiString("Form1"));
        QCOMPARE(Window()->windowTitle(), QString("Form1"));
        QCOMPARE(AnsiString(Form1->Caption), AnsiString("Form1"));
        // The outer frame at 220,102, 445 by 392.
        QCOMPARE(Window()->frameGeometry(), QRect(220, 102, 445, 392));
        QCOMPARE(QRect(Form1->Left, Form1->Top, Form1->Width, Form1->Height),
                 QRect(220, 102, 445, 392));
        QCOMPARE(TColor(Form1->Color), clBtnFace);
        QCOMPARE(Window()->palette().color(QPalette::Window), vcl::testing::ScreenColor(clBtnFace));
        // 16 pixels high; "MS Sans Serif" is not on this machine, so the
        // nearest sans-serif face stands in.
        const QFont font = Window()->font();
        QCOMPARE(font.pixelSize(), 16);
        QCOMPARE(font.styleHint(), QFont::SansSerif);
        QCOMPARE(QFontInfo(WidgetOf(Form1->Button1)->font()).pixelSize(), 16);
        QVERIFY(!QFontInfo(font).fixedPitch());
        // The main window, with the log pane empty and editable.
        QCOMPARE(Application->MainForm, static_cast<TCustomForm*>(Form1));
        QCOMPARE(int(Form1->Memo1->Lines->Count), 0);
        QCOMPARE(TScrollStyle(Form1->Memo1->ScrollBars), ssVertical);
        QVERIFY(Form1->Memo1->WordWrap);
        QVERIFY(!Form1->Memo1->ReadOnly);
        // The window's own state starts empty.
        QVERIFY(Form1->Control != nullptr);
        QVERIFY(Form1->Control->MutexHandle == nullptr);
        QVERIFY(Form1->Thread1Handle == nullptr && Form1->Thread2Handle == nullptr);
        QVERIFY(Form1->MutexHandle == nullptr);
    }

    // Tab walks start → stop → log pane → close, from "start" which has the
    // focus when the window appears.
    void tabWalksTheControlsInTabOrder() {
        QVERIFY(QTest::qWaitForWindowActive(Window()));
        QTRY_VERIFY(Form1->Button1->Focused());
        for (TWinControl* next : std::vector<TWinControl*>{Form1->Button2, Form1->Memo1,
                                                           Form1->BitBtn1, Form1->Button1}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTRY_VERIFY2(next->Focused(), AnsiString(next->Name).c_str());
        }
    }

    void lampColourFollowsCurrentOwner_data() {
        QTest::addColumn<int>("owner");
        QTest::addColumn<int>("colour");
        QTest::addColumn<QColor>("onScreen");
        QTest::newRow("1: red") << 1 << int(clRed) << QColor(Qt::red);
        QTest::newRow("2: lime") << 2 << int(clLime) << QColor(Qt::green);
        QTest::newRow("0: yellow") << 0 << int(clYellow) << QColor(Qt::yellow);
        QTest::newRow("-1: yellow") << -1 << int(clYellow) << QColor(Qt::yellow);
        QTest::newRow("3: yellow") << 3 << int(clYellow) << QColor(Qt::yellow);
        QTest::newRow("INT_MIN: yellow") << INT_MIN << int(clYellow) << QColor(Qt::yellow);
        QTest::newRow("INT_MAX: yellow") << INT_MAX << int(clYellow) << QColor(Qt::yellow);
    }
    void lampColourFollowsCurrentOwner() {
        QFETCH(int, owner);
        QFETCH(int, colour);
        QFETCH(QColor, onScreen);
        // Start from another colour, so that the paint must change it.
        Form1->Shape1->Brush->Color = owner == 1 ? clLime : clRed;
        CurrentOwner = owner;
        Paint();
        QCOMPARE(int(TColor(Form1->Shape1->Brush->Color)), colour);
        QTRY_COMPARE(LampOnScreen(), onScreen);
    }

    void lampIsYellowBeforeAnyStart() {
        QTRY_COMPARE(LampOnScreen(), QColor(Qt::yellow));
        QCOMPARE(TColor(Form1->Shape1->Brush->Color), clYellow);
    }

    // A paint shows CurrentOwner as it is when the paint runs, not as it was
    // when the paint was asked for.
    void paintShowsTheValueAtPaintTime() {
        CurrentOwner = 1;
        QCOMPARE(PostMessageA(Form1->Handle, WM_PAINT, 0, 0), TRUE);
        CurrentOwner = 2;
        QTRY_COMPARE(TColor(Form1->Shape1->Brush->Color), clLime);
        QTRY_COMPARE(LampOnScreen(), QColor(Qt::green));
    }

    // While workers change the owner, a paint shows one of the owners, never
    // "no owner": the handler reads the owner once.
    void paintWhileTheOwnerChangesShowsAnOwner() {
        CurrentOwner = 1;
        std::atomic<bool> done{false};
        std::thread workers([&] {
            for (int owner = 2; !done.load(std::memory_order_relaxed); owner = 3 - owner) {
                CurrentOwner = owner;
            }
        });
        // Paints until the lamp has changed often, or up to a generous bound
        // (with one CPU free the owner changes only when the threads trade
        // places).
        QElapsedTimer clock;
        clock.start();
        long switches = 0, noOwner = 0;
        TColor last = clRed;
        for (long paints = 1; switches < 100'000; ++paints) {
            if (paints % 1024 == 0 && clock.hasExpired(form_test::kGenerousMs)) break;
            Form1->OnPaint(Form1);
            const TColor lamp = Form1->Shape1->Brush->Color;
            if (lamp == clYellow) ++noOwner;
            if (lamp != last) ++switches;
            last = lamp;
        }
        done = true;
        workers.join();
        QVERIFY2(switches >= 200, "the owner changed while the paints ran");
        QCOMPARE(noOwner, 0L);
    }

    // A worker's posted paint runs FormPaint, on the UI thread.
    void paintPostedByAWorkerRunsOnTheUiThread() {
        const TNotifyEvent formPaint = Form1->OnPaint;
        std::vector<std::thread::id> painters;
        Form1->OnPaint = [&](TObject* sender) {
            painters.push_back(std::this_thread::get_id());
            formPaint(sender);
        };
        std::thread worker([] {
            CurrentOwner = 1;
            PostMessageA(Form1->Handle, WM_PAINT, 0, 0);
        });
        worker.join();
        QTRY_COMPARE(TColor(Form1->Shape1->Brush->Color), clRed);
        QVERIFY(!painters.empty());
        for (std::thread::id painter : painters) QCOMPARE(painter, std::this_thread::get_id());
    }

    void addLastErrorLineAppendsTheSystemText_data() {
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("expected");  // "" : the system's text for the code
        QTest::newRow("a successful call") << "success"
                                           << "";
        QTest::newRow("a failed call") << "failure"
                                       << "";
        QTest::newRow("a code without text") << "no text"
                                             << "Unknown error 12345.";
    }
    void addLastErrorLineAppendsTheSystemText() {
        QFETCH(QString, after);
        QFETCH(QString, expected);
        Form1->Memo1->Lines->Add("before");
        HANDLE mutex = nullptr;
        if (after == "success") {
            SetLastError(ERROR_ACCESS_DENIED);
            mutex = CreateMutexA(nullptr, FALSE, nullptr);  // a new mutex: last error 0
            QVERIFY(mutex != nullptr);
        } else if (after == "failure") {
            QCOMPARE(CloseHandle(nullptr), FALSE);
        } else {
            SetLastError(12345);
        }
        const DWORD code = GetLastError();
        if (expected.isEmpty()) {
            expected = SystemText(code);
            QVERIFY2(!expected.isEmpty(), "the system has a text for this code");
        }

        AddLastErrorLine(Form1);

        QCOMPARE(int(Form1->Memo1->Lines->Count), 2);
        QCOMPARE(QString::fromStdString(Form1->Memo1->Lines->Strings[1]), expected);
        if (mutex != nullptr) CloseHandle(mutex);
    }

    void closeButtonClosesTheWindow() {
        QTest::mouseClick(WidgetOf(Form1->BitBtn1), Qt::LeftButton);
        QVERIFY(!Window()->isVisible());
        QVERIFY(Application->Terminated);  // the main form: the loop would end
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    WindowTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_window.moc"
