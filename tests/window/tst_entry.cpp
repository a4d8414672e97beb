// The program's entry, run as a process with a stand-in main window that
// throws: every exception reaches the exception display, and the process
// ends with 0.
#include <QProcess>
#include <QtTest>

#include "win32.h"
#include "win32_layer.h"

// Starts the probe program once per data row, with the row's mode as its only argument, and
// compares the lines it prints with the expected ones. Qt Test feeds the table built by the _data
// function to the test of the same name, row by row.
class EntryTest : public QObject {
    Q_OBJECT

  private slots:
    void entryShowsWhatEscapesAndReturnsZero_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("the loop runs and ends")
            << "run" << QStringList{"Form1 set: yes, main form: yes, shown: yes"};
        QTest::newRow("an Exception") << "exception" << QStringList{"shown: [no window today]"};
        QTest::newRow("a class derived from Exception")
            << "derived" << QStringList{"shown: [a derived class]"};
        QTest::newRow("an int: empty message") << "int" << QStringList{"shown: []"};
        QTest::newRow("a std::exception: empty message") << "std" << QStringList{"shown: []"};
        QTest::newRow("the real modal box") << "box" << QStringList{"box: [in a box]"};
    }
    void entryShowsWhatEscapesAndReturnsZero() {
        QFETCH(QString, mode);
        QFETCH(QStringList, expected);
        QProcess probe;
        probe.start(ENTRY_PROBE, {mode});
        // False after two minutes, and also when the probe could not be started.
        QVERIFY2(probe.waitForFinished(120000), "the entry did not return");
        // Skipping empty parts drops the piece after the final newline: "shown: []\n" gives one
        // line, not two.
        const QStringList lines =
            QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines, expected);
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QCoreApplication app(ProcessArgc(), ProcessArgv());
    EntryTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_entry.moc"
