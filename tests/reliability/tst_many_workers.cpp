// "start" pressed 200 times: 400 workers queue at one mutex. Then "stop":
// each worker that is waiting completes one turn and ends (400 turns of
// 55 ms), and all along the window serves the paints posted to it. Once the
// last worker has ended, the threads and the memory they took are given back.
//
// MUTEXLAMP_MANY_STARTS  how many times start is pressed (200)
#include <QtTest>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "form_test_support.h"
#include "win32_layer.h"

using form_test::Click;

namespace {

// Every waiting worker needs one turn of 55 ms; this only stops a hang.
constexpr int kEndBoundMs = 300000;
// A posted paint waits behind the workers' lines at most; correct code
// serves it in milliseconds.
constexpr int kPaintBoundMs = 20000;

// A field of /proc/self/status in kB ("VmRSS", "VmSize"), or a count
// ("Threads").
long ProcessStatus(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The writable address space mapped into the process, in kB: thread stacks
// and heaps. Reserved ranges that cannot be touched (the allocator's spare
// arenas, guard pages) do not count.
long WritableKb() {
    std::ifstream maps("/proc/self/maps");
    long total = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && perms[1] == 'w') {
            total += static_cast<long>((to - from) / 1024);
        }
    }
    return total;
}

}  // namespace

class ManyWorkersTest : public QObject {
    Q_OBJECT

    form_test::PrivateObjectPlace objects_;
    int paints_ = 0;
    qint64 slowestPaintMs_ = 0;

    // Posts a paint and waits until it has run; false if it never did.
    bool PaintServed() {
        const int before = paints_;
        QElapsedTimer timer;
        timer.start();
        if (!PostMessageA(Form1->Handle, WM_PAINT, 0, 0)) return false;
        while (paints_ == before) {
            if (timer.elapsed() > kPaintBoundMs) return false;
            QTest::qWait(1);
        }
        slowestPaintMs_ = std::max(slowestPaintMs_, timer.elapsed());
        return true;
    }

  private slots:
    void initTestCase() {
        QVERIFY(objects_.Use());
        Application->Initialize();
        Application->CreateForm<TForm1>(&Form1);
        form_test::WatchPaints([this](int, int, TColor) { ++paints_; });
        Form1->Show();
        QVERIFY(QTest::qWaitForWindowExposed(form_test::Window()));
    }

    void cleanupTestCase() {
        if (GetRunningThreadCount() == 0) delete Form1;  // else the workers still need it
    }

    void stopEndsEveryWorkerAndGivesTheMemoryBack() {
        const char* starts = std::getenv("MUTEXLAMP_MANY_STARTS");
        const int presses = starts != nullptr ? std::atoi(starts) : 200;
        const DWORD workers = 2 * static_cast<DWORD>(presses);
        QVERIFY(PaintServed());  // the window's own first allocations, before measuring
        const long rssBefore = ProcessStatus("VmRSS");
        const long sizeBefore = WritableKb();
        const long threadsBefore = ProcessStatus("Threads");

        for (int i = 0; i < presses; ++i) Click(Form1->Button1);
        QCOMPARE(GetRunningThreadCount(), workers);
        const long rssRunning = ProcessStatus("VmRSS");
        const long sizeRunning = WritableKb();
        QVERIFY(ProcessStatus("Threads") >= threadsBefore + static_cast<long>(workers));

        // They take turns, and the window keeps serving paints meanwhile.
        QElapsedTimer timer;
        timer.start();
        while (Form1->Memo1->Lines->Count < 20) {
            QVERIFY2(PaintServed(), "a posted paint was not served while the workers ran");
            QVERIFY2(timer.elapsed() < kEndBoundMs, "the workers took no turns");
        }

        const int beforeStop = Form1->Memo1->Lines->Count;
        timer.restart();
        Click(Form1->Button2);
        const qint64 stopMs = timer.elapsed();
        QVERIFY2(stopMs < kPaintBoundMs, "stop did not return at once");
        DWORD lastCount = GetRunningThreadCount();
        qInfo("stop returned in %lld ms with %u workers running", stopMs, lastCount);
        while (GetRunningThreadCount() != 0) {
            QVERIFY2(PaintServed(), "a posted paint was not served while the workers ended");
            QVERIFY2(GetRunningThreadCount() <= lastCount, "the number of workers grew");
            lastCount = GetRunningThreadCount();
            QVERIFY2(timer.elapsed() < kEndBoundMs,
                     qPrintable(QString("%1 workers still running").arg(lastCount)));
        }
        const qint64 endMs = timer.elapsed();

        // Stop's two lines, then at most one last turn for each worker.
        const int lines = Form1->Memo1->Lines->Count;
        QVERIFY(lines >= beforeStop + 2);
        QVERIFY2(lines - (beforeStop + 2) <= static_cast<int>(workers),
                 qPrintable(QString("%1 lines after the stop").arg(lines - beforeStop - 2)));
        const std::set<std::string> turnLines{"1", "2", "-1"};
        for (int i = 0; i < lines; ++i) {
            if (i == beforeStop || i == beforeStop + 1) continue;
            const std::string line = Form1->Memo1->Lines->Strings[i];
            QVERIFY2(turnLines.count(line) != 0, line.c_str());
        }

        // The threads are gone with their stacks. Some megabytes may stay
        // with the allocator (its arenas, a cache of recent stacks); a stack
        // left behind would be 8 MB of writable address space each.
        QTRY_COMPARE_WITH_TIMEOUT(ProcessStatus("Threads"), threadsBefore, kPaintBoundMs);
        const long rssAfter = ProcessStatus("VmRSS");
        const long sizeAfter = WritableKb();
        qInfo(
            "%u workers ended %.1f s after stop; slowest paint %lld ms; "
            "memory (kB) before %ld resident / %ld writable, running %ld / %ld, after %ld / %ld",
            workers, static_cast<double>(endMs) / 1000.0, slowestPaintMs_, rssBefore, sizeBefore,
            rssRunning, sizeRunning, rssAfter, sizeAfter);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer keeps freed memory and each thread's bookkeeping for
        // itself a while: these figures would measure it, not the program.
        qInfo("memory bounds left to the build without sanitizers");
#else
        QVERIFY2(sizeAfter - sizeBefore < 128 * 1024,
                 "the address space the workers took was not given back");
        QVERIFY2(rssAfter - rssBefore < 64 * 1024, "resident memory did not come back down");
#endif
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    ManyWorkersTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_many_workers.moc"
