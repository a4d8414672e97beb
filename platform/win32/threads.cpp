// CreateThread and the thread objects behind its handles; Sleep.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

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

// Runs each created thread's routine and records its end in an object shared between the handle
// and the thread. CreateThread packs that object with the routine and parameter into a Start and
// hands it to Run, which calls the routine, then publishes the exit code through End; that wakes
// waiters and lets GetExitCodeThread report it. This counter rises before a thread starts and
// falls after its End, so a waiter may return while the finished thread is still counted.
std::atomic<DWORD> runningThreads{0};

class ThreadObject final : public KernelObject {
  public:
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(mutex_);
        // INFINITE is the largest DWORD, so as a plain timeout it would expire after about 49.7
        // days. A timeout of 0 merely tests done_.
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

    // The code and the flag change under one lock, so a reader that sees done_ also sees the final
    // code.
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
};

void* Run(void* raw) {
    // Owns the Start from here on; its shared_ptr keeps the object alive for End even if every
    // handle has been closed.
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    const DWORD exitCode = start->routine(start->parameter);
    start->thread->End(exitCode);
    // Release pairs with the acquire load in GetRunningThreadCount: a caller that sees the lower
    // count also sees what the thread wrote.
    runningThreads.fetch_sub(1, std::memory_order_release);
    return nullptr;
}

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
    auto start = std::make_unique<Start>(Start{thread, lpStartAddress, lpParameter});

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{});
    // Nobody joins the pthread; its end is learnt through the ThreadObject.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        // pthread_attr_setstacksize refuses sizes below this minimum: with a minimum of 16384, a
        // request for 4096 becomes 16384.
        const SIZE_T minimum = static_cast<SIZE_T>(sysconf(_SC_THREAD_STACK_MIN));
        pthread_attr_setstacksize(&attr, dwStackSize < minimum ? minimum : dwStackSize);
    }
    // The handle exists before the thread runs, so that the thread can never
    // end before its creator has something to name it by.
    HANDLE handle = handles::Insert(thread);
    // Counted before the start, since a short thread could otherwise subtract first and wrap the
    // unsigned count.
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
    // The new thread may already be running, so its routine can't count on the id being stored
    // yet.
    if (lpThreadId != nullptr) {
        // An id unique among the process's running threads.
        *lpThreadId = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle) >> 2);
    }
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    std::shared_ptr<ThreadObject> thread;
    {
        // The table lock covers just the lookup; the shared_ptr keeps the object valid afterwards.
        // A handle to another kind of object gives null from the cast.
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
    Watch(WatchedCall::Sleep, WatchedMoment::Before, nullptr, dwMilliseconds);
    if (dwMilliseconds == 0) {
        sched_yield();
    } else {
        // An absolute deadline, so that a signal cutting the sleep short does
        // not stretch it when the rest is slept.
        const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, dwMilliseconds);
        // clock_nanosleep returns the error itself and leaves errno alone.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
    Watch(WatchedCall::Sleep, WatchedMoment::After, nullptr, dwMilliseconds);
}
