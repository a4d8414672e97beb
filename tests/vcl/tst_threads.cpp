// Lines->Add from other threads, and the message loop's end.
#include <QApplication>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ui_thread.h"
#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

using vcl::testing::WidgetOf;

namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine under a sanitizer is slow, and a wait that
// passes returns as soon as it can.
constexpr auto kPatience = 30s;

// Waits, without running the message loop, until pred holds.
template <class Pred>
bool WaitWithoutLoop(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

class ThreadsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { Application->Initialize(); }

    void cleanup() {
        // Each test that runs the loop makes its own main form.
        delete Application->MainForm;
        QVERIFY(Application->MainForm == nullptr);
    }

    // The append is complete when Add returns: the worker stays inside Add
    // while the UI thread is busy, and is let go once the line is in.
    void addFromAWorkerWaitsForTheUiThread() {
        TMemo memo(nullptr);
        std::atomic<bool> returned{false};
        int index = -2;
        std::thread worker([&] {
            index = memo.Lines->Add("from a worker");
            returned = true;
        });
        // The UI thread does not run its loop: the worker must be waiting.
        QVERIFY(WaitWithoutLoop([] { return vcl::WaitingUiCalls() == 1; }));
        QVERIFY(!returned);
        QCOMPARE(int(memo.Lines->Count), 0);

        QTRY_VERIFY_WITH_TIMEOUT(returned, 30000);
        worker.join();
        QCOMPARE(index, 0);
        QCOMPARE(int(memo.Lines->Count), 1);
        QCOMPARE(memo.Lines->Strings[0], AnsiString("from a worker"));
    }

    // Several workers at once: every line arrives, each worker's in its order.
    void addsFromManyWorkersAllArrive() {
        TMemo memo(nullptr);
        constexpr int kWorkers = 3;
        constexpr int kLines = 40;
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&memo, w] {
                for (int i = 0; i < kLines; ++i) {
                    memo.Lines->Add(IntToStr(w) + ":" + IntToStr(i));
                }
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(int(memo.Lines->Count), kWorkers * kLines, 30000);
        for (std::thread& worker : workers) worker.join();
        int next[kWorkers] = {};
        for (int i = 0; i < kWorkers * kLines; ++i) {
            const AnsiString line = memo.Lines->Strings[i];
            const int w = line[0] - '0';
            QCOMPARE(line, IntToStr(w) + ":" + IntToStr(next[w]++));
        }
    }

    // A worker waiting when its memo goes is let go, and nothing is appended.
    void destroyingTheMemoReleasesAWaitingWorker() {
        auto* memo = new TMemo(nullptr);
        TStrings* lines = memo->Lines;
        auto result = std::async(std::launch::async, [lines] { return lines->Add("too late"); });
        QVERIFY(WaitWithoutLoop([] { return vcl::WaitingUiCalls() == 1; }));
        delete memo;
        QCOMPARE(result.wait_for(kPatience), std::future_status::ready);
        QCOMPARE(result.get(), -1);
        QTest::qWait(0);  // the queued call finds its caller gone and does nothing
    }

    void runEndsWhenTheMainFormCloses() {
        TForm* form = nullptr;
        Application->CreateForm<TForm>(&form);
        QCOMPARE(Application->MainForm, static_cast<TCustomForm*>(form));
        TForm* second = nullptr;
        Application->CreateForm<TForm>(&second);
        QCOMPARE(Application->MainForm, static_cast<TCustomForm*>(form));

        bool shownInLoop = false;
        QTimer::singleShot(0, [&] {
            shownInLoop = WidgetOf(form)->isVisible();
            second->Close();  // not the main form: the loop goes on
            QTimer::singleShot(0, [&] { form->Close(); });
        });
        Application->Run();
        QVERIFY(shownInLoop);
        QVERIFY(Application->Terminated);
        QVERIFY(!WidgetOf(form)->isVisible());
        delete second;
    }

    // Once the loop has ended, Add from a worker returns at once and touches
    // nothing.
    void addAfterTheLoopEndedReturnsAtOnce() {
        TForm* form = nullptr;
        Application->CreateForm<TForm>(&form);
        auto* memo = new TMemo(form);
        memo->Parent = form;
        QTimer::singleShot(0, [&] { form->Close(); });
        Application->Run();

        auto result = std::async(std::launch::async, [memo] { return memo->Lines->Add("late"); });
        QCOMPARE(result.wait_for(kPatience), std::future_status::ready);
        QCOMPARE(result.get(), -1);
        QTest::qWait(0);
        QCOMPARE(int(memo->Lines->Count), 0);
    }

    // A worker that waits in Add when the main form closes is let go; its
    // line is never appended, even if the loop gets to its request.
    void aWaitingWorkerIsReleasedWhenTheLoopEnds() {
        TForm* form = nullptr;
        Application->CreateForm<TForm>(&form);
        auto* memo = new TMemo(form);
        memo->Parent = form;
        std::future<int> result;
        bool waited = false;
        QTimer::singleShot(0, [&] {
            result = std::async(std::launch::async, [memo] { return memo->Lines->Add("late"); });
            waited = WaitWithoutLoop([] { return vcl::WaitingUiCalls() == 1; });
            form->Close();
        });
        Application->Run();
        QVERIFY(waited);
        QCOMPARE(result.wait_for(kPatience), std::future_status::ready);
        QCOMPARE(result.get(), -1);
        QTest::qWait(0);
        QCOMPARE(int(memo->Lines->Count), 0);
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    ThreadsTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_threads.moc"
