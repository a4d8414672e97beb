// CreateMutexA, ReleaseMutex, and waiting on a mutex.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "mutex_file.h"
#include "mutex_memory.h"
#include "watch.h"

namespace win32_internal {
namespace {

// How long a releaser that waits again yields to the waiters it left the
// mutex to, at most: a waiter that has not taken it by then (its process is
// stopped, say) no longer holds the releaser back.
constexpr DWORD kYieldBoundMs = 50;
// How often a yielding releaser looks again whether anyone still waits, and
// wakes the mutex's sleepers again: a waiter whose process ends in its wait
// wakes nobody, and one woken at the release may not run.
constexpr long kYieldRecheckNs = 10'000'000;

// glibc's robust mutexes sleep on the word at the start of the mutex, with
// shared (not process-private) futex calls, whether the mutex is shared or
// not: WakeAllSleepers wakes them there.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0 &&
                  sizeof(pthread_mutex_t::__data.__lock) == sizeof(std::uint32_t) &&
                  std::atomic_ref<int>::is_always_lock_free,
              "the lock word a robust pthread mutex sleeps on");

// Wakes every thread asleep on `word` in a futex wait, in any process.
void WakeAllOn(void* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

pid_t ThisThread() {
    thread_local const pid_t tid = gettid();
    return tid;
}

// The longest a blocked waiter sleeps before it looks at the mutex again
// itself: the one sleeper an unlock wakes may be one that never runs, and
// when no releaser comes back to wake the others (YieldToBlockedWaiters),
// those behind it would sleep on a free mutex until it ran.
constexpr DWORD kBlockedRecheckMs = 1000;

// Returns 0, EOWNERDEAD, ETIMEDOUT (also for a zero time-out) or an error.
int LockFor(pthread_mutex_t* mutex, DWORD milliseconds) {
    if (milliseconds == 0) {
        const int result = pthread_mutex_trylock(mutex);
        return result == EBUSY ? ETIMEDOUT : result;
    }
#if defined(__SANITIZE_THREAD__)
    if (milliseconds == INFINITE) return pthread_mutex_lock(mutex);
    // ThreadSanitizer follows neither pthread_mutex_clocklock nor an owner's
    // death seen by pthread_mutex_timedlock; it does follow trylock. Only the
    // sanitizer build polls.
    const timespec until = DeadlineAfter(CLOCK_MONOTONIC, milliseconds);
    for (;;) {
        const int result = pthread_mutex_trylock(mutex);
        if (result != EBUSY) return result;
        if (DeadlinePassed(until)) return ETIMEDOUT;
        const timespec pause{0, 200'000};
        nanosleep(&pause, nullptr);
    }
#endif
    const timespec end = DeadlineAfter(CLOCK_MONOTONIC, milliseconds);
    for (;;) {
        timespec at = DeadlineAfter(CLOCK_MONOTONIC, kBlockedRecheckMs);
        if (milliseconds != INFINITE && Earlier(end, at)) at = end;
        const int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &at);
        if (result != ETIMEDOUT) return result;
        if (milliseconds != INFINITE && DeadlinePassed(end)) return ETIMEDOUT;
    }
}

// A mutex as this process sees it. The pthread mutex does the exclusion and
// counts the recursion. The bookkeeping here, kept under the table lock,
// tells whether a thread of this process is still using the mutex, which
// decides how long a closed handle must stay usable for it, and keeps a
// releaser that waits again behind the threads already blocked
// (YieldToBlockedWaiters).
class MutexObject final : public KernelObject {
  public:
    explicit MutexObject(std::unique_ptr<MutexMemory> memory) : memory_(std::move(memory)) {}

    void BeginWaitLocked() override { ++waiters_; }

    DWORD Wait(DWORD milliseconds) override {
        pthread_mutex_t* mutex = memory_->Mutex();
        const DWORD left = YieldToBlockedWaiters(milliseconds);
        int result = pthread_mutex_trylock(mutex);
        if (result == EBUSY && left == 0) {
            result = ETIMEDOUT;
        } else if (result == EBUSY) {
            SetBlocked(+1);
            result = LockFor(mutex, left);
            SetBlocked(-1);
            CountEndedWait();
        }
        // The previous owner ended without releasing: the mutex is ours, and
        // whatever it guarded is for the new owner to judge.
        if (result == EOWNERDEAD) pthread_mutex_consistent(mutex);

        std::lock_guard guard(handles::TableLock());
        --waiters_;
        switch (result) {
            case 0:
                if (owner_ == ThisThread()) {
                    ++levels_;
                } else {
                    owner_ = ThisThread();
                    levels_ = 1;
                }
                return WAIT_OBJECT_0;
            case EOWNERDEAD:
                // The recursion of a dead owner of this process is gone too.
                owner_ = ThisThread();
                levels_ = 1;
                return WAIT_ABANDONED;
            case ETIMEDOUT:
                ForgetClosedHandlesIfIdleLocked();
                return WAIT_TIMEOUT;
            default:
                ForgetClosedHandlesIfIdleLocked();
                return Fail(result == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE,
                            WAIT_FAILED);
        }
    }

    // Makes the calling thread the owner of a mutex just made, which it has
    // locked already.
    void RecordInitialOwner() {
        std::lock_guard guard(handles::TableLock());
        owner_ = ThisThread();
        levels_ = 1;
    }

    BOOL Release() {
        // Taken before the mutex is free, so that any wait ending after it
        // tells a yielding releaser that a waiter has moved.
        Deferral deferral{ThisThread(), false,
                          memory_->Counts().waitsEnded.load(std::memory_order_acquire), 0};
        bool freed = false;
        {
            std::lock_guard guard(handles::TableLock());
            if (owner_ != ThisThread() || levels_ == 0) return Fail(ERROR_NOT_OWNER, FALSE);
            if (--levels_ == 0) {
                owner_ = 0;
                ForgetClosedHandlesIfIdleLocked();
                freed = true;
                deferral.ownWaitsEnded = ownWaitsEnded_;
            }
        }
        // Whether glibc's unlock will wake a sleeper: only when the word is
        // marked, which a mutex taken by trylock or by glibc's fast path is
        // not, even while others sleep on it.
        const bool marked = (LockWord() & FUTEX_WAITERS) != 0;
        // Outside the table lock: a woken waiter takes the mutex at once.
        if (pthread_mutex_unlock(memory_->Mutex()) != 0) return Fail(ERROR_NOT_OWNER, FALSE);
        if (!freed) return TRUE;
        // Asked once the mutex is free: a thread asleep on it now was counted
        // before it went to sleep.
        {
            std::lock_guard guard(handles::TableLock());
            deferral.toOwnThreads = blocked_ > 0;
        }
        if (!deferral.toOwnThreads && !memory_->OthersWaiting()) return TRUE;
        {
            // This thread, if it waits again, lets them take it first.
            std::lock_guard guard(handles::TableLock());
            deferral_ = deferral;
        }
        // glibc's unlock wakes the one sleeper that went to sleep first, so
        // the waiters of every process take their turns in the order they
        // came; the others are woken only when the word says nobody sleeps.
        // A woken sleeper that never runs (its process stopped or starved of
        // CPU) is covered by the yield's recheck and by the sleepers' own
        // (kBlockedRecheckMs).
        if (!marked) WakeAllSleepers();
        return TRUE;
    }

    bool InUseLocked() const override { return waiters_ > 0 || levels_ > 0; }

    void LingerLocked(HANDLE closed) override { lingering_.push_back(closed); }

  private:
    // Whom a thread that released the mutex while others were blocked on it
    // defers to, should it wait again: this process's own blocked threads
    // when there were any (so that a turn of another process in between
    // does not end the deferral), else those of other processes.
    struct Deferral {
        pid_t releaser;
        bool toOwnThreads;
        std::uint32_t waitsEnded;     // in every process, at the release
        std::uint32_t ownWaitsEnded;  // in this process, at the release
    };

    // A thread that released the mutex while others were blocked on it, and
    // waits again, queues behind them as on the original system: it waits
    // until one of those it defers to has taken the mutex (or given up), or
    // none is blocked any more, and at most kYieldBoundMs (never longer than
    // the caller's own time-out). Returns what is left of `milliseconds`.
    DWORD YieldToBlockedWaiters(DWORD milliseconds) {
        Deferral deferral{};
        {
            std::lock_guard guard(handles::TableLock());
            if (deferral_.releaser != ThisThread()) return milliseconds;
            deferral = deferral_;
            deferral_.releaser = 0;
        }
        WaitCounts& counts = memory_->Counts();
        const DWORD bound = std::min(milliseconds, kYieldBoundMs);
        const timespec start = Now();
        for (DWORD spent = 0;; spent = MillisecondsSince(start)) {
            const std::uint32_t waitsEnded = counts.waitsEnded.load(std::memory_order_acquire);
            if (spent >= bound || DeferredWaitersMoved(deferral, waitsEnded)) {
                return milliseconds == INFINITE ? INFINITE
                                                : milliseconds - std::min(milliseconds, spent);
            }
            const timespec recheck{
                0, std::min<long>(kYieldRecheckNs, static_cast<long>(bound - spent) * 1'000'000)};
            // Returns at once if a wait ended since the load above.
            if (syscall(SYS_futex, &counts.waitsEnded, FUTEX_WAIT, waitsEnded, &recheck, nullptr,
                        0) != 0 &&
                errno == ETIMEDOUT) {
                // Nobody moved: the waiter woken at the release may not have
                // run, and those asleep behind it must not wait for it. A
                // mutex held with its word marked wakes one at its unlock:
                // waking them now would only send them to the back.
                if (!OwnedAndMarked()) WakeAllSleepers();
            }
        }
    }

    // Whether one of the waiters `deferral` is for has left its wait, or
    // none of them is blocked any more.
    bool DeferredWaitersMoved(const Deferral& deferral, std::uint32_t waitsEnded) {
        {
            std::lock_guard guard(handles::TableLock());
            if (deferral.toOwnThreads) {
                return ownWaitsEnded_ != deferral.ownWaitsEnded || blocked_ == 0;
            }
            if (waitsEnded != deferral.waitsEnded) return true;
            if (blocked_ > 0) return false;
        }
        return !memory_->OthersWaiting();
    }

    // Counts this process's threads blocked on the mutex, and tells other
    // processes whether there are any.
    void SetBlocked(int change) {
        std::lock_guard guard(handles::TableLock());
        blocked_ += change;
        if (change < 0) ++ownWaitsEnded_;
        if (blocked_ == (change > 0 ? 1 : 0)) memory_->SetThisProcessWaiting(blocked_ > 0);
    }

    // Wakes the releasers yielding to this waiter, in any process.
    void CountEndedWait() {
        WaitCounts& counts = memory_->Counts();
        counts.waitsEnded.fetch_add(1);
        WakeAllOn(&counts.waitsEnded);
    }

    // Each woken sleeper that runs takes the mutex or marks the word again
    // before it sleeps, so one that never runs strands nobody.
    void WakeAllSleepers() { WakeAllOn(&memory_->Mutex()->__data.__lock); }

    // The owner's thread id and the marks of the robust mutex's lock word.
    int LockWord() const { return std::atomic_ref<int>(memory_->Mutex()->__data.__lock).load(); }

    // Whether the mutex is held with its word marked, so that its owner's
    // unlock wakes a sleeper.
    bool OwnedAndMarked() const {
        const int word = LockWord();
        return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_WAITERS) != 0;
    }

    // Callers hold a reference to this object, so forgetting the last handle
    // never destroys it under the lock.
    void ForgetClosedHandlesIfIdleLocked() {
        if (InUseLocked()) return;
        for (HANDLE closed : lingering_) handles::ForgetLocked(closed);
        lingering_.clear();
    }

    std::unique_ptr<MutexMemory> memory_;
    int waiters_ = 0;
    int blocked_ = 0;                  // of the waiters, those that found the mutex taken
    pid_t owner_ = 0;                  // a thread of this process, or 0
    std::uint32_t ownWaitsEnded_ = 0;  // blocked waits of this process, ended
    Deferral deferral_{};              // of the last releaser that left others blocked
    unsigned levels_ = 0;
    std::vector<HANDLE> lingering_;
};

// One MutexObject per name in this process, so that the shared file is
// mapped once however many handles are open.
struct NameRegistry {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<MutexObject>> byName;
};

NameRegistry& Names() {
    static NameRegistry* names = new NameRegistry;  // outlives exiting threads
    return *names;
}

DWORD CheckName(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || std::strpbrk(name, "/\\") != nullptr) return ERROR_INVALID_NAME;
    if (length > kLongestMutexName) return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

}  // namespace

std::mutex& NamedMutexRegistryLock() {
    return Names().lock;
}

}  // namespace win32_internal

using namespace win32_internal;

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES /*lpMutexAttributes*/, BOOL bInitialOwner,
                           LPCSTR lpName) {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<MutexObject> mutex;
    bool created = true;
    if (lpName == nullptr) {
        auto memory = MakeProcessMutex(error);
        if (!memory) return Fail(error, HANDLE{});
        if (bInitialOwner) pthread_mutex_lock(memory->Mutex());
        mutex = std::make_shared<MutexObject>(std::move(memory));
    } else {
        if (error = CheckName(lpName); error != ERROR_SUCCESS) return Fail(error, HANDLE{});
        NameRegistry& names = Names();
        std::lock_guard guard(names.lock);
        std::weak_ptr<MutexObject>& known = names.byName[lpName];
        mutex = known.lock();
        if (mutex) {
            created = false;
        } else {
            auto memory = OpenNamedMutex(lpName, bInitialOwner != FALSE, created, error);
            if (!memory) {
                names.byName.erase(lpName);
                return Fail(error, HANDLE{});
            }
            mutex = std::make_shared<MutexObject>(std::move(memory));
            known = mutex;
        }
    }
    if (bInitialOwner && created) mutex->RecordInitialOwner();
    HANDLE handle = handles::Insert(mutex);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    Watch(WatchedCall::ReleaseMutex, WatchedMoment::Before, hMutex, 0);
    std::shared_ptr<MutexObject> mutex;
    {
        std::lock_guard guard(handles::TableLock());
        // The owner may release through a handle closed while it owned.
        mutex = std::dynamic_pointer_cast<MutexObject>(handles::FindLocked(hMutex, true));
    }
    if (!mutex) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return mutex->Release();
}
