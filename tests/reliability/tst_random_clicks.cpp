// Random sequences of clicks on the real window, in-process on the offscreen
// platform: start, stop, paint requests and pauses in any order, some
// sequences run inside the application's message loop and ended by "close".
// After every step the program's promises are checked:
//   - the step returned (a watchdog ends the run, naming the seed, if a step
//     takes longer than kStepBoundMs);
//   - the log pane only grew, and holds nothing but "1", "2", "-1" (only after
//     a stop) and system message texts: exactly two per stop, the texts the
//     thread handles' closes leave as the last error;
//   - a start made or opened "MyMutex" as the handles in use say it should;
//   - every paint coloured the lamp for CurrentOwner as it read then;
//   - a posted paint is served;
// and at the end of each sequence every worker ends, and the lamp shows
// CurrentOwner. "close" ends Application->Run, and the workers left running
// touch the log no more.
//
// MUTEXLAMP_RANDOM_SEED     the run's seed (printed; each sequence's seed,
//                           printed on failure, replays that one alone)
// MUTEXLAMP_RANDOM_SECONDS  how long to keep trying new sequences (20)
#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "form_test_support.h"
#include "win32_layer.h"

using form_test::Click;
using form_test::LampFor;

namespace {

constexpr int kStepBoundMs = 30000;  // one click or paint; correct code takes milliseconds
constexpr int kGenerousMs = 60000;   // every worker of a sequence ending

std::string TextFor(DWORD code) {
    LPSTR buffer = nullptr;
    FormatMessageA(0x1300, nullptr, code, 0x0409, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text = buffer != nullptr ? buffer : "Unknown error " + std::to_string(code) + ".";
    if (buffer != nullptr) LocalFree(buffer);
    return text;
}

bool IsErrorText(const std::string& line) {
    for (DWORD code : {ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_ALREADY_EXISTS,
                       ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY}) {
        if (line == TextFor(code)) return true;
    }
    return false;
}

std::uint64_t SeedFromEnvironment() {
    if (const char* text = std::getenv("MUTEXLAMP_RANDOM_SEED"))
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}() * 0x1'0000'0001ULL ^ std::random_device{}();
}

// Ends the process when a step does not return in time: a hang would
// otherwise only show as the test runner's time-out, with no seed.
class Watchdog {
  public:
    Watchdog() : thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Arm(const std::string& what) {
        std::lock_guard guard(lock_);
        what_ = what;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepBoundMs);
        armed_ = true;
    }
    void Disarm() {
        std::lock_guard guard(lock_);
        armed_ = false;
    }

  private:
    void Watch() {
        std::unique_lock guard(lock_);
        while (!quit_) {
            changed_.wait_for(guard, std::chrono::milliseconds(100));
            if (armed_ && std::chrono::steady_clock::now() > deadline_) {
                std::fprintf(stderr, "HANG: %s did not return within %d ms\n", what_.c_str(),
                             kStepBoundMs);
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace

class RandomClicksTest : public QObject {
    Q_OBJECT

    form_test::PrivateObjectPlace objects_;
    Watchdog watchdog_;

    // Across sequences: handles to "MyMutex" that nothing closes any more
    // (a start over a start leaves the earlier one open).
    int openMutexHandles_ = 0;

    // One sequence.
    std::uint64_t seed_ = 0;
    std::string trace_;    // the steps so far, for messages
    std::string failure_;  // the first broken promise
    std::vector<std::string> seen_;
    int errorLines_ = 0;
    int stops_ = 0;
    bool threadsOpen_ = false;  // a start since the last stop
    bool latestMutexOpen_ = false;
    int paints_ = 0;
    int steps_ = 0;  // across sequences, for the figures
    int closes_ = 0;

    bool Fail(const std::string& what) {
        if (failure_.empty()) {
            failure_ = what + "\n  sequence seed " + std::to_string(seed_) +
                       " (replay: MUTEXLAMP_RANDOM_SEED=" + std::to_string(seed_) +
                       " MUTEXLAMP_RANDOM_SECONDS=0)\n  steps:" + trace_;
        }
        return false;
    }

    bool WaitUntil(const std::function<bool()>& done, int boundMs) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > boundMs) return false;
            QTest::qWait(5);
        }
        return true;
    }

    // The log against everything seen before; new lines classified.
    bool CheckLog() {
        const int count = Form1->Memo1->Lines->Count;
        if (count < static_cast<int>(seen_.size())) {
            return Fail("the log shrank from " + std::to_string(seen_.size()) + " to " +
                        std::to_string(count) + " lines");
        }
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            if (Form1->Memo1->Lines->Strings[static_cast<int>(i)] != seen_[i]) {
                return Fail("log line " + std::to_string(i) + " changed");
            }
        }
        for (int i = static_cast<int>(seen_.size()); i < count; ++i) {
            const std::string line = Form1->Memo1->Lines->Strings[i];
            if (line == "-1" && errorLines_ == 0) return Fail("a '-1' line before any stop");
            if (IsErrorText(line)) {
                ++errorLines_;
            } else if (line != "1" && line != "2" && line != "-1") {
                return Fail("unexpected log line '" + line + "'");
            }
            seen_.push_back(line);
        }
        if (errorLines_ != 2 * stops_) {
            return Fail(std::to_string(errorLines_) + " error lines after " +
                        std::to_string(stops_) + " stops");
        }
        return true;
    }

    bool Start() {
        const int handlesBefore = openMutexHandles_;
        const DWORD workersBefore = GetRunningThreadCount();
        watchdog_.Arm("start (" + trace_ + ")");
        Click(Form1->Button1);
        watchdog_.Disarm();
        const DWORD created = GetLastError();  // this thread ran the click
        ++openMutexHandles_;
        threadsOpen_ = latestMutexOpen_ = true;
        if (Form1->MutexHandle == nullptr || Form1->Control->MutexHandle != Form1->MutexHandle ||
            Form1->Thread1Handle == nullptr || Form1->Thread2Handle == nullptr) {
            return Fail("start left a handle empty");
        }
        // An open handle anywhere means the name exists; with none open and
        // no worker left that could still be using a closed one, it is new.
        if (handlesBefore > 0 && created != ERROR_ALREADY_EXISTS) {
            return Fail("start with a handle open said " + std::to_string(created));
        }
        if (handlesBefore == 0 && workersBefore == 0 && created != ERROR_SUCCESS) {
            return Fail("start with nothing open said " + std::to_string(created));
        }
        return CheckLog();
    }

    // Stop's two lines carry the last error that the closes leave: the one
    // before the stop when both thread handles were open, else that of the
    // failed close. `click` false presses it as code would (the window has
    // closed).
    bool Stop(bool click = true) {
        if (!CheckLog()) return false;
        const std::size_t before = seen_.size();
        const std::string expected = TextFor(threadsOpen_ ? GetLastError() : ERROR_INVALID_HANDLE);
        watchdog_.Arm("stop (" + trace_ + ")");
        if (click) {
            Click(Form1->Button2);
        } else {
            Form1->Button2->Click();
        }
        watchdog_.Disarm();
        ++stops_;
        if (latestMutexOpen_) --openMutexHandles_;
        threadsOpen_ = latestMutexOpen_ = false;
        if (CurrentOwner != -1 && GetRunningThreadCount() == 0) {
            return Fail("stop left CurrentOwner at " + std::to_string(CurrentOwner));
        }
        if (!CheckLog()) return false;
        std::vector<std::string> errors;
        for (std::size_t i = before; i < seen_.size(); ++i) {
            if (IsErrorText(seen_[i])) errors.push_back(seen_[i]);
        }
        if (errors.size() != 2 || errors[0] != expected || errors[1] != expected) {
            return Fail("stop's lines are not twice '" + expected + "'");
        }
        return true;
    }

    bool Paint() {
        const int before = paints_;
        if (!PostMessageA(Form1->Handle, WM_PAINT, 0, 0))
            return Fail("a paint to the window failed");
        watchdog_.Arm("a posted paint (" + trace_ + ")");
        const bool served = WaitUntil([&] { return paints_ > before; }, kStepBoundMs);
        watchdog_.Disarm();
        if (!served) return Fail("a posted paint was never served");
        return CheckLog();
    }

    // The random middle of a sequence: what a user might click.
    bool RandomSteps(std::mt19937_64& random) {
        const int steps = std::uniform_int_distribution(1, 12)(random);
        int pairs = 0;
        for (int i = 0; i < steps && failure_.empty(); ++i) {
            ++steps_;
            switch (std::uniform_int_distribution(0, 3)(random)) {
                case 0:
                    if (pairs < 5) {
                        trace_ += " start";
                        ++pairs;
                        if (!Start()) return false;
                        break;
                    }
                    [[fallthrough]];
                case 1:
                    trace_ += " stop";
                    if (!Stop()) return false;
                    break;
                case 2:
                    trace_ += " paint";
                    if (!Paint()) return false;
                    break;
                default: {
                    const int ms = std::uniform_int_distribution(0, 150)(random);
                    trace_ += " wait(" + std::to_string(ms) + ")";
                    QTest::qWait(ms);
                    if (!CheckLog()) return false;
                }
            }
        }
        return failure_.empty();
    }

    // Closed without a stop: the loop has ended, and workers still running
    // go on with their turns without reaching the log.
    bool AfterClose() {
        if (!Application->Terminated) return Fail("the loop did not end on close");
        if (!threadsOpen_ || GetRunningThreadCount() == 0) return CheckLog();
        const int lines = Form1->Memo1->Lines->Count;
        for (int turn = 0; turn < 2; ++turn) {
            CurrentOwner = 0;
            if (!WaitUntil([] { return CurrentOwner == 1 || CurrentOwner == 2; }, kGenerousMs)) {
                return Fail("the workers stopped taking turns after close");
            }
        }
        if (Form1->Memo1->Lines->Count != lines) return Fail("the log grew after close");
        return CheckLog();
    }

    bool Sequence(std::uint64_t seed) {
        seed_ = seed;
        std::mt19937_64 random(seed);
        trace_.clear();
        failure_.clear();
        seen_.clear();
        errorLines_ = stops_ = paints_ = 0;
        threadsOpen_ = latestMutexOpen_ = false;

        Application->CreateForm<TForm1>(&Form1);
        form_test::WatchPaints([this](int before, int after, TColor lamp) {
            if (lamp != LampFor(before) && lamp != LampFor(after)) {
                Fail("a paint with CurrentOwner " + std::to_string(before) + " coloured the lamp " +
                     std::to_string(lamp));
            }
            ++paints_;
        });

        if (std::uniform_int_distribution(0, 3)(random) == 0) {
            // Inside the message loop, ended by "close".
            QTimer::singleShot(0, [&] {
                RandomSteps(random);
                trace_ += " close";
                ++closes_;
                watchdog_.Arm("close (" + trace_ + ")");
                Click(Form1->BitBtn1);
            });
            Application->Run();  // returns once the window has closed
            watchdog_.Disarm();
            if (failure_.empty()) AfterClose();
            trace_ += " stop";
            Stop(false);
        } else {
            Form1->Show();
            if (!QTest::qWaitForWindowExposed(form_test::Window())) Fail("the window never showed");
            RandomSteps(random);
            trace_ += " stop";
            Stop();
        }

        // Every worker ends, and then the lamp shows CurrentOwner.
        if (!WaitUntil([] { return GetRunningThreadCount() == 0; }, kGenerousMs)) {
            Fail(std::to_string(GetRunningThreadCount()) + " workers still running after the stop");
            return false;  // the window must stay for them
        }
        if (failure_.empty() && CheckLog() && Form1->Visible) {
            Paint();
            if (TColor(Form1->Shape1->Brush->Color) != LampFor(CurrentOwner)) {
                Fail("the lamp does not show CurrentOwner " + std::to_string(CurrentOwner));
            }
        }
        delete Form1;
        Form1 = nullptr;
        return failure_.empty();
    }

  private slots:
    void initTestCase() {
        QVERIFY(objects_.Use());
        Application->Initialize();
    }

    void randomSequences() {
        const std::uint64_t seed = SeedFromEnvironment();
        const char* seconds = std::getenv("MUTEXLAMP_RANDOM_SECONDS");
        const int budgetMs = (seconds != nullptr ? std::atoi(seconds) : 20) * 1000;
        qInfo("seed %llu (MUTEXLAMP_RANDOM_SEED replays it)",
              static_cast<unsigned long long>(seed));

        std::mt19937_64 seeds(seed);
        QElapsedTimer timer;
        timer.start();
        int sequences = 0;
        for (bool first = true; first || timer.elapsed() < budgetMs; first = false) {
            // The first sequence of a run uses the run's seed itself, so that
            // a sequence's seed alone replays it.
            const std::uint64_t sequenceSeed = first ? seed : seeds();
            ++sequences;
            QVERIFY2(Sequence(sequenceSeed), failure_.c_str());
        }
        qInfo("%d random sequences, %d random steps, %d closed by \"close\", in %.1f s", sequences,
              steps_, closes_, static_cast<double>(timer.elapsed()) / 1000.0);
    }
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    QApplication app(ProcessArgc(), ProcessArgv());
    RandomClicksTest test;
    return QTest::qExec(&test, ProcessArgc(), ProcessArgv());
}

#include "tst_random_clicks.moc"
