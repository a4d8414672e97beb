// Handles (null, stale, closed twice, never reused) and threads (CreateThread,
// their handles, exit codes and the running count), and Sleep.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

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

// Threads that take turns at a mutex hand it over on one CPU: a new thread
// runs where its creator ran at the call, and nowhere else.
DWORD WINAPI NoteOnlyCpu(LPVOID p) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int only = -1;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1) {
        while (!CPU_ISSET(++only, &allowed)) {
        }
    }
    static_cast<std::atomic<int>*>(p)->store(only);
    return 0;
}

TEST(Threads, RunOnTheCpuTheirCreatorRanOn) {
    // Asked again if the creator moved to another CPU during the call.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::atomic<int> only{-2};
        const int before = sched_getcpu();
        HANDLE thread = CreateThread(nullptr, 0, NoteOnlyCpu, &only, 0, nullptr);
        const int after = sched_getcpu();
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
        CloseHandle(thread);
        if (before != after) continue;
        EXPECT_EQ(only.load(), before) << "-1: the new thread may run on more than one CPU";
        return;
    }
    FAIL() << "the test thread moved between CPUs at every call";
}

// ---- Sleep ------------------------------------------------------------------

// A sleep may end late, never early: not once it has learnt how late this
// thread's wake-ups come and wakes early to wait out the rest, and not when
// signals cut its waits short.
TEST(Sleep, NeverEndsBeforeItsTime) {
    using Clock = std::chrono::steady_clock;
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};  // no SA_RESTART: every wait is cut short
    struct sigaction was {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &was), 0);
    for (const bool signalled : {false, true}) {
        std::atomic<bool> asleep{false}, done{false};
        std::thread sleeper([&] {
            for (const DWORD ms : {1u, 3u, 55u, 3u, 55u, 10u, 55u, 2u}) {
                asleep = true;
                const auto start = Clock::now();
                Sleep(ms);
                const auto slept = Clock::now() - start;
                EXPECT_GE(slept, std::chrono::milliseconds(ms))
                    << ms << " ms" << (signalled ? " with signals" : "");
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
