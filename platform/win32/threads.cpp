// CreateThread and the thread objects behind its handles; Sleep.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>

#include "internal.h"
#include "watch.h"

namespace win32_internal {
namespace {

std::atomic<DWORD> runningThreads{0};

class ThreadObject final : public KernelObject {
  public:
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(mutex_);
        if (milliseconds == INFINITE) {
            ended_.wait(lock, [this] { return done_; });
            return WAIT_OBJECT_0;
        }
        return ended_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return done_; })
                   ? WAIT_OBJECT_0
                   : WAIT_TIMEOUT;
    }

    DWORD ExitCode() {
        std::lock_guard guard(mutex_);
        return done_ ? exitCode_ : STILL_ACTIVE;
    }

    void End(DWORD exitCode) {
        std::lock_guard guard(mutex_);
        done_ = true;
        exitCode_ = exitCode;
        ended_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    DWORD exitCode_ = 0;
};

struct Start {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    int cpu;  // the creator's at the call, or -1
};

// A new thread stays on the CPU its creator ran on when it was made. Threads
// that take turns at a mutex then hand it over on a CPU that is awake, the
// releaser's. Left to the scheduler, the next owner was woken on the CPU it
// last ran on, which had idled through the turn: on a virtual machine the
// hand-over took 350-560 us on the mean and 13 ms at the 99th percentile
// (35 us and 0.1 ms on one CPU), the workers' turns ran at 98.6-98.8 % of
// their pace (99.5 %), and the program with two workers used 2.1-2.5 % of a
// core (1 %). A thread that sleeps through its turns never needs a second CPU,
// and a busy process on its CPU does not hold it back: the scheduler runs a
// thread waking from a sleep ahead of it (with a busy loop on either CPU the
// turns kept 99.5 % of their pace).
// Where the CPU cannot be kept (gone, or no longer allowed), the thread runs
// wherever the scheduler puts it.
void StayOn(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

void* Run(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    StayOn(start->cpu);
    const DWORD exitCode = start->routine(start->parameter);
    start->thread->End(exitCode);
    runningThreads.fetch_sub(1, std::memory_order_release);
    return nullptr;
}

// How a sleep ends on time. A thread's timer fires when asked (its slack is
// 1 us, see Sleep), but the thread runs only once its CPU has woken up, and a
// CPU that idled through the whole sleep can be slow to wake: on a virtual
// machine, 150 us on the median after a turn's 55 ms, added to every turn a
// worker holds the mutex. So a sleep of a few milliseconds or more asks to be
// woken early by about as much as this thread's wake-ups have been late, and
// waits out the rest on the clock, yielding the CPU to any thread that wants
// it meanwhile. Where wake-ups are prompt the margin shrinks to a few
// microseconds; it never exceeds half a millisecond.
class PunctualSleep {
  public:
    void Until(const timespec& deadline) {
        const std::int64_t end = Ns(deadline);
        timespec early = deadline;
        const bool longEnough = end - Now() > kLongEnough;
        if (longEnough) early = FromNs(end - margin_);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &early, nullptr) == EINTR) {
        }
        if (longEnough) Learn(Now() - Ns(early));
        while (Now() < end) sched_yield();
    }

  private:
    static constexpr std::int64_t kLongEnough = 2'000'000;  // ns
    static constexpr std::int64_t kMostEarly = 500'000;
    static constexpr std::int64_t kLeast = 5'000;

    static std::int64_t Ns(const timespec& t) {
        return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    }
    static timespec FromNs(std::int64_t ns) {
        return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    static std::int64_t Now() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return Ns(t);
    }
    // The margin moves a quarter of the way towards one and a half times the
    // last wake-up's lateness: one late wake-up moves it little, and the
    // usual ones are caught.
    void Learn(std::int64_t late) {
        const std::int64_t aim = std::clamp<std::int64_t>(late + late / 2, kLeast, kMostEarly);
        margin_ += (aim - margin_) / 4;
    }

    std::int64_t margin_ = 100'000;
};

}  // namespace
}  // namespace win32_internal

using namespace win32_internal;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        return Fail(ERROR_INVALID_PARAMETER, HANDLE{});
    }
    auto thread = std::make_shared<ThreadObject>();
    auto start =
        std::make_unique<Start>(Start{thread, lpStartAddress, lpParameter, sched_getcpu()});

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{});
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        const SIZE_T minimum = static_cast<SIZE_T>(sysconf(_SC_THREAD_STACK_MIN));
        pthread_attr_setstacksize(&attr, dwStackSize < minimum ? minimum : dwStackSize);
    }
    // The handle exists before the thread runs, so that the thread can never
    // end before its creator has something to name it by.
    HANDLE handle = handles::Insert(thread);
    runningThreads.fetch_add(1, std::memory_order_relaxed);
    pthread_t id;
    const int error = pthread_create(&id, &attr, Run, start.get());
    pthread_attr_destroy(&attr);
    if (error != 0) {
        runningThreads.fetch_sub(1, std::memory_order_relaxed);
        CloseHandle(handle);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{});
    }
    static_cast<void>(start.release());  // the new thread owns it now
    if (lpThreadId != nullptr) {
        // An id unique among the process's running threads.
        *lpThreadId = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle) >> 2);
    }
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    std::shared_ptr<ThreadObject> thread;
    {
        std::lock_guard guard(handles::TableLock());
        thread = std::dynamic_pointer_cast<ThreadObject>(handles::FindLocked(hThread, false));
    }
    if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpExitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

DWORD WINAPI GetRunningThreadCount() {
    return runningThreads.load(std::memory_order_acquire);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    // A thread that sleeps wakes when it asked to: Linux lets each timer of a
    // thread fire up to its timer slack late (50 us by default) to batch
    // wake-ups, and a worker holding the mutex through its sleep would add
    // that to every turn. 1 us, once per thread.
    static thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
    Watch(WatchedCall::Sleep, WatchedMoment::Before, nullptr, dwMilliseconds);
    if (dwMilliseconds == 0) {
        sched_yield();
    } else {
        // An absolute deadline, so that a signal cutting the sleep short does
        // not stretch it when the rest is slept.
        static thread_local PunctualSleep sleeper;
        sleeper.Until(DeadlineAfter(CLOCK_MONOTONIC, dwMilliseconds));
    }
    Watch(WatchedCall::Sleep, WatchedMoment::After, nullptr, dwMilliseconds);
}
