// The main window for people who use a screen reader, cannot tell red from
// green, or work with the keyboard alone: what assistive technology is told
// of each control, the lamp told in words as it changes, and start, stop and
// close driven by keys only.
#include <QAccessible>
#include <QApplication>
#include <QToolTip>
#include <QtTest>
#include <vector>

#include "form_test_support.h"
#include "win32_layer.h"

using form_test::kGenerousMs;
using form_test::Window;
using vcl::testing::WidgetOf;

namespace {

QAccessibleInterface* AccessibleOf(TControl* control) {
    return QAccessible::queryAccessibleInterface(WidgetOf(control));
}

QString AccessibleText(TControl* control, QAccessible::Text text) {
    QAccessibleInterface* accessible = AccessibleOf(control);
    return accessible != nullptr ? accessible->text(text) : QStringLiteral("(none)");
}

// What a screen reader says of the lamp when asked.
QString LampName() {
    return AccessibleText(Form1->Shape1, QAccessible::Name);
}

// The tip on the screen now, or null.
QWidget* ShownTip() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QTipLabel") && widget->isVisible()) return widget;
    }
    return nullptr;
}

void PressOnFocused(int key) {
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused != nullptr);
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(focused, Qt::Key(key), modifiers);
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

    form_test::PrivateObjectPlace objects_;

  private slots:
    void initTestCase() {
        QVERIFY(objects_.Use());
        Application->Initialize();
    }

    void init() { QVERIFY(form_test::ShowNewForm1()); }

    void cleanup() { form_test::EndWorkersThenDeleteForm1(); }

    void everyControlHasANameAndRole_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");
        QTest::newRow("start") << "Button1"
                               << "start" << int(QAccessible::Button);
        QTest::newRow("stop") << "Button2"
                              << "stop" << int(QAccessible::Button);
        QTest::newRow("close") << "BitBtn1"
                               << "close" << int(QAccessible::Button);
        QTest::newRow("log pane") << "Memo1"
                                  << "log" << int(QAccessible::EditableText);
        QTest::newRow("lamp") << "Shape1"
                              << "lamp, yellow, no worker holds the mutex"
                              << int(QAccessible::Graphic);
    }
    void everyControlHasANameAndRole() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        QFETCH(int, role);
        auto* component = dynamic_cast<TControl*>(Form1->FindComponent(control.toStdString()));
        QVERIFY(component != nullptr);
        QAccessibleInterface* accessible = AccessibleOf(component);
        QVERIFY(accessible != nullptr);
        QTRY_COMPARE(accessible->text(QAccessible::Name), name);
        QCOMPARE(int(accessible->role()), role);
        // The component's name stays the widget's, for tests and tools.
        QCOMPARE(WidgetOf(component)->objectName(), control);
        // Reachable from the window, a frame named by its caption, as a
        // screen reader walks it.
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(Window());
        QVERIFY(window != nullptr);
        QVERIFY(window->indexOfChild(accessible) >= 0);
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name), QString("Form1"));
    }

    // The lamp says its colour and who holds the mutex in words, as tooltip
    // and after its name, from each paint on; its description stays empty
    // (a screen reader would say the words twice).
    void lampTellsItsColourInWords_data() {
        QTest::addColumn<int>("owner");
        QTest::addColumn<QString>("words");
        QTest::newRow("1: red") << 1 << "red, worker 1 holds the mutex";
        QTest::newRow("2: lime green") << 2 << "lime green, worker 2 holds the mutex";
        QTest::newRow("-1: yellow") << -1 << "yellow, no worker holds the mutex";
    }
    void lampTellsItsColourInWords() {
        QFETCH(int, owner);
        QFETCH(QString, words);
        // The first paint: no owner yet.
        QTRY_COMPARE(LampName(), QString("lamp, yellow, no worker holds the mutex"));

        CurrentOwner = owner;
        QVERIFY(PostMessageA(Form1->Handle, WM_PAINT, 0, 0));
        QTRY_COMPARE(LampName(), "lamp, " + words);
        QCOMPARE(WidgetOf(Form1->Shape1)->toolTip(), words);
        QCOMPARE(AccessibleText(Form1->Shape1, QAccessible::Description), QString());
        QCOMPARE(AnsiString(Form1->Shape1->AccessibleName), AnsiString("lamp"));
    }

    // Any colour of a shape has words: the named ones by name, others by
    // value; its hint follows them, when it has one.
    void shapeDescribesAnyColour() {
        QTRY_COMPARE(LampName(), QString("lamp, yellow, no worker holds the mutex"));
        Form1->OnPaint = nullptr;  // the colours below stay
        Form1->Shape1->Hint = "";
        Form1->Shape1->Brush->Color = clNavy;
        QTRY_COMPARE(LampName(), QString("lamp, navy blue"));
        Form1->Shape1->Brush->Color = TColor(0x336699);
        QTRY_COMPARE(LampName(), QString("lamp, #996633"));
        Form1->Shape1->Hint = "a hint";
        QTRY_COMPARE(LampName(), QString("lamp, #996633, a hint"));
    }

    // A sighted person at the keyboard reads the lamp's words with F1,
    // wherever the focus is, below the lamp; the lamp takes no focus.
    void f1ShowsTheLampsWords_data() {
        QTest::addColumn<QString>("focused");
        QTest::newRow("start") << "Button1";
        QTest::newRow("log pane") << "Memo1";
        QTest::newRow("close") << "BitBtn1";
    }
    void f1ShowsTheLampsWords() {
        QFETCH(QString, focused);
        QVERIFY(QTest::qWaitForWindowActive(Window()));
        auto* control = dynamic_cast<TWinControl*>(Form1->FindComponent(focused.toStdString()));
        QVERIFY(control != nullptr);
        WidgetOf(control)->setFocus();
        QTRY_VERIFY(control->Focused());
        CurrentOwner = 2;
        QVERIFY(PostMessageA(Form1->Handle, WM_PAINT, 0, 0));
        QTRY_COMPARE(LampName(), QString("lamp, lime green, worker 2 holds the mutex"));

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        QTRY_VERIFY(ShownTip() != nullptr);
        QCOMPARE(QToolTip::text(), QString("lime green, worker 2 holds the mutex"));
        QWidget* lamp = WidgetOf(Form1->Shape1);
        QVERIFY(ShownTip()->geometry().top() >=
                lamp->mapToGlobal(QPoint(0, lamp->height())).y() - 1);
        QVERIFY(control->Focused());
        QVERIFY(lamp->focusPolicy() == Qt::NoFocus);
        // The next key puts the tip away and goes where it always went.
        CurrentOwner = 1;
        QVERIFY(PostMessageA(Form1->Handle, WM_PAINT, 0, 0));
        QTRY_COMPARE(QToolTip::text(), QString("red, worker 1 holds the mutex"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(ShownTip() == nullptr);
    }

    // Start, stop and close by keys alone: the focus starts on "start", Tab
    // walks the stored tab order, Space or Enter presses the focused button.
    void keyboardAloneStartsStopsAndCloses_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    }
    void keyboardAloneStartsStopsAndCloses() {
        QFETCH(int, key);
        QVERIFY(QTest::qWaitForWindowActive(Window()));
        QTRY_VERIFY(Form1->Button1->Focused());

        // start: the workers take turns; the lamp lights and the log grows.
        PressOnFocused(key);
        QTRY_VERIFY_WITH_TIMEOUT(Form1->Memo1->Lines->Count >= 2, kGenerousMs);
        QTRY_VERIFY_WITH_TIMEOUT(LampName() == "lamp, red, worker 1 holds the mutex" ||
                                     LampName() == "lamp, lime green, worker 2 holds the mutex",
                                 kGenerousMs);

        // stop: the workers end (one in the middle of its turn finishes it
        // and may name itself the owner again); then the lamp tells what
        // CurrentOwner holds.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(Form1->Button2->Focused());
        PressOnFocused(key);
        QTRY_VERIFY_WITH_TIMEOUT(GetRunningThreadCount() == 0, kGenerousMs);
        QVERIFY(PostMessageA(Form1->Handle, WM_PAINT, 0, 0));
        const int owner = CurrentOwner;
        QTRY_COMPARE(LampName(), owner == 1 ? QString("lamp, red, worker 1 holds the mutex")
                                 : owner == 2
                                     ? QString("lamp, lime green, worker 2 holds the mutex")
                                     : QString("lamp, yellow, no worker holds the mutex"));
        QVERIFY(Window()->isVisible());

        // close, past the log pane: the window goes and the loop would end.
        for (TWinControl* next : std::vector<TWinControl*>{Form1->Memo1, Form1->BitBtn1}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTRY_VERIFY2(next->Focused(), AnsiString(next->Name).c_str());
        }
        PressOnFocused(key);
        QTRY_VERIFY(!Window()->isVisible());
        QVERIFY(Application->Terminated);
    }

    // Enter with a modifier is not a press (a press runs the click at once:
    // start would have made its workers by now).
    void enterWithAModifierPressesNothing() {
        QTRY_VERIFY(Form1->Button1->Focused());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::AltModifier);
        QCOMPARE(GetRunningThreadCount(), DWORD(0));
        QVERIFY(Form1->MutexHandle == nullptr);
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    AccessibilityTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_accessibility.moc"
