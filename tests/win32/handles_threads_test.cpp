// Handles (null, stale, closed twice, never reused) and threads (CreateThread,
// their handles, exit codes and the running count), and Sleep.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "test_support.h"
#include "win32.h"
#include "win32_layer.h"

namespace {

using namespace w32test;

constexpr DWORD kLongWait = 20000;  // ms

// ---- Stale and null handles -------------------------------------------------

// Every operation that takes a handle, applied to a bad one: it must fail with
// ERROR_INVALID_HANDLE and report its own failure value.
struct HandleOperation {
    const char* label;
    std::function<bool(HANDLE)> failsAsDocumented;
};

void PrintTo(const HandleOperation& op, std::ostream* os) {
    *os << op.label;
}

const HandleOperation kOperations[] = {
    {"CloseHandle", [](HANDLE h) { return CloseHandle(h) == FALSE; }},
    {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
    {"ReleaseMutex", [](HANDLE h) { return ReleaseMutex(h) == FALSE; }},
    {"GetExitCodeThread",
     [](HANDLE h) {
         DWORD code = 12345;
         return GetExitCodeThread(h, &code) == FALSE && code == 12345;
     }},
};

DWORD WINAPI ReturnAtOnce(LPVOID) {
    return 0;
}

// A bad handle of each kind, as the program can come to hold one.
struct BadHandle {
    const char* label;
    HANDLE (*make)();
};

void PrintTo(const BadHandle& bad, std::ostream* os) {
    *os << bad.label;
}

const BadHandle kBadHandles[] = {
    {"Null", [] { return HANDLE{}; }},
    {"ClosedMutex",
     [] {
         HANDLE h = CreateMutexA(nullptr, FALSE, UniqueName().c_str());
         CloseHandle(h);
         return h;
     }},
    {"ClosedThread",
     [] {
         HANDLE h = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
         CloseHandle(h);
         return h;
     }},
    {"NeverIssued", [] { return reinterpret_cast<HANDLE>(std::uintptr_t{0x7ff0'0000'0004}); }},
};

class BadHandleTest : public ::testing::TestWithParam<std::tuple<BadHandle, HandleOperation>> {};

TEST_P(BadHandleTest, FailsWithInvalidHandle) {
    const auto& [bad, operation] = GetParam();
    HANDLE handle = bad.make();
    SetLastError(0);
    EXPECT_TRUE(operation.failsAsDocumented(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(All, BadHandleTest,
                         ::testing::Combine(::testing::ValuesIn(kBadHandles),
                                            ::testing::ValuesIn(kOperations)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });

// A second stop closes the window's stale values again: that must fail and
// leave every newer object open.
TEST(Handles, SecondCloseOfAValueFailsAndLeavesNewerObjectsOpen) {
    const std::string name = UniqueName();
    HANDLE old = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(CloseHandle(old));

    HANDLE newer = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(newer, nullptr);
    EXPECT_NE(newer, old);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(old));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(WaitForSingleObject(newer, 0), WAIT_OBJECT_0) << "the newer handle was closed";
    EXPECT_TRUE(ReleaseMutex(newer));
    HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the newer mutex no longer lives";
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(newer));
}

TEST(Handles, ValuesAreNeverReused) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 500; ++i) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
        ASSERT_NE(mutex, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(seen.insert(mutex).second) << "value reused at round " << i;
        EXPECT_TRUE(seen.insert(thread).second) << "value reused at round " << i;
        EXPECT_TRUE(CloseHandle(mutex));
        EXPECT_TRUE(CloseHandle(thread));
    }
}

// ---- Threads ----------------------------------------------------------------

struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<bool> finished{false};
    LPVOID seen = nullptr;
};

DWORD WINAPI WaitAtGate(LPVOID p) {
    auto* gate = static_cast<Gate*>(p);
    gate->seen = p;
    gate->entered = true;
    while (!gate->open) Sleep(1);
    gate->finished = true;
    return 42;
}

TEST(Threads, RunTheRoutineWithItsArgumentAndReportItsEnd) {
    Gate gate;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); })) << "the routine never started";
    EXPECT_EQ(gate.seen, &gate);

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);

    gate.open = true;
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(gate.finished);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ClosingTheHandleDoesNotEndTheThread) {
    // Threads of earlier tests in this process must have ended first.
    ASSERT_TRUE(WaitUntil([] { return GetRunningThreadCount() == 0; }));
    const DWORD before = 0;
    Gate gate;
    HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    EXPECT_EQ(GetRunningThreadCount(), before + 1);

    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(GetRunningThreadCount(), before + 1);
    EXPECT_FALSE(gate.finished);

    gate.open = true;
    EXPECT_TRUE(WaitUntil([&] { return gate.finished.load(); }))
        << "the thread ended early or hung";
    EXPECT_TRUE(WaitUntil([&] { return GetRunningThreadCount() == before; }));
}

TEST(Threads, AWaitInProgressSurvivesTheHandleBeingClosed) {
    Gate gate;
    HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::atomic<DWORD> waited{WAIT_FAILED};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        waited = WaitForSingleObject(thread, kLongWait);
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    Sleep(20);  // lets the waiter block; the verdict does not depend on it
    EXPECT_TRUE(CloseHandle(thread));
    gate.open = true;
    waiter.join();  // its wait is finite
    EXPECT_EQ(waited, WAIT_OBJECT_0);
}

TEST(Threads, RefuseWhatTheyCannotDo) {
    Gate gate;
    constexpr DWORD kCreateSuspended = 0x4;
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, WaitAtGate, &gate, kCreateSuspended, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &gate, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Sleep(20);
    EXPECT_FALSE(gate.entered) << "a refused thread ran";
}

// A thread CreateThread starts may run on every CPU the process may: nothing
// narrows it, so CPU-heavy threads spread over the cores, and whatever the
// thread starts in turn inherits the whole set.
DWORD WINAPI NoteAllowedCpus(LPVOID p) {
    auto* allowed = static_cast<cpu_set_t*>(p);
    CPU_ZERO(allowed);
    return sched_getaffinity(0, sizeof *allowed, allowed) == 0 ? 0 : 1;
}

TEST(Threads, MayRunOnEveryCpuTheProcessMay) {
    cpu_set_t process;
    CPU_ZERO(&process);
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof process, &process), 0);
    if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "the process may use one CPU only";
    cpu_set_t seen;
    HANDLE thread = CreateThread(nullptr, 0, NoteAllowedCpus, &seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    CloseHandle(thread);
    ASSERT_EQ(code, 0u) << "sched_getaffinity failed in the thread";
    EXPECT_TRUE(CPU_EQUAL(&seen, &process))
        << "the thread may use " << CPU_COUNT(&seen) << " of the process's " << CPU_COUNT(&process)
        << " CPUs";
}

// ---- Sleep ------------------------------------------------------------------

// A sleep may end late, never early, also when signals cut its waits short;
// and it leaves the thread as it found it: its timer slack (how late the
// kernel may fire the thread's other timers) is unchanged.
TEST(Sleep, NeverEndsBeforeItsTimeAndLeavesTheTimerSlackAlone) {
    using Clock = std::chrono::steady_clock;
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};  // no SA_RESTART: every wait is cut short
    struct sigaction was {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &was), 0);
    for (const bool signalled : {false, true}) {
        std::atomic<bool> asleep{false}, done{false};
        std::thread sleeper([&] {
            // A slack of its own, so that a change to any other value shows.
            constexpr unsigned long kSlackNs = 123'000;
            EXPECT_EQ(prctl(PR_SET_TIMERSLACK, kSlackNs, 0UL, 0UL, 0UL), 0);
            for (const DWORD ms : {1u, 3u, 55u, 0u, 3u, 55u, 10u, 55u, 2u}) {
                asleep = true;
                const auto start = Clock::now();
                Sleep(ms);
                const auto slept = Clock::now() - start;
                EXPECT_GE(slept, std::chrono::milliseconds(ms))
                    << ms << " ms" << (signalled ? " with signals" : "");
                EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), int{kSlackNs})
                    << "Sleep(" << ms << ") changed the timer slack";
            }
            done = true;
        });
        while (signalled && !done) {
            if (asleep) pthread_kill(sleeper.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
        sleeper.join();
    }
    sigaction(SIGUSR1, &was, nullptr);
}

}  // namespace
