// The main window on a high-density screen: run with QT_SCALE_FACTOR=2 (and
// without, for comparison), on screens of several sizes. The window and
// every control keep their stored sizes and places in device-independent
// pixels, except that a window the screen cannot hold at its place is moved
// just enough to lie on it; none overlaps another, every caption fits its
// button, and the picture is drawn at the screen's density: twice the
// pixels each way, with the lamp and its outline where they belong.
#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QScreen>
#include <QtTest>
#include <algorithm>
#include <vector>

#include "form_test_support.h"
#include "win32_layer.h"

using form_test::Window;
using vcl::testing::WidgetOf;

namespace {

std::vector<TControl*> Controls() {
    return {Form1->Shape1, Form1->Button1, Form1->Button2, Form1->Memo1, Form1->BitBtn1};
}

QRect Stored(TControl* control) {
    return {control->Left, control->Top, control->Width, control->Height};
}

// The scale this run asked for.
qreal ExpectedScale() {
    bool ok = false;
    const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble(&ok);
    return ok ? scale : 1.0;
}

}  // namespace

class ScreensTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { Application->Initialize(); }

    void init() { QVERIFY(form_test::ShowNewForm1()); }

    void cleanup() { form_test::EndWorkersThenDeleteForm1(); }

    void windowIsOnAScreenOfTheAskedDensity() {
        QCOMPARE(Window()->devicePixelRatioF(), ExpectedScale());
    }

    // The stored place wherever the screen's available area holds the whole
    // window there; otherwise the nearest place where it does, so that its
    // title and frame buttons can be reached.
    void windowLiesWithinReach() {
        const QRect stored(220, 102, 445, 392);
        const QRect outer(Form1->Left, Form1->Top, Form1->Width, Form1->Height);
        QCOMPARE(outer, Window()->frameGeometry());
        QCOMPARE(outer.size(), stored.size());
        const QRect area = Window()->screen()->availableGeometry();
        if (area.contains(stored)) {
            QCOMPARE(outer, stored);
            return;
        }
        const QString where = QStringLiteral("window at %1,%2 on a screen area of %3x%4")
                                  .arg(outer.x())
                                  .arg(outer.y())
                                  .arg(area.width())
                                  .arg(area.height());
        if (area.width() >= outer.width() && area.height() >= outer.height()) {
            QVERIFY2(area.contains(outer), qPrintable(where));
        }
        // Moved no further than it takes, each way on its own.
        const auto nearest = [](int start, int length, int areaStart, int areaLength) {
            start = std::min(start, areaStart + areaLength - length);
            return std::max(start, areaStart);
        };
        QVERIFY2(outer.topLeft() ==
                     QPoint(nearest(stored.x(), stored.width(), area.x(), area.width()),
                            nearest(stored.y(), stored.height(), area.y(), area.height())),
                 qPrintable(where));
    }

    // Stored places of the controls, in device-independent pixels, whatever
    // the density.
    void placesStayAsStored() {
        const std::vector<QRect> stored = {{352, 32, 65, 65},
                                           {232, 0, 75, 41},
                                           {232, 48, 75, 41},
                                           {0, 0, 225, 337},
                                           {232, 96, 75, 41}};
        const std::vector<TControl*> controls = Controls();
        for (std::size_t i = 0; i < controls.size(); ++i) {
            QCOMPARE(Stored(controls[i]), stored[i]);
            QCOMPARE(WidgetOf(controls[i])->geometry(), stored[i]);
        }
    }

    void nothingOverlapsAndAllIsInside() {
        const QRect client = Window()->rect();
        const std::vector<TControl*> controls = Controls();
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const QRect a = WidgetOf(controls[i])->geometry();
            QVERIFY2(client.contains(a), AnsiString(controls[i]->Name).c_str());
            for (std::size_t j = i + 1; j < controls.size(); ++j) {
                const QRect b = WidgetOf(controls[j])->geometry();
                QVERIFY2(!a.intersects(b),
                         (AnsiString(controls[i]->Name) + " and " + AnsiString(controls[j]->Name))
                             .c_str());
            }
        }
    }

    void captionsFitTheirButtons() {
        for (TButton* button :
             {Form1->Button1, Form1->Button2, static_cast<TButton*>(Form1->BitBtn1)}) {
            auto* widget = qobject_cast<QAbstractButton*>(WidgetOf(button));
            QVERIFY(widget != nullptr);
            const QFontMetrics metrics(widget->font());
            const QRect text = metrics.boundingRect(widget->text());
            QVERIFY2(text.width() + 8 <= widget->width() && text.height() + 4 <= widget->height(),
                     qPrintable(widget->text()));
        }
    }

    // What the screen gets: the window in device pixels, the lamp's yellow
    // inside its black outline, which is as thick as the scale, and the
    // window's colour in the gaps between the buttons.
    void pictureIsDrawnAtTheScreensDensity() {
        const qreal scale = ExpectedScale();
        const int s = qRound(scale);
        QTRY_COMPARE(TColor(Form1->Shape1->Brush->Color), clYellow);
        const QImage image = Window()->grab().toImage();
        QCOMPARE(image.size(), Window()->size() * scale);
        const auto at = [&](int x, int y) { return image.pixelColor(x, y); };
        const QColor background = at(340 * s, 200 * s);
        QCOMPARE(background, vcl::testing::ScreenColor(clBtnFace));

        QCOMPARE(at((352 + 32) * s, (32 + 32) * s), QColor(Qt::yellow));
        for (int i = 0; i < s; ++i) {
            QCOMPARE(at(352 * s + i, (32 + 32) * s), QColor(Qt::black));  // left edge
            QCOMPARE(at((352 + 32) * s, 32 * s + i), QColor(Qt::black));  // top edge
        }
        QCOMPARE(at(352 * s + s, (32 + 32) * s), QColor(Qt::yellow));
        QCOMPARE(at(352 * s - 1, (32 + 32) * s), background);

        for (int gapTop : {41, 89}) {
            for (int y = gapTop * s; y < (gapTop + 7) * s; ++y) {
                QCOMPARE(at((232 + 37) * s, y), background);
            }
        }
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    ScreensTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_screens.moc"
