// Components, controls and forms on their own: ownership, names, geometry,
// the shape's drawing, the memo's lines, posted paints, and the exception
// display.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontInfo>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <climits>
#include <thread>

#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using vcl::testing::WidgetOf;

namespace {

// Says when it goes.
class TProbe : public TComponent {
  public:
    TProbe(TComponent* Owner, int* destroyed) : TComponent(Owner), destroyed_(destroyed) {}
    ~TProbe() override { ++*destroyed_; }

  private:
    int* destroyed_;
};

QColor PixelAt(TControl* control, int x, int y) {
    return WidgetOf(control)->grab().toImage().pixelColor(x, y);
}

// Records what the exception display is given, in place of the modal box.
class DisplayRecorder {
  public:
    DisplayRecorder() {
        previous_ = Application->SetExceptionDisplay(
            [this](const AnsiString& message) { Messages.push_back(message); });
    }
    ~DisplayRecorder() { Application->SetExceptionDisplay(previous_); }
    std::vector<AnsiString> Messages;

  private:
    TApplication::TExceptionDisplay previous_;
};

// Counts the paint events the toolkit delivers to a widget.
class PaintCounter final : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int Count = 0;

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++Count;
        return false;
    }
};

}  // namespace

class ComponentsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { Application->Initialize(); }

    void ownerFreesItsComponents() {
        int destroyed = 0;
        auto* owner = new TComponent(nullptr);
        auto* first = new TProbe(owner, &destroyed);
        new TProbe(owner, &destroyed);
        QCOMPARE(int(owner->ComponentCount), 2);
        QCOMPARE(owner->Components[0], static_cast<TComponent*>(first));

        delete first;  // on its own: it leaves the owner's list
        QCOMPARE(destroyed, 1);
        QCOMPARE(int(owner->ComponentCount), 1);

        delete owner;  // takes the rest with it
        QCOMPARE(destroyed, 2);
    }

    void namesAreIdentifiersUniqueInTheOwner() {
        TComponent owner(nullptr);
        auto* a = new TComponent(&owner);
        auto* b = new TComponent(&owner);
        a->Name = "Lamp";
        QCOMPARE(owner.FindComponent("LAMP"), a);
        QVERIFY_THROWS_EXCEPTION(Exception, b->Name = "lamp");
        QVERIFY_THROWS_EXCEPTION(Exception, b->Name = "2lamps");
        QVERIFY_THROWS_EXCEPTION(Exception, (void)owner.Components[5]);
        b->Name = "Lamp2";
        QCOMPARE(AnsiString(b->Name), AnsiString("Lamp2"));
    }

    // Left, Top, Width and Height are the outer frame, whatever frame the
    // platform draws around the client area (this one draws a thin one);
    // children keep their place when the window is resized.
    void formBoundsAreTheOuterFrame() {
        TForm form(nullptr);
        auto* button = new TButton(&form);
        button->Parent = &form;
        button->SetBounds(30, 40, 75, 41);
        form.SetBounds(120, 90, 400, 300);
        form.Show();
        QWidget* window = WidgetOf(&form);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE(window->frameGeometry(), QRect(120, 90, 400, 300));
        QVERIFY(window->frameGeometry().contains(window->geometry()));
        QCOMPARE(QRect(form.Left, form.Top, form.Width, form.Height), QRect(120, 90, 400, 300));

        form.Width = 250;
        form.Top = 60;
        QTRY_COMPARE(window->frameGeometry(), QRect(120, 60, 250, 300));
        QCOMPARE(WidgetOf(button)->geometry(), QRect(30, 40, 75, 41));
    }

    // Bounds from code beyond what the toolkit holds are clamped to it (a
    // position plus a size must not overflow); a negative size is 0.
    void boundsFromCodeAreClampedToTheToolkitsRange() {
        constexpr int most = 16777215;
        TForm form(nullptr);
        auto* button = new TButton(&form);
        button->Parent = &form;
        const struct {
            int left, top, width, height;
            QRect expected;
        } cases[] = {
            {INT_MAX, INT_MIN, INT_MAX, -5, QRect(most, -most, most, 0)},
            {-1, 2, 3, INT_MIN, QRect(-1, 2, 3, 0)},
            {most, -most, most, most, QRect(most, -most, most, most)},
        };
        for (const auto& c : cases) {
            button->SetBounds(c.left, c.top, c.width, c.height);
            QCOMPARE(WidgetOf(button)->geometry(), c.expected);
            form.SetBounds(c.left, c.top, c.width, c.height);
            QCOMPARE(QRect(form.Left, form.Top, form.Width, form.Height), c.expected);
        }
        button->Left = INT_MIN;
        QCOMPARE(int(button->Left), -most);
        form.Height = INT_MAX;
        QCOMPARE(int(form.Height), most);
    }

    void shapeIsOutlinedAndFilledByItsBrush() {
        TForm form(nullptr);
        auto* shape = new TShape(&form);
        shape->Parent = &form;
        shape->SetBounds(10, 10, 65, 65);
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&form)));

        // White until a colour is set, inside a one-pixel black outline.
        QCOMPARE(TColor(shape->Brush->Color), clWhite);
        QCOMPARE(PixelAt(shape, 32, 32), QColor(Qt::white));
        for (const QPoint edge : {QPoint(0, 0), QPoint(64, 64), QPoint(0, 32), QPoint(64, 32)}) {
            QCOMPARE(PixelAt(shape, edge.x(), edge.y()), QColor(Qt::black));
        }
        QCOMPARE(PixelAt(shape, 1, 32), QColor(Qt::white));

        shape->Brush->Color = clRed;
        QTRY_COMPARE(PixelAt(shape, 32, 32), QColor(Qt::red));
        shape->Brush->Color = TColor(0x00FF8000);  // 0x00BBGGRR
        QTRY_COMPARE(PixelAt(shape, 32, 32), QColor(0x00, 0x80, 0xFF));
    }

    void memoLinesCountAsTheOriginalDoes() {
        TMemo memo(nullptr);
        TStrings* lines = memo.Lines;
        QCOMPARE(int(lines->Count), 0);
        QCOMPARE(lines->Add("first"), 0);
        QCOMPARE(lines->Add(""), 1);
        QCOMPARE(lines->Add("third"), 2);
        QCOMPARE(int(lines->Count), 3);
        QCOMPARE(lines->Strings[0], AnsiString("first"));
        QCOMPARE((*lines)[1], AnsiString(""));
        QCOMPARE(lines->Strings[2], AnsiString("third"));
        QVERIFY_THROWS_EXCEPTION(Exception, (void)lines->Strings[3]);
        QVERIFY_THROWS_EXCEPTION(Exception, (void)lines->Strings[-1]);
    }

    // Editable, Tab leaves it, and what the user types joins its lines.
    void memoTakesTyping() {
        TForm form(nullptr);
        auto* memo = new TMemo(&form);
        memo->Parent = &form;
        auto* button = new TButton(&form);
        button->Parent = &form;
        button->Left = 200;
        form.Show();
        QVERIFY(QTest::qWaitForWindowActive(WidgetOf(&form)));
        memo->SetFocus();
        QTRY_VERIFY(memo->Focused());
        memo->Lines->Add("from the program");
        QTest::keyClicks(QApplication::focusWidget(), "typed");
        QCOMPARE(int(memo->Lines->Count), 2);
        QCOMPARE(memo->Lines->Strings[1], AnsiString("typed"));
        QCOMPARE(memo->Lines->Add("next"), 2);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(button->Focused());
    }

    // OnPaint runs for every posted WM_PAINT, on the UI thread, whether or not
    // the form is on the screen.
    void postedPaintRunsOnPaintOnTheUiThread_data() {
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown") << true;
        QTest::newRow("hidden") << false;
    }
    void postedPaintRunsOnPaintOnTheUiThread() {
        QFETCH(bool, shown);
        TForm form(nullptr);
        if (shown) {
            form.Show();
            QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&form)));
        }
        QTest::qWait(0);
        std::vector<std::thread::id> painters;
        form.OnPaint = [&](TObject* sender) {
            QCOMPARE(sender, static_cast<TObject*>(&form));
            painters.push_back(std::this_thread::get_id());
        };
        BOOL posted = FALSE;
        std::thread worker([&] {
            for (int i = 0; i < 3; ++i) posted = PostMessageA(form.Handle, WM_PAINT, 0, 0);
        });
        worker.join();
        QCOMPARE(posted, TRUE);
        QTRY_VERIFY(painters.size() >= 3);
        for (std::thread::id painter : painters) QCOMPARE(painter, std::this_thread::get_id());
    }

    // A posted WM_PAINT runs OnPaint once, as one message handled once; a
    // child's redraw runs it never, although the toolkit draws the form
    // beneath a child that is not opaque (the memo's scroll bar after an
    // append, a pressed button): a handler run then would read what it shows
    // later than the poster asked. Drawing the form's own area, outside its
    // children, runs it: shown, resized, a part of it to be drawn again.
    void onPaintRunsForPostedPaintsAndTheFormsOwnArea() {
        TForm form(nullptr);
        form.SetBounds(0, 0, 320, 200);
        auto* memo = new TMemo(&form);
        memo->Parent = &form;
        memo->ScrollBars = ssVertical;
        memo->SetBounds(0, 0, 150, 100);
        auto* button = new TButton(&form);
        button->Parent = &form;
        button->SetBounds(200, 0, 75, 25);
        int runs = 0;
        form.OnPaint = [&](TObject*) { ++runs; };
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&form)));
        QTRY_VERIFY(runs > 0);
        // More lines than the memo shows: each append moves the scroll bar.
        for (int i = 0; i < 20; ++i) memo->Lines->Add("filling");
        QScrollBar* bar = qobject_cast<QAbstractScrollArea*>(WidgetOf(memo))->verticalScrollBar();
        PaintCounter barPaints(bar);
        PaintCounter buttonPaints(WidgetOf(button));
        PaintCounter formPaints(WidgetOf(&form));
        QTRY_VERIFY(bar->maximum() > 0 && barPaints.Count > 0);

        runs = 0;
        for (int turn = 1; turn <= 10; ++turn) {
            const int barPainted = barPaints.Count;
            // As a worker ends its turn; the append waits for this thread.
            std::atomic<bool> added = false;
            std::thread worker([&] {
                PostMessageA(form.Handle, WM_PAINT, 0, 0);
                memo->Lines->Add(AnsiString().sprintf("%i", turn));
                added = true;
            });
            QTRY_VERIFY(added);
            worker.join();
            QTRY_VERIFY(barPaints.Count > barPainted);
            QTest::qWait(20);  // for paints that must not run it; not a verdict
            QCOMPARE(runs, turn);
        }
        const int buttonPainted = buttonPaints.Count;
        QTest::mouseClick(WidgetOf(button), Qt::LeftButton);
        QTRY_VERIFY(buttonPaints.Count > buttonPainted);
        QTest::qWait(20);
        QCOMPARE(runs, 10);
        // The toolkit did draw the form beneath them: the case above is real.
        QVERIFY(formPaints.Count > 0);

        // Parts of the form to be drawn again, as the system asks: within a
        // child only, it has nothing of its own to draw.
        WidgetOf(&form)->update(WidgetOf(memo)->geometry());
        QTest::qWait(20);
        QCOMPARE(runs, 10);
        WidgetOf(&form)->update(QRect(160, 120, 10, 10));
        QTRY_COMPARE(runs, 11);
        form.Width = 360;
        QTRY_VERIFY(runs > 11);
        const int resized = runs;
        form.Hide();
        form.Show();
        QTRY_VERIFY(runs > resized);
    }

    void postingToADestroyedFormFails() {
        HWND handle = nullptr;
        {
            TForm form(nullptr);
            handle = form.Handle;
            QCOMPARE(PostMessageA(handle, WM_PAINT, 0, 0), TRUE);
        }
        SetLastError(0);
        QCOMPARE(PostMessageA(handle, WM_PAINT, 0, 0), FALSE);
        QCOMPARE(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        QTest::qWait(0);  // the paint queued before is dropped with the form
    }

    // An exception from a handler is shown, and the program goes on.
    void handlerExceptionsReachTheDisplay() {
        DisplayRecorder display;
        TForm form(nullptr);
        auto* button = new TButton(&form);
        button->Parent = &form;
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&form)));
        button->OnClick = [](TObject*) { throw Exception("clicked wrong"); };
        QTest::mouseClick(WidgetOf(button), Qt::LeftButton);
        button->OnClick = [](TObject*) { throw 42; };
        QTest::mouseClick(WidgetOf(button), Qt::LeftButton);
        QCOMPARE(display.Messages, (std::vector<AnsiString>{"clicked wrong", ""}));
        QVERIFY(WidgetOf(&form)->isVisible());
    }

    // Without a replacement the display is a modal box with the message,
    // titled with the application's title.
    void showExceptionShowsAModalBox() {
        QString seen;
        QString title;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            seen = box->text();
            title = box->windowTitle();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        poll.start(20);
        Application->Title = "lamp test";
        Exception error("the message");
        Application->ShowException(&error);
        QCOMPARE(seen, QString("the message"));
        QCOMPARE(title, QString("lamp test"));
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    ComponentsTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_components.moc"
