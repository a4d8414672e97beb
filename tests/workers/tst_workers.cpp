// Start and stop in-process: the workers take turns and show it in the log
// pane and the lamp; stop ends them without waiting, in every order of
// clicks.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <condition_variable>
#include <mutex>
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

// The name of the file behind "MyMutex" in the folder objects, as the layer
// makes it; "" if there was none. No handle to "MyMutex" may be open in this
// process (it would be opened instead).
QString MutexFileIn(const QByteArray& objects) {
    qputenv("WIN32_OBJECTS_DIR", objects);
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "MyMutex");
    const QStringList files = QDir(objects).entryList(QDir::Files | QDir::System);
    if (mutex != nullptr) CloseHandle(mutex);
    return mutex != nullptr && files.size() == 1 ? files[0] : QString();
}

// The line the window writes for the calling thread's last error.
std::string LastErrorLine() {
    const DWORD code = GetLastError();
    const std::string text = SystemText(code);
    return text.empty() ? "Unknown error " + std::to_string(code) + "." : text;
}

// While closed, holds a worker that is about to release the mutex; counts
// the workers inside a wait and the sleeps they begin.
struct ReleaseGate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;
    int held = 0;
    int waiting = 0;
    int sleeps = 0;
};
ReleaseGate gate;

void HoldBeforeRelease(WatchedCall call, WatchedMoment moment, HANDLE, DWORD) noexcept {
    std::unique_lock guard(gate.lock);
    switch (call) {
        case WatchedCall::WaitForSingleObject:
            gate.waiting += moment == WatchedMoment::Before ? 1 : -1;
            break;
        case WatchedCall::Sleep:
            if (moment == WatchedMoment::Before) ++gate.sleeps;
            break;
        case WatchedCall::ReleaseMutex:
            if (moment != WatchedMoment::Before) break;
            ++gate.held;
            gate.changed.wait(guard, [] { return gate.open; });
            --gate.held;
            break;
    }
}

void CloseGate() {
    std::lock_guard guard(gate.lock);
    gate.open = false;
    gate.held = gate.waiting = gate.sleeps = 0;
}

void OpenGate() {
    {
        std::lock_guard guard(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
}

// One worker held at its release while the other waits for the mutex.
bool OneHeldOneWaiting() {
    std::lock_guard guard(gate.lock);
    return gate.held == 1 && gate.waiting == 1;
}

int SleepsBegun() {
    std::lock_guard guard(gate.lock);
    return gate.sleeps;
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

    // A start that cannot open the mutex says why at once and starts no
    // worker: none may take a turn unguarded. It leaves the window as it
    // was, and a stop after it closes nothing of anyone else's. First of all:
    // once any handle to "MyMutex" is open in this process (the tests below
    // leave one open on purpose), a start opens that one and never fails.
    void startWithoutTheMutexStartsNoWorker_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("startedBefore");
        QTest::newRow("a place open to others") << "open" << false;
        QTest::newRow("a place that does not exist") << "missing" << false;
        QTest::newRow("a pipe at the mutex's file") << "pipe" << false;
        QTest::newRow("a link at the mutex's file") << "link" << false;
        QTest::newRow("a pipe, after a start and a stop") << "pipe" << true;
    }
    void startWithoutTheMutexStartsNoWorker() {
        QFETCH(QString, place);
        QFETCH(bool, startedBefore);
        if (startedBefore) {
            Click(Form1->Button1);
            QTRY_VERIFY_WITH_TIMEOUT(LineCount() >= 2, kGenerousMs);
            Click(Form1->Button2);
            WaitForAllWorkersToEnd();
            CheckLampMatchesOwner();  // the last turn's paint is done
        }
        const HANDLE mutexBefore = Form1->MutexHandle;
        const HANDLE thread1Before = Form1->Thread1Handle;
        const HANDLE thread2Before = Form1->Thread2Handle;
        const int linesBefore = LineCount();
        const int ownerBefore = CurrentOwner;
        const TColor lampBefore = Form1->Shape1->Brush->Color;

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QByteArray objects = folder.path().toLocal8Bit();
        QCOMPARE(chmod(objects.constData(), place == "open" ? 0777 : 0700), 0);
        if (place == "missing") objects += "/missing";
        if (place == "pipe" || place == "link") {
            const QByteArray file = objects + "/" + MutexFileIn(objects).toLocal8Bit();
            QVERIFY(!file.endsWith("/"));
            QCOMPARE(place == "pipe" ? mkfifo(file.constData(), 0600)
                                     : symlink("/dev/null", file.constData()),
                     0);
        }
        qputenv("WIN32_OBJECTS_DIR", objects);
        Click(Form1->Button1);
        // What the layer says here, asked again the same way.
        const HANDLE again = CreateMutexA(nullptr, FALSE, "MyMutex");
        const std::string expected = LastErrorLine();
        QVERIFY(objects_.Use());
        QVERIFY(again == nullptr);
        QVERIFY(expected != SystemText(ERROR_SUCCESS));

        // The reason at once, and no worker.
        QCOMPARE(LineCount(), linesBefore + 1);
        QCOMPARE(Log().back(), expected);
        QCOMPARE(GetRunningThreadCount(), DWORD{0});
        QVERIFY(Form1->MutexHandle == mutexBefore);
        QVERIFY(Form1->Control->MutexHandle == mutexBefore);
        QVERIFY(Form1->Thread1Handle == thread1Before);
        QVERIFY(Form1->Thread2Handle == thread2Before);
        // The lamp as it was; time for turns that must not come, not a
        // verdict on speed.
        QTest::qWait(10 * 55);
        QCOMPARE(LineCount(), linesBefore + 1);
        QCOMPARE(CurrentOwner.load(), ownerBefore);
        QCOMPARE(TColor(Form1->Shape1->Brush->Color), lampBefore);
        CheckLampMatchesOwner();

        // Stop after it: the handles are empty or closed already, so both
        // closes fail and say so.
        Click(Form1->Button2);
        const std::vector<std::string> log = Log();
        QCOMPARE(static_cast<int>(log.size()), linesBefore + 3);
        QCOMPARE(log[linesBefore + 1], SystemText(ERROR_INVALID_HANDLE));
        QCOMPARE(log[linesBefore + 2], SystemText(ERROR_INVALID_HANDLE));
        QCOMPARE(GetRunningThreadCount(), DWORD{0});
        QTRY_COMPARE(TColor(Form1->Shape1->Brush->Color), clYellow);
    }

    // A wait that fails (the mutex handle has gone bad under the workers:
    // here it is closed behind their back) is no turn: the owner stays, no
    // line comes. The workers pause a turn's length between tries, and a stop
    // still ends them.
    void aWorkerWhoseWaitFailsTakesNoTurn() {
        CloseGate();
        SetCallWatch(HoldBeforeRelease);
        Click(Form1->Button1);
        // One worker holds the mutex at the end of its turn, the other waits.
        QTRY_VERIFY_WITH_TIMEOUT(OneHeldOneWaiting(), kGenerousMs);
        QVERIFY(CloseHandle(Form1->Control->MutexHandle));
        const int lines = LineCount();
        const int sleepsBefore = SleepsBegun();
        OpenGate();
        // The wait under way completes its turn; every wait after it fails.
        QTRY_VERIFY_WITH_TIMEOUT(LineCount() == lines + 1 && SleepsBegun() >= sleepsBefore + 8,
                                 kGenerousMs);
        const int owner = CurrentOwner;
        const int sleeps = SleepsBegun();
        QTRY_VERIFY_WITH_TIMEOUT(SleepsBegun() >= sleeps + 6, kGenerousMs);
        SetCallWatch(nullptr);
        QCOMPARE(LineCount(), lines + 1);
        QCOMPARE(CurrentOwner.load(), owner);
        QCOMPARE(GetRunningThreadCount(), DWORD{2});

        Click(Form1->Button2);
        WaitForAllWorkersToEnd();
        QCOMPARE(LineCount(), lines + 3);  // stop's lines, and no turn after them
    }

    void workersTakeTurnsUntilStopped() {
        Click(Form1->Button1);
        QTRY_VERIFY_WITH_TIMEOUT(LineCount() >= 12, kGenerousMs);

        // A releaser queues behind the waiter: the two alternate. A little slack for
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

    // Clicked as fast as the mouse goes: every worker a stop has asked to
    // end ends after its turn, whatever start comes next; the workers of
    // starts with no stop after them run on.
    void aStopEndsEveryWorkerStartedBeforeIt_data() {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<int>("workers");
        QTest::newRow("start, stop, start") << QStringList{"start", "stop", "start"} << 2;
        QTest::newRow("start, start, stop, start")
            << QStringList{"start", "start", "stop", "start"} << 2;
        QTest::newRow("start, stop, start, start")
            << QStringList{"start", "stop", "start", "start"} << 4;
        QTest::newRow("start, stop, start, stop, start")
            << QStringList{"start", "stop", "start", "stop", "start"} << 2;
        QTest::newRow("start, start") << QStringList{"start", "start"} << 4;
    }
    void aStopEndsEveryWorkerStartedBeforeIt() {
        QFETCH(QStringList, clicks);
        QFETCH(int, workers);
        for (const QString& click : clicks)
            Click(click == "start" ? Form1->Button1 : Form1->Button2);
        const DWORD left = static_cast<DWORD>(workers);
        QTRY_COMPARE_WITH_TIMEOUT(GetRunningThreadCount(), left, kGenerousMs);
        // And no fewer: those left take turns, both numbers, and keep running.
        const int before = LineCount();
        QTRY_VERIFY_WITH_TIMEOUT(LineCount() >= before + 4 * workers, kGenerousMs);
        const std::vector<std::string> log = Log();
        const std::set<std::string> numbers(log.begin() + before, log.end());
        QCOMPARE(numbers, (std::set<std::string>{"1", "2"}));
        QCOMPARE(GetRunningThreadCount(), left);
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
        // Each waiting worker completes the turn it had begun, then ends:
        // one line of each after stop's two.
        const std::vector<std::string> log = Log();
        QCOMPARE(log.size(), std::size_t{4});
        std::vector<std::string> turns(log.begin() + 2, log.end());
        std::sort(turns.begin(), turns.end());
        QCOMPARE(turns, (std::vector<std::string>{"1", "2"}));
        QVERIFY(CloseHandle(elsewhere));
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    WorkersTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_workers.moc"
