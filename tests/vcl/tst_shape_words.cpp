// A shape's words (its fill colour, then its hint) as a listener and a
// sighted person meet them: the accessible name and the tooltip, made once
// from both when the handler that set them returns and never half made; a
// showing tip that follows them; F1 showing them below the shape. On the
// X11 platform with the toolkit's accessibility bridge on (see CMakeLists).
#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QPushButton>
#include <QToolTip>
#include <QtTest>
#include <utility>
#include <vector>

#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using vcl::testing::WidgetOf;

namespace {

// The name of each NameChanged a listener was told of a shape, as it read
// it then, and how often it was told of a new description.
std::vector<QString> namesHeard;
int descriptionsHeard = 0;
QObject* listenedTo = nullptr;

void Listen(QAccessibleEvent* event) {
    if (event->object() == nullptr || event->object() != listenedTo) return;
    if (event->type() == QAccessible::NameChanged) {
        namesHeard.push_back(event->accessibleInterface()->text(QAccessible::Name));
    } else if (event->type() == QAccessible::DescriptionChanged) {
        ++descriptionsHeard;
    }
}

QString NameOf(TShape* shape) {
    return QAccessible::queryAccessibleInterface(WidgetOf(shape))->text(QAccessible::Name);
}

QString DescriptionOf(TShape* shape) {
    return QAccessible::queryAccessibleInterface(WidgetOf(shape))->text(QAccessible::Description);
}

// The tip on the screen now, or null.
QWidget* ShownTip() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QTipLabel") && widget->isVisible()) return widget;
    }
    return nullptr;
}

// A form whose paint handler sets a shape's colour, then its hint, from the
// turn it is given: the program's order.
struct Form {
    Form() {
        form.SetBounds(100, 100, 445, 392);
        shape = new TShape(&form);
        shape->Parent = &form;
        shape->SetBounds(352, 32, 65, 65);
        shape->AccessibleName = "lamp";
        form.OnPaint = [this](TObject*) {
            shape->Brush->Color = turn.first;
            shape->Hint = turn.second;
            ++paints;
        };
        listenedTo = WidgetOf(shape);
        form.Show();
    }
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    ~Form() { listenedTo = nullptr; }

    // Shown, and its first paint told.
    bool Shown() const {
        return QTest::qWaitFor([this] { return NameOf(shape) == "lamp, yellow, nobody"; });
    }

    // Posts a paint of the turn and waits until the shape's words say it.
    void Paint(TColor color, const char* hint, const QString& words) {
        turn = {color, hint};
        QVERIFY(PostMessageA(form.Handle, WM_PAINT, 0, 0));
        QTRY_COMPARE(WidgetOf(shape)->toolTip(), words);
    }

    TForm form{nullptr};
    TShape* shape;
    std::pair<TColor, AnsiString> turn{clYellow, "nobody"};
    int paints = 0;  // runs of the paint handler
};

}  // namespace

class ShapeWordsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // The bridge is on but reaches no screen reader: what it would send
        // goes to Listen.
        QAccessible::installUpdateHandler(Listen);
        QTRY_VERIFY(QAccessible::isActive());
    }

    void init() {
        namesHeard.clear();
        descriptionsHeard = 0;
    }

    void cleanup() {
        QToolTip::hideText();
        QTRY_VERIFY(ShownTip() == nullptr);
    }

    // Each paint that sets the colour and then the hint is told once, by
    // its name with both; never the new colour with the last hint. The
    // description stays the control's own; the tooltip is the words.
    void aPaintIsToldOnceWithColourAndHintTogether() {
        Form f;
        QVERIFY(f.Shown());
        QCOMPARE(DescriptionOf(f.shape), QString());
        namesHeard.clear();
        const struct {
            TColor color;
            const char* hint;
            const char* words;
        } turns[] = {
            {clRed, "one", "red, one"},
            {clLime, "two", "lime green, two"},
            {clRed, "one", "red, one"},
            {clYellow, "nobody", "yellow, nobody"},
            {clLime, "two", "lime green, two"},
            {clLime, "two again", "lime green, two again"},
            {clRed, "two again", "red, two again"},
        };
        QStringList told;
        for (const auto& turn : turns) {
            f.Paint(turn.color, turn.hint, turn.words);
            QCOMPARE(NameOf(f.shape), QStringLiteral("lamp, ") + turn.words);
            told << QStringLiteral("lamp, ") + turn.words;
        }
        QCOMPARE(QStringList(namesHeard.begin(), namesHeard.end()), told);
        QCOMPARE(DescriptionOf(f.shape), QString());
        QCOMPARE(descriptionsHeard, 0);

        // A paint that changes nothing tells nothing (its words are made as
        // its handler returns, before the loop goes on).
        const int paintsBefore = f.paints;
        QVERIFY(PostMessageA(f.form.Handle, WM_PAINT, 0, 0));
        QTRY_VERIFY(f.paints > paintsBefore);
        QCOMPARE(int(namesHeard.size()), told.size());
    }

    // Set outside any handler, the words follow once the loop runs: from
    // the last of the changes made together.
    void wordsSetOutsideAHandlerFollowOnce() {
        Form f;
        QVERIFY(f.Shown());
        f.form.OnPaint = nullptr;
        namesHeard.clear();
        f.shape->Brush->Color = clNavy;
        f.shape->Brush->Color = TColor(0x336699);
        f.shape->Hint = "a hint";
        QTRY_COMPARE(NameOf(f.shape), QString("lamp, #996633, a hint"));
        QCOMPARE(WidgetOf(f.shape)->toolTip(), QString("#996633, a hint"));
        QCOMPARE(int(namesHeard.size()), 1);
        f.shape->Hint = "";
        QTRY_COMPARE(NameOf(f.shape), QString("lamp, #996633"));
        QCOMPARE(int(namesHeard.size()), 2);
    }

    // A tip on the screen follows the words where it stands: under the
    // pointer, and after F1, which shows them below the shape with the
    // focus anywhere in the window. A tip of another control stays its own.
    void aShowingTipFollowsTheWords() {
        Form f;
        auto* button = new QPushButton(QStringLiteral("other"), WidgetOf(&f.form));
        button->setToolTip(QStringLiteral("another control's tip"));
        button->setGeometry(232, 0, 75, 41);
        button->show();
        QVERIFY(f.Shown());
        QVERIFY(QTest::qWaitForWindowActive(WidgetOf(&f.form)));
        f.Paint(clRed, "one", "red, one");
        QWidget* shape = WidgetOf(f.shape);

        // Under the pointer.
        const QPoint middle = shape->mapToGlobal(shape->rect().center());
        QHelpEvent hover(QEvent::ToolTip, shape->rect().center(), middle);
        QApplication::sendEvent(shape, &hover);
        QTRY_VERIFY(ShownTip() != nullptr);
        QCOMPARE(QToolTip::text(), QString("red, one"));
        const QPoint place = ShownTip()->pos();
        f.Paint(clLime, "two", "lime green, two");
        QTRY_COMPARE(QToolTip::text(), QString("lime green, two"));
        QCOMPARE(ShownTip()->pos(), place);

        // F1, the focus on another control: below the shape.
        QToolTip::hideText();
        QTRY_VERIFY(ShownTip() == nullptr);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_F1);
        QTRY_VERIFY(ShownTip() != nullptr);
        QCOMPARE(QToolTip::text(), QString("lime green, two"));
        const QRect below = ShownTip()->geometry();
        QVERIFY2(below.top() >= shape->mapToGlobal(QPoint(0, shape->height())).y() - 1,
                 qPrintable(QString("the tip at %1,%2").arg(below.x()).arg(below.y())));
        f.Paint(clRed, "one", "red, one");
        QTRY_COMPARE(QToolTip::text(), QString("red, one"));

        // Another control's tip is left alone.
        QToolTip::showText(button->mapToGlobal(QPoint(5, 5)), button->toolTip(), button);
        QTRY_COMPARE(QToolTip::text(), QString("another control's tip"));
        // Paint returns once the words are made, which is when a tip of the
        // shape's own would have been shown again.
        f.Paint(clLime, "two", "lime green, two");
        QCOMPARE(QToolTip::text(), QString("another control's tip"));
    }

    // Two shapes in a window: F1 shows one's words, again the other's.
    void f1WithTwoShapesShowsEach() {
        Form f;
        auto* second = new TShape(&f.form);
        second->Parent = &f.form;
        second->SetBounds(10, 10, 30, 30);
        second->Brush->Color = clBlue;
        QVERIFY(f.Shown());
        QVERIFY(QTest::qWaitForWindowActive(WidgetOf(&f.form)));
        f.Paint(clRed, "one", "red, one");
        QTRY_COMPARE(WidgetOf(second)->toolTip(), QString("blue"));
        QSet<QString> shown;
        for (int press = 0; press < 2; ++press) {
            QTest::keyClick(WidgetOf(&f.form), Qt::Key_F1);
            QTRY_VERIFY(ShownTip() != nullptr);
            shown << QToolTip::text();
            QToolTip::hideText();
            QTRY_VERIFY(ShownTip() == nullptr);
        }
        QCOMPARE(shown, QSet<QString>({"red, one", "blue"}));
    }

    // A paint inside another handler's loop (an error box still open, say)
    // is told as it ends, not once the outer handler returns.
    void aPaintInsideAnotherHandlersLoopIsToldAsItEnds() {
        Form f;
        QVERIFY(f.Shown());
        bool outer = true, toldInside = false, done = false;
        f.form.OnPaint = [&](TObject*) {
            if (!outer) {
                f.shape->Brush->Color = clRed;
                f.shape->Hint = "inner";
                return;
            }
            outer = false;
            QVERIFY(PostMessageA(f.form.Handle, WM_PAINT, 0, 0));
            toldInside = QTest::qWaitFor([&] { return NameOf(f.shape) == "lamp, red, inner"; });
            done = true;
        };
        QVERIFY(PostMessageA(f.form.Handle, WM_PAINT, 0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(toldInside);
    }

    // A shape destroyed between its change and the end of the handler
    // leaves nothing to run on it.
    void aShapeGoneBeforeItsWordsAreMadeIsLeftAlone() {
        Form f;
        QVERIFY(f.Shown());
        auto* doomed = new TShape(&f.form);
        doomed->Parent = &f.form;
        f.form.OnPaint = [&](TObject*) {
            if (doomed == nullptr) return;
            doomed->Brush->Color = clRed;
            delete doomed;
            doomed = nullptr;
            f.shape->Brush->Color = clLime;
        };
        QVERIFY(PostMessageA(f.form.Handle, WM_PAINT, 0, 0));
        QTRY_COMPARE(NameOf(f.shape), QString("lamp, lime green, nobody"));
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    Application->Initialize();
    ShapeWordsTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_shape_words.moc"
