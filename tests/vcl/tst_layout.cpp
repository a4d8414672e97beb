// The layout reader: a form built from its text, and text that must not
// build one.
#include <QApplication>
#include <QFontInfo>
#include <QPushButton>
#include <QtTest>

#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using vcl::testing::WidgetOf;

namespace {

// A form whose layout the test hands over as text.
class TLayoutForm : public TForm {
  public:
    // These pointers must be declared before Published. Members are initialised in order of
    // declaration, so a pointer declared after it would be set back to null once Published had
    // filled it.
    TButton* Button1 = nullptr;
    TBitBtn* BitBtn1 = nullptr;
    TMemo* Memo1 = nullptr;
    TShape* Shape1 = nullptr;
    // Both buttons of the good layout share this handler; the stored senders show which was
    // clicked, and in what order.
    void ButtonClick(TObject* Sender) { Clicks.push_back(Sender); }
    void FormPaint(TObject*) { ++Paints; }

    // Also ahead of Published, so that the list and the counter exist before the layout can bind a
    // handler that uses them.
    std::vector<TObject*> Clicks;
    int Paints = 0;

  private:
    // Constructing this member is what builds the form from the layout, so it stays the last data
    // member.
    TPublished<TLayoutForm> Published;

  public:
    // The table ties names in the text to members: fields that receive controls, and methods that
    // handle events. When a layout is refused, the exception leaves this constructor and
    // ~TLayoutForm never runs; the members already built and the TForm base are unwound instead.
    TLayoutForm(TComponent* Owner, const AnsiString& Layout)
        : TForm(Owner),
          Published(this,
                    {
                        {"Button1", &TLayoutForm::Button1},
                        {"BitBtn1", &TLayoutForm::BitBtn1},
                        {"Memo1", &TLayoutForm::Memo1},
                        {"Shape1", &TLayoutForm::Shape1},
                        {"ButtonClick", &TLayoutForm::ButtonClick},
                        {"FormPaint", &TLayoutForm::FormPaint},
                    },
                    Layout) {}
};

// A form read from its resource, TRESOURCEFORM, compiled into this test.
class TResourceForm : public TForm {
  public:
    TButton* Button1 = nullptr;

  private:
    // With no layout text given, the resource is used. This initialiser runs after the TForm base
    // is constructed and Button1 is null, so it may use both.
    TPublished<TResourceForm> Published{this, {{"Button1", &TResourceForm::Button1}}};

  public:
    explicit TResourceForm(TComponent* Owner) : TForm(Owner) {}
};

// A form that has no resource.
class TMissingForm : public TForm {
    // The table is empty because nothing gets as far as being bound: the error comes while this
    // member is constructed.
    TPublished<TMissingForm> Published{this, {}};

  public:
    explicit TMissingForm(TComponent* Owner) : TForm(Owner) {}
};

// The values are chosen so that a skipped conversion shows: a doubled quote, a character code (#33
// is '!'), a hexadecimal colour, a negative Top and a string in two parts. The tab orders run
// against the order of the objects: Button1 comes first in the text but has 1, BitBtn1 has 0.
const char* const kGoodLayout = R"(object LayoutForm: TLayoutForm
  Left = 10
  Top = 20
  Width = 300
  Height = 200
  Caption = 'It''s a form'#33
  Color = $00FF00
  Font.Name = 'DejaVu Sans'
  Font.Height = -13
  Font.Style = [fsBold]
  OnPaint = FormPaint
  object Shape1: TShape
    Left = 5
    Top = -3
    Brush.Color = clRed
  end
  object Button1: TButton
    Left = 100
    Top = 10
    Caption = 'go'
    TabOrder = 1
    OnClick = ButtonClick
  end
  object BitBtn1: TBitBtn
    Left = 100
    Top = 50
    Caption = 'l' +
      'ong'
    TabOrder = 0
    OnClick = ButtonClick
  end
  object Memo1: TMemo
    Left = 0
    Top = 100
    ScrollBars = ssBoth
    WordWrap = False
  end
end
)";

}  // namespace

// Qt Test runs each private slot as a test, apart from initTestCase, which runs once before them,
// and the _data slot, which supplies rows to the test of the same name.
class LayoutTest : public QObject {
    Q_OBJECT

  private slots:
    // This needs the QApplication that WinMain creates before it starts the tests.
    void initTestCase() { Application->Initialize(); }

    void buildsTheFormFromText() {
        TLayoutForm form(nullptr, kGoodLayout);

        QCOMPARE(AnsiString(form.Name), AnsiString("LayoutForm"));
        QCOMPARE(AnsiString(form.Caption), AnsiString("It's a form!"));
        // $00FF00 reads as 0x00BBGGRR: blue 0, green FF, red 0.
        QCOMPARE(TColor(form.Color), clLime);
        QCOMPARE(int(form.Left), 10);
        QCOMPARE(int(form.Width), 300);
        // The stored face, which this machine has, at the stored height.
        const QFontInfo font(WidgetOf(&form)->font());
        // QFontInfo describes the font actually matched, not the one asked for, so a substituted
        // face would fail here.
        QCOMPARE(font.family(), QString("DejaVu Sans"));
        // A negative Font.Height gives the character height in pixels, so -13 becomes 13.
        QCOMPARE(font.pixelSize(), 13);
        QVERIFY(font.bold());

        // Each object in its published field, of its class, with its values.
        QVERIFY(form.Shape1 && form.Button1 && form.BitBtn1 && form.Memo1);
        QCOMPARE(form.Shape1->ClassName(), AnsiString("TShape"));
        QCOMPARE(form.BitBtn1->ClassName(), AnsiString("TBitBtn"));
        // The lookup ignores case: the object is called Button1 in the text.
        QCOMPARE(form.FindComponent("button1"), static_cast<TComponent*>(form.Button1));
        QCOMPARE(int(form.Shape1->Top), -3);
        QCOMPARE(TColor(form.Shape1->Brush->Color), clRed);
        QCOMPARE(AnsiString(form.Button1->Caption), AnsiString("go"));
        QCOMPARE(AnsiString(form.BitBtn1->Caption), AnsiString("long"));
        QCOMPARE(int(form.BitBtn1->TabOrder), 0);
        QCOMPARE(int(form.Button1->TabOrder), 1);
        QCOMPARE(TScrollStyle(form.Memo1->ScrollBars), ssBoth);
        QVERIFY(!form.Memo1->WordWrap);
        // The nesting is checked twice, as the component's Parent and as the parent of the Qt
        // widget beneath it.
        QCOMPARE(form.Button1->Parent, static_cast<TWinControl*>(&form));
        QCOMPARE(WidgetOf(form.Button1)->parentWidget(), WidgetOf(&form));

        // Events are bound to the published methods, and reach them through
        // the toolkit.
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(WidgetOf(&form)));
        QTest::mouseClick(WidgetOf(form.Button1), Qt::LeftButton);
        QTest::mouseClick(WidgetOf(form.BitBtn1), Qt::LeftButton);
        // mouseClick delivers its events before it returns, so the clicks can be compared at once.
        // The paint count below is polled instead, because painting waits for the event loop.
        QCOMPARE(form.Clicks, (std::vector<TObject*>{form.Button1, form.BitBtn1}));
        QTRY_VERIFY(form.Paints > 0);
    }

    void buildsTheFormFromItsResource() {
        TResourceForm form(nullptr);
        // A null field ends the test here, before the next line would dereference it.
        QVERIFY(form.Button1 != nullptr);
        QCOMPARE(AnsiString(form.Button1->Caption), AnsiString("from the resource"));
        QCOMPARE(AnsiString(form.Caption), AnsiString("Resource"));
    }

    void missingResourceIsAnError() {
        try {
            TMissingForm form(nullptr);
            // Reached only if the constructor returned; QFAIL records the failure and leaves the
            // test.
            QFAIL("a form without its resource was built");
        } catch (const EReadError& e) {
            // The resource name is the class name in capitals. The whole message is compared, not
            // just a part.
            QCOMPARE(e.Message, AnsiString("Resource TMISSINGFORM not found"));
        }
    }

    // Each row is a layout and the fragments its error must contain. The rows cover both errors of
    // syntax and well-formed text that does not fit TLayoutForm.
    void rejectsMalformedLayouts_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("bad syntax") << "object F: TLayoutForm\n  Left 220\nend\n"
                                    << QStringList{"line 2", "expected '=' after Left"};
        QTest::newRow("unknown class")
            << "object F: TLayoutForm\n  object Button1: TButtn\n  end\nend\n"
            << QStringList{"line 2", "unknown class TButtn (for Button1)"};
        QTest::newRow("unknown property of the form")
            << "object F: TLayoutForm\n  Colour = clRed\nend\n"
            << QStringList{"line 2", "unknown property Colour of F (TLayoutForm)"};
        // Brush.Color exists on a shape, as the good layout shows, so properties are looked up by
        // the class of the object.
        QTest::newRow("unknown property of a control")
            << "object F: TLayoutForm\n  object Button1: TButton\n    Brush.Color = clRed\n"
               "  end\nend\n"
            << QStringList{"line 3", "unknown property Brush.Color of Button1 (TButton)"};
        QTest::newRow("unknown handler")
            << "object F: TLayoutForm\n  object Button1: TButton\n    OnClick = ButtonClik\n"
               "  end\nend\n"
            << QStringList{"line 3", "no published method ButtonClik", "OnClick of Button1"};
        QTest::newRow("unknown field") << "object F: TLayoutForm\n  object Button9: TButton\n"
                                          "  end\nend\n"
                                       << QStringList{"line 2", "no published field Button9"};
        // The class and the field both exist, but the field is a TMemo pointer, and storing a
        // TButton in it would break every later use.
        QTest::newRow("field of another class")
            << "object F: TLayoutForm\n  object Memo1: TButton\n  end\nend\n"
            << QStringList{"line 2", "Memo1 is a TButton", "holds a TMemo"};
        QTest::newRow("string for an integer")
            << "object F: TLayoutForm\n  Left = 'abc'\nend\n"
            << QStringList{"line 2",
                           "Left of F (TLayoutForm) needs an integer, not the string 'abc'"};
        QTest::newRow("integer for a string") << "object F: TLayoutForm\n  Caption = 12\nend\n"
                                              << QStringList{"line 2", "needs a string"};
        QTest::newRow("unknown colour") << "object F: TLayoutForm\n  Color = clBlurple\nend\n"
                                        << QStringList{"line 2", "needs a colour", "clBlurple"};
        QTest::newRow("string for a handler")
            << "object F: TLayoutForm\n  OnPaint = 'FormPaint'\nend\n"
            << QStringList{"line 2", "OnPaint of F (TLayoutForm) needs a method name"};
        // This number passes the parser, which refuses the 19-digit one in its own test as too
        // large. The 32-bit limit is applied when the value meets its property.
        QTest::newRow("integer beyond 32 bits")
            << "object F: TLayoutForm\n  Left = 99999999999\nend\n"
            << QStringList{"line 2", "needs an integer in 32 bits"};
        // A negative size set from code becomes 0, but in a layout it is an error.
        QTest::newRow("negative size") << "object F: TLayoutForm\n  Width = -5\nend\n"
                                       << QStringList{"line 2", "0 or more"};
        QTest::newRow("unknown set member")
            << "object F: TLayoutForm\n  Font.Style = [fsBold, fsHuge]\nend\n"
            << QStringList{"line 2", "Font.Style", "fsHuge"};
        // Two lines are named: 4, where the text stops, and 3, where the unclosed object began.
        QTest::newRow("truncated inside a control")
            << "object F: TLayoutForm\n  Left = 1\n  object Button1: TButton\n    Caption = 'x'\n"
            << QStringList{"line 4", "ends inside Button1 (line 3)", "'end' is missing"};
        QTest::newRow("truncated at a value")
            << "object F: TLayoutForm\n  Left =" << QStringList{"line 2", "Left needs a value"};
        QTest::newRow("unterminated string") << "object F: TLayoutForm\n  Caption = 'abc\nend\n"
                                             << QStringList{"line 2", "unterminated string"};
        QTest::newRow("text after the end")
            << "object F: TLayoutForm\nend\nobject G: TLayoutForm\nend\n"
            << QStringList{"line 3", "after the end of F"};
        QTest::newRow("another form's layout")
            << "object F: TOtherForm\nend\n"
            << QStringList{"line 1", "for TOtherForm, not TLayoutForm"};
        QTest::newRow("the same name twice")
            << "object F: TLayoutForm\n  object Button1: TButton\n  end\n"
               "  object Button1: TButton\n  end\nend\n"
            << QStringList{"line 4", "Button1 already exists"};
        QTest::newRow("a control inside a button")
            << "object F: TLayoutForm\n  object Button1: TButton\n    object Shape1: TShape\n"
               "    end\n  end\nend\n"
            << QStringList{"line 3", "Button1 cannot hold controls"};
        QTest::newRow("empty text") << "" << QStringList{"line 1", "empty"};
    }

    // Every culprit is named with its line, and nothing of the form is left:
    // no control, no widget, no component of the owner.
    void rejectsMalformedLayouts() {
        QFETCH(QString, layout);
        QFETCH(QStringList, expected);
        // The owner outlives the failed form, so a form that stayed registered with it would show
        // in ComponentCount.
        TComponent owner(nullptr);
        // A count taken before the attempt, since other widgets of the process may already exist.
        const qsizetype widgetsBefore = QApplication::allWidgets().size();
        try {
            // The error may come late, after controls and bindings were made.
            TLayoutForm form(&owner, layout.toStdString() + "");
            QFAIL("the layout was accepted");
        } catch (const EReadError& e) {
            const QString message = QString::fromStdString(e.Message);
            // The form's class stands in for a source name, and the line number follows it.
            QVERIFY2(message.startsWith("layout of TLayoutForm, "), qPrintable(message));
            for (const QString& part : expected) {
                QVERIFY2(message.contains(part), qPrintable(message + " lacks: " + part));
            }
        }
        QCOMPARE(int(owner.ComponentCount), 0);
        // No event loop runs between the failure and this count, so the widgets have to be deleted
        // directly; a deferred deletion would still be pending.
        QCOMPARE(QApplication::allWidgets().size(), widgetsBefore);
    }

    // A failure after controls were created and their events resolved frees
    // them all; a good layout in the same owner then builds as usual.
    void lateFailureLeavesNothingBound() {
        TComponent owner(nullptr);
        const qsizetype widgetsBefore = QApplication::allWidgets().size();
        // The trouble is kept to the ninth line, Pen.Width = -1. The lines before it name valid
        // controls and handlers, so there is something to undo.
        const AnsiString late =
            "object F: TLayoutForm\n  OnPaint = FormPaint\n"
            "  object Button1: TButton\n    OnClick = ButtonClick\n  end\n"
            "  object Memo1: TMemo\n  end\n  object Shape1: TShape\n    Pen.Width = -1\n  "
            "end\nend\n";
        // The form is a temporary inside the macro, and exactly this kind of error is expected,
        // not just any exception.
        QVERIFY_THROWS_EXCEPTION(EReadError, TLayoutForm(&owner, late));
        QCOMPARE(QApplication::allWidgets().size(), widgetsBefore);
        // Declared after the owner, so it is destroyed first and leaves the owner's list. In the
        // other order the owner would delete an object that lives on the stack.
        TLayoutForm good(&owner, kGoodLayout);
        // Only the form belongs to this owner; its four controls do not count here.
        QCOMPARE(int(owner.ComponentCount), 1);
    }
};

// WinMain's own parameters go unused, and the arguments come from ProcessArgc and ProcessArgv.
// QApplication must exist before any widget is made. The result of qExec becomes the exit code,
// which is 0 when every test passed.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    LayoutTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_layout.moc"
