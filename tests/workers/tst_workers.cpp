// Start and stop in-process: the workers take turns and show it in the log
// pane and the lamp; stop ends them without waiting, in every order of
// clicks.
#include <QTemporaryDir>
#include <QtTest>
#include <set>
#include <string>
#include <vector>

#include "form_test_support.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using form_test::Click;
using form_test::kGenerousMs;
using form_test::LampFor;
using form_test::SystemText;

namespace {

std::vector<std::string> Log() {
    std::vector<std::string> lines;
    for (int i = 0; i < Form1->Memo1->Lines->Count; ++i)
        lines.push_back(Form1->Memo1->Lines->Strings[i]);
    return lines;
}

int LineCount() {
    return Form1->Memo1->Lines->Count;
}

bool IsTurnLine(const std::string& line) {
    return line == "1" || line == "2" || line == "-1";
}

// Every error line a stop in these tests can write.
const std::set<std::string>& ErrorTexts() {
    static const std::set<std::string> texts = {
        SystemText(ERROR_SUCCESS), SystemText(ERROR_INVALID_HANDLE),
        SystemText(ERROR_ALREADY_EXISTS), SystemText(ERROR_ACCESS_DENIED)};
    return texts;
}

}  // namespace

class WorkersTest : public QObject {
    Q_OBJECT

    form_test::PrivateObjectPlace objects_;
    std::vector<TColor> lampColours_;  // the lamp after every paint

    void WaitForAllWorkersToEnd() {
        QTRY_VERIFY_WITH_TIMEOUT(GetRunningThreadCount() == 0, kGenerousMs);
    }

    // After the last worker has ended, the lamp shows CurrentOwner.
    void CheckLampMatchesOwner() {
        QVERIFY(PostMessageA(Form1->Handle, WM_PAINT, 0, 0));
        QTRY_COMPARE(TColor(Form1->Shape1->Brush->Color), LampFor(CurrentOwner));
    }

  private slots:
    void initTestCase() {
        QVERIFY(objects_.Use());
        Application->Initialize();
    }

    void init() {
        CurrentOwner = 0;
        lampColours_.clear();
        Application->CreateForm<TForm1>(&Form1);
        form_test::WatchPaints([this](int, int, TColor lamp) { lampColours_.push_back(lamp); });
        Form1->Show();
        QVERIFY(QTest::qWaitForWindowExposed(form_test::Window()));
    }

    void cleanup() { form_test::EndWorkersThenDeleteForm1(); }

    // A mutex that cannot be made leaves the workers unguarded, as they were
    // written to run then; stop's lines say why. First of all: once any
    // handle to "MyMutex" is open in this process (the tests below leave one
    // open on purpose), a start opens that one and never fails.
    void failedMutexCreationLeavesWorkersUnguarded() {
        QTemporaryDir open;
        QVERIFY(open.isValid());
        QCOMPARE(chmod(open.path().toLocal8Bit().constData(), 0777), 0);  // not private: refused
        qputenv("WIN32_OBJECTS_DIR", open.path().toLocal8Bit());
        Click(Form1->Button1);
        QVERIFY(objects_.Use());
        QVERIFY(Form1->MutexHandle == nullptr);
        QVERIFY(Form1->Control->MutexHandle == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(LineCount() >= 6, kGenerousMs);
        const int before = LineCount();
        Click(Form1->Button2);
        WaitForAllWorkersToEnd();
        QCOMPARE(Log()[before], SystemText(ERROR_ACCESS_DENIED));
        QCOMPARE(Log()[before + 1], SystemText(ERROR_ACCESS_DENIED));
    }

    void workersTakeTurnsUntilStopped() {
        Click(Form1->Button1);
        QTRY_VERIFY_WITH_TIMEOUT(LineCount() >= 12, kGenerousMs);

        // Priority-inheriting hand-off: the two alternate. A little slack for
        // a loaded machine, never a run of one worker alone.
        const std::vector<std::string> turns = Log();
        int changes = 0;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            QVERIFY2(turns[i] == "1" || turns[i] == "2", turns[i].c_str());
            if (i > 0 && turns[i] != turns[i - 1]) ++changes;
        }
        QVERIFY2(changes * 10 >= static_cast<int>(turns.size() - 1) * 9,
                 qPrintable(QString("%1 changes in %2 turns").arg(changes).arg(turns.size())));
        QTRY_VERIFY(std::count(lampColours_.begin(), lampColours_.end(), clRed) > 0 &&
                    std::count(lampColours_.begin(), lampColours_.end(), clLime) > 0);

        // Stop runs on this thread while the workers wait for it to take
        // their lines, so its two error lines come first: both closes worked,
        // and the last error is still the mutex creation's 0.
        const int before = LineCount();
        Click(Form1->Button2);
        QCOMPARE(CurrentOwner.load(), -1);
        WaitForAllWorkersToEnd();
        const std::vector<std::string> log = Log();
        QVERIFY(static_cast<int>(log.size()) >= before + 2);
        QCOMPARE(log[before], SystemText(ERROR_SUCCESS));
        QCOMPARE(log[before + 1], SystemText(ERROR_SUCCESS));
        // Then at most the last turns of the two workers.
        QVERIFY(log.size() - (before + 2) <= 2);
        for (std::size_t i = before + 2; i < log.size(); ++i)
            QVERIFY2(IsTurnLine(log[i]), log[i].c_str());
        CheckLampMatchesOwner();
    }

    void stopBeforeStartReportsTheInvalidHandles() {
        Click(Form1->Button2);
        const std::vector<std::string> expected(2, SystemText(ERROR_INVALID_HANDLE));
        QCOMPARE(Log(), expected);
        QCOMPARE(CurrentOwner.load(), -1);
        QTRY_COMPARE(TColor(Form1->Shape1->Brush->Color), clYellow);
        QCOMPARE(GetRunningThreadCount(), DWORD{0});
    }

    // Sequences of clicks; after each, once every worker has ended: stop wrote
    // two error lines each time, the log holds nothing but turn lines and
    // error lines, and the lamp shows CurrentOwner.
    void anyOrderOfClicksEndsCleanly_data() {
        QTest::addColumn<QStringList>("clicks");
        QTest::newRow("stop twice") << QStringList{"start", "stop", "stop"};
        QTest::newRow("start twice") << QStringList{"start", "start", "stop"};
        QTest::newRow("start right after stop") << QStringList{"start", "stop", "start", "stop"};
        QTest::newRow("stop, start, stop, stop") << QStringList{"stop", "start", "stop", "stop"};
        QTest::newRow("start three times") << QStringList{"start", "start", "start", "stop"};
    }
    void anyOrderOfClicksEndsCleanly() {
        QFETCH(QStringList, clicks);
        int stops = 0;
        for (const QString& click : clicks) {
            if (click == "start") {
                const int before = LineCount();
                Click(Form1->Button1);
                QTRY_VERIFY_WITH_TIMEOUT(LineCount() > before, kGenerousMs);
            } else {
                Click(Form1->Button2);
                ++stops;
            }
        }
        WaitForAllWorkersToEnd();
        int errorLines = 0;
        for (const std::string& line : Log()) {
            if (ErrorTexts().count(line) != 0) {
                ++errorLines;
            } else {
                QVERIFY2(IsTurnLine(line), line.c_str());
            }
        }
        QCOMPARE(errorLines, 2 * stops);
        CheckLampMatchesOwner();
    }

    void startTwiceRunsFourWorkersAndKeepsTheEarlierHandles() {
        Click(Form1->Button1);
        const HANDLE firstThread = Form1->Thread1Handle;
        const HANDLE firstMutex = Form1->MutexHandle;
        Click(Form1->Button1);
        QCOMPARE(GetRunningThreadCount(), DWORD{4});
        QVERIFY(Form1->Thread1Handle != firstThread);
        QVERIFY(Form1->MutexHandle != firstMutex);
        QVERIFY(Form1->Control->MutexHandle == Form1->MutexHandle);
        // The earlier handles are still open: nothing closed them.
        DWORD code = 0;
        QVERIFY(GetExitCodeThread(firstThread, &code));
        QCOMPARE(code, STILL_ACTIVE);
        QTRY_VERIFY_WITH_TIMEOUT(LineCount() >= 8, kGenerousMs);
        Click(Form1->Button2);
        WaitForAllWorkersToEnd();
        QVERIFY(GetExitCodeThread(firstThread, &code));
        QCOMPARE(code, DWORD{0});
        QVERIFY(CloseHandle(firstThread));
        QVERIFY(CloseHandle(firstMutex));
    }

    // Another holder of "MyMutex" keeps the workers waiting; stop still
    // returns at once and writes its lines, and the workers end once the
    // holder lets go.
    void stopNeverWaitsForTheMutex() {
        HANDLE elsewhere = CreateMutexA(nullptr, FALSE, "MyMutex");
        QVERIFY(elsewhere != nullptr);
        QCOMPARE(WaitForSingleObject(elsewhere, 0), WAIT_OBJECT_0);
        Click(Form1->Button1);
        QCOMPARE(GetRunningThreadCount(), DWORD{2});
        QTest::qWait(200);  // time for both to reach their wait; not a verdict

        Click(Form1->Button2);  // would hang here if stop waited
        QCOMPARE(LineCount(), 2);

        QVERIFY(ReleaseMutex(elsewhere));
        WaitForAllWorkersToEnd();
        // A waiting worker completes the turn it had begun, then ends.
        const std::vector<std::string> log = Log();
        QVERIFY(log.size() <= 4);
        for (std::size_t i = 2; i < log.size(); ++i)
            QVERIFY2(log[i] == "1" || log[i] == "2", log[i].c_str());
        QVERIFY(CloseHandle(elsewhere));
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    WorkersTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_workers.moc"
