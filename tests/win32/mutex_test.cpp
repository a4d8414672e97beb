// The named mutex within one process: ownership and recursion, time-outs,
// abandonment by a thread, turn-taking, and closing a handle that another
// thread still waits on or owns through.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"
#include "win32.h"

namespace {

using namespace w32test;

constexpr DWORD kLongWait = 20000;  // ms; a correct layer needs a fraction of it

// What a wait by another thread returns; that thread gives back what it got.
DWORD WaitOnOtherThread(HANDLE mutex, DWORD ms) {
    DWORD result = 0;
    std::thread([&] {
        result = WaitForSingleObject(mutex, ms);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
    }).join();
    return result;
}

class MutexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        name = UniqueName();
        mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        if (mutex) CloseHandle(mutex);
    }

    std::string name;
    HANDLE mutex = nullptr;
};

// ---- Ownership and recursion ------------------------------------------------

TEST_F(MutexTest, OwnerWaitsTwiceReleasesTwiceAndThirdReleaseFails) {
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_TIMEOUT) << "one level is still held";

    EXPECT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_OBJECT_0) << "free, and not abandoned";
}

TEST_F(MutexTest, ReleaseOfAFreeMutexFails) {
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(MutexTest, ReleaseByAThreadThatDoesNotOwnItFailsAndChangesNothing) {
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    BOOL released = TRUE;
    DWORD error = 0;
    std::thread([&] {
        released = ReleaseMutex(mutex);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(released);
    EXPECT_EQ(error, ERROR_NOT_OWNER);
    EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_TIMEOUT) << "the owner still owns it";
    EXPECT_TRUE(ReleaseMutex(mutex));
}

// Every handle to a name reaches the same mutex, and ownership belongs to the
// thread, not to the handle it waited through.
TEST_F(MutexTest, HandlesToOneNameShareOneMutexAndItsOwnership) {
    HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, mutex);

    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitOnOtherThread(second, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "recursion through another handle";
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_TRUE(ReleaseMutex(second)) << "released through the other handle";
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitOnOtherThread(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(second));
}

TEST(Mutex, InitialOwnerTakesItOnlyWhenItIsNewlyMade) {
    const std::string name = UniqueName();
    HANDLE made = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitOnOtherThread(made, 0), WAIT_TIMEOUT);

    std::thread([&] {
        HANDLE opened = CreateMutexA(nullptr, TRUE, name.c_str());
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(ReleaseMutex(opened)) << "opening must not have made this thread an owner";
        EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
        CloseHandle(opened);
    }).join();

    EXPECT_TRUE(ReleaseMutex(made));
    EXPECT_FALSE(ReleaseMutex(made));
    EXPECT_TRUE(CloseHandle(made));
}

TEST(Mutex, UnnamedMutexesArePrivateAndDistinct) {
    HANDLE a = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "two unnamed mutexes are two objects";

    ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitOnOtherThread(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitOnOtherThread(b, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(a));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

// ---- Time-outs --------------------------------------------------------------

// Another thread owns the mutex until the test lets it go.
class HeldElsewhere {
  public:
    explicit HeldElsewhere(HANDLE mutex)
        : thread_([this, mutex] {
              taken_ = WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0;
              held_ = true;
              while (!letGo_) Sleep(1);
              ReleaseMutex(mutex);
          }) {
        EXPECT_TRUE(WaitUntil([&] { return held_.load(); }));
        EXPECT_TRUE(taken_);
    }
    ~HeldElsewhere() { LetGo(), thread_.join(); }
    void LetGo() { letGo_ = true; }

  private:
    std::atomic<bool> taken_{false}, held_{false}, letGo_{false};
    std::thread thread_;
};

class TimedWaitTest : public MutexTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(TimedWaitTest, TimesOutWhileAnotherThreadOwnsIt) {
    HeldElsewhere holder(mutex);
    EXPECT_EQ(WaitForSingleObject(mutex, GetParam()), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "a timed-out wait owns nothing";
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, TimedWaitTest, ::testing::Values(0u, 1u, 50u));

TEST_F(MutexTest, FiniteWaitReturnsOnceTheOwnerReleases) {
    HeldElsewhere holder(mutex);
    std::thread release([&] {
        Sleep(20);
        holder.LetGo();
    });
    EXPECT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    release.join();
}

// ---- Abandonment by a thread ------------------------------------------------

struct Abandoner {
    HANDLE mutex;
    std::atomic<bool> owns{false};
    std::atomic<bool> end{false};
};

// Takes the mutex two levels deep and ends when told, without releasing.
DWORD WINAPI TakeAndEnd(LPVOID p) {
    auto* a = static_cast<Abandoner*>(p);
    if (WaitForSingleObject(a->mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    if (WaitForSingleObject(a->mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    a->owns = true;
    while (!a->end) Sleep(1);
    return 0;
}

// false: the next waiter comes after the owner ended; true: it is already
// blocked in its wait when the owner ends.
class ThreadAbandonTest : public MutexTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadAbandonTest, NextWaiterGetsAbandonedOnceThenNormalTurns) {
    const bool waiterBlocked = GetParam();
    Abandoner a{mutex};
    HANDLE owner = CreateThread(nullptr, 0, TakeAndEnd, &a, 0, nullptr);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return a.owns.load(); }));

    // What the next owner sees: the wait, then a release of its one level,
    // then a release too many.
    struct {
        DWORD wait = 0;
        BOOL first = FALSE, second = TRUE;
        DWORD error = 0;
    } next;
    std::atomic<bool> done{false};
    auto takeOver = [&] {
        next.wait = WaitForSingleObject(mutex, kLongWait);
        next.first = ReleaseMutex(mutex);
        next.second = ReleaseMutex(mutex);
        next.error = GetLastError();
        done = true;
    };
    if (waiterBlocked) {
        std::thread waiter(takeOver);
        Sleep(50);  // lets the waiter block; the verdict does not depend on it
        EXPECT_FALSE(done) << "the wait returned while the owner still owned it";
        a.end = true;
        waiter.join();  // its wait is finite
    } else {
        a.end = true;
        ASSERT_EQ(WaitForSingleObject(owner, kLongWait), WAIT_OBJECT_0);
        takeOver();
    }
    EXPECT_EQ(next.wait, WAIT_ABANDONED);
    EXPECT_TRUE(next.first);
    EXPECT_FALSE(next.second) << "the new owner holds one level, not the dead one's two";
    EXPECT_EQ(next.error, ERROR_NOT_OWNER);

    EXPECT_EQ(WaitOnOtherThread(mutex, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(owner));
}

INSTANTIATE_TEST_SUITE_P(Waiter, ThreadAbandonTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AlreadyBlocked" : "Later"; });

// ---- Turn-taking ------------------------------------------------------------

// Two threads that release and at once wait again must take turns: the
// program's lamp shows it. A thread preempted for longer than the other's
// whole hold between its release and its next wait loses its turn; the hold
// is long enough that this stays rare on a loaded machine (the program holds
// 55 ms), and the tolerance allows for the rare case.
constexpr double kMinAlternation = 0.99;
constexpr DWORD kTurnHoldMs = 10;
constexpr int kTurns = 300;

struct TurnLog {
    TurnLog(HANDLE m, int n) : mutex(m), turns(n) {}
    HANDLE mutex;
    int turns;
    std::mutex lock;  // guards order on top of the mutex under test
    std::vector<int> order;
    std::atomic<bool> failed{false};
};

template <int Id>
DWORD WINAPI TakeTurns(LPVOID p) {
    auto* log = static_cast<TurnLog*>(p);
    for (;;) {
        if (WaitForSingleObject(log->mutex, INFINITE) != WAIT_OBJECT_0) log->failed = true;
        {
            std::lock_guard guard(log->lock);
            if (static_cast<int>(log->order.size()) >= log->turns) break;
            log->order.push_back(Id);
        }
        Sleep(kTurnHoldMs);
        if (!ReleaseMutex(log->mutex)) log->failed = true;
    }
    ReleaseMutex(log->mutex);
    return 0;
}

TEST_F(MutexTest, TwoThreadsThatWaitAgainAtOnceAlternate) {
    TurnLog log(mutex, kTurns);
    HANDLE one = CreateThread(nullptr, 0, TakeTurns<1>, &log, 0, nullptr);
    HANDLE two = CreateThread(nullptr, 0, TakeTurns<2>, &log, 0, nullptr);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(WaitForSingleObject(one, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(two, kLongWait), WAIT_OBJECT_0);
    CloseHandle(one);
    CloseHandle(two);

    EXPECT_FALSE(log.failed);
    ASSERT_EQ(log.order.size(), size_t{kTurns});
    int changes = 0;
    for (size_t i = 1; i < log.order.size(); ++i) changes += log.order[i] != log.order[i - 1];
    const double ratio = changes / double(log.order.size() - 1);
    EXPECT_GE(ratio, kMinAlternation)
        << changes << " changes of owner in " << log.order.size() << " turns";
}

// ---- Closing a handle that is still in use ----------------------------------

TEST_F(MutexTest, CloseWhileAnotherThreadWaitsLetsBothFinishAndFailsNewWaits) {
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    std::atomic<bool> waiting{false}, done{false};
    DWORD waited = 0, afterError = 0, again = 0;
    BOOL released = FALSE;
    std::thread waiter([&] {
        waiting = true;
        waited = WaitForSingleObject(mutex, kLongWait);
        released = ReleaseMutex(mutex);
        again = WaitForSingleObject(mutex, 0);
        afterError = GetLastError();
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return waiting.load(); }));
    Sleep(50);  // lets the waiter block; the verdict does not depend on it

    // Must return at once although another thread is blocked on the handle.
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED) << "a new wait on a closed handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(done);
    EXPECT_TRUE(ReleaseMutex(mutex)) << "the owner releases through the closed handle";

    waiter.join();  // its wait is finite
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_TRUE(released);
    EXPECT_EQ(again, WAIT_FAILED);
    EXPECT_EQ(afterError, ERROR_INVALID_HANDLE);

    // Nobody uses the object any more: the name starts afresh.
    HANDLE fresh = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(fresh));
    mutex = fresh;
}

TEST_F(MutexTest, CloseWhileAnotherThreadOwnsKeepsItOwnedUntilItReleases) {
    HANDLE watch = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(watch, nullptr);
    std::atomic<bool> owns{false}, goOn{false};
    BOOL released = FALSE;
    DWORD again = 0, againError = 0;
    std::thread owner([&] {
        owns = WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0;
        while (!goOn) Sleep(1);
        released = ReleaseMutex(mutex);
        again = WaitForSingleObject(mutex, 0);
        againError = GetLastError();
    });
    EXPECT_TRUE(WaitUntil([&] { return owns.load(); }));

    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(WaitForSingleObject(watch, 0), WAIT_TIMEOUT) << "closing released the mutex";
    goOn = true;
    owner.join();

    EXPECT_TRUE(released);
    EXPECT_EQ(again, WAIT_FAILED);
    EXPECT_EQ(againError, ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(watch, 0), WAIT_OBJECT_0) << "free, and not abandoned";
    EXPECT_TRUE(ReleaseMutex(watch));
    mutex = watch;
}

}  // namespace
