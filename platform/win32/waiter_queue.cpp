// A mutex with its waiters in line (see waiter_queue.h).
#include "waiter_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "internal.h"

namespace win32_internal {
namespace {

// Caching the ids keeps the system out of the uncontended path; a forked
// child refreshes them (RefreshThreadIdsAfterFork).
std::atomic<pid_t> processId{getpid()};
thread_local pid_t threadId = 0;

std::int64_t NowNs() {
    const timespec now = Now();
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The least a wait with a time-out, even of 0 ms, waits for the line's
// lock: far more than an update takes.
constexpr DWORD kLineLockLeastMs = 10;

constexpr std::int64_t kPassOverNs = static_cast<std::int64_t>(kPassOverMs) * 1'000'000;

int InitRobustMutex(pthread_mutex_t& mutex, bool shared) {
    pthread_mutexattr_t attr;
    if (int error = pthread_mutexattr_init(&attr); error != 0) return error;
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    const int error = pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return error;
}

// Takes `mutex` without waiting: 0 (also after its holder died: the mutex is
// consistent again), or EBUSY. `died` tells whether a holder had died.
int TryTake(pthread_mutex_t& mutex, bool& died) {
    const int result = pthread_mutex_trylock(&mutex);
    died = result == EOWNERDEAD;
    if (died) {
        pthread_mutex_consistent(&mutex);
        return 0;
    }
    return result == 0 ? 0 : EBUSY;
}

// pthread_mutex_lock, or with `until` a lock that gives up then: 0,
// EOWNERDEAD or ETIMEDOUT; another errno value (EINVAL, ENOTRECOVERABLE)
// when the memory holds no usable mutex.
int LockUntil(pthread_mutex_t& mutex, const timespec* until) {
    if (until == nullptr) return pthread_mutex_lock(&mutex);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer follows neither pthread_mutex_clocklock nor an owner's
    // death seen by it; it does follow trylock. Only this build polls.
    for (;;) {
        const int result = pthread_mutex_trylock(&mutex);
        if (result != EBUSY) return result;
        if (DeadlinePassed(*until)) return ETIMEDOUT;
        const timespec pause{0, 100'000};
        nanosleep(&pause, nullptr);
    }
#else
    return pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, until);
#endif
}

// The line's state, under its lock, for the calling thread. Every member
// function runs with the lock held.
class Line {
  public:
    // Takes the lock; with `until`, gives up at that moment (a process
    // stopped inside an update holds it). Locked() says whether it has it,
    // and Unlocked() what a wait makes of it when not.
    explicit Line(WaiterQueue& queue, const timespec* until = nullptr) : queue_(queue) {
        const int result = LockUntil(queue_.lock, until);
        locked_ = result == 0 || result == EOWNERDEAD;
        timedOut_ = result == ETIMEDOUT;
        // A thread died inside an update: the counts are rebuilt from the
        // slots, each of which its writer left whole or free.
        if (result == EOWNERDEAD) {
            pthread_mutex_consistent(&queue_.lock);
            Rebuild();
        }
    }
    ~Line() {
        if (locked_) pthread_mutex_unlock(&queue_.lock);
    }
    bool Locked() const { return locked_; }
    // Any other process of the user may write the line's memory: a lock it
    // broke fails the wait rather than let it in unguarded.
    Acquired Unlocked() const { return timedOut_ ? Acquired::kTimedOut : Acquired::kFailed; }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool NobodyInLine() const { return queue_.inLine == 0 && Granted() < 0; }

    // Takes the mutex if it is free: the caller's own slot, if any, leaves
    // the line.
    bool TryOwn(int slot, Acquired& how) {
        bool died = false;
        if (TryTake(queue_.owner, died) != 0) return false;
        // A death with no owner recorded was one between a releaser's two
        // steps or before a taker recorded itself: nobody owned the mutex.
        const bool abandoned = (died && queue_.ownerThread != 0) || queue_.abandoned != 0;
        queue_.abandoned = 0;
        queue_.ownerThread = QueueThreadId();
        if (slot >= 0) Leave(slot);
        how = abandoned ? Acquired::kAbandoned : Acquired::kOwned;
        return true;
    }

    // A slot for the calling thread at the back of the line, or -1 when
    // every slot is taken.
    int Join() {
        for (unsigned i = 0; i < kWaiterSlots; ++i) {
            WaiterSlot& slot = queue_.slots[i];
            // A free slot's last thread may have died before it let the slot
            // go; a passed-over one's may have died before it ran again.
            if (slot.state == SlotState::kWaiting) continue;
            bool died = false;
            if (TryTake(slot.alive, died) != 0) continue;
            slot.process = QueueProcessId();
            slot.ticket = queue_.nextTicket++;
            slot.state = SlotState::kWaiting;
            ++queue_.inLine;
            return static_cast<int>(i);
        }
        return -1;
    }

    // The calling thread gives up its slot.
    void Leave(int index) {
        WaiterSlot& slot = queue_.slots[index];
        if (slot.state == SlotState::kWaiting) --queue_.inLine;
        if (queue_.grantedSlot == index) queue_.grantedSlot = -1;
        slot.state = SlotState::kFree;
        pthread_mutex_unlock(&slot.alive);
    }

    // A slot of the calling thread that was passed over: back in line, at
    // the back.
    void RejoinIfPassedOver(int index) {
        WaiterSlot& slot = queue_.slots[index];
        if (slot.state != SlotState::kPassedOver) return;
        slot.ticket = queue_.nextTicket++;
        slot.state = SlotState::kWaiting;
        ++queue_.inLine;
    }

    bool GrantedTo(int slot) const { return slot >= 0 && Granted() == slot; }

    // Hands the free mutex to the first waiter in line that is alive. Returns
    // the slot to wake once the lock is dropped, or -1.
    int GrantToFirst() {
        for (;;) {
            if (queue_.inLine == 0) return -1;
            int first = -1;
            for (unsigned i = 0; i < kWaiterSlots; ++i) {
                const WaiterSlot& slot = queue_.slots[i];
                if (slot.state == SlotState::kWaiting &&
                    (first < 0 || slot.ticket < queue_.slots[first].ticket)) {
                    first = static_cast<int>(i);
                }
            }
            if (first < 0) return -1;
            if (!FreeIfDead(first)) {
                Grant(first);
                return first;
            }
        }
    }

    // After a waiter left: the mutex, if free and handed to nobody, goes to
    // the first in line. Returns the slot to wake, or -1.
    int GrantToFirstIfFree() {
        if (queue_.ownerThread != 0 || Granted() >= 0) return -1;
        return GrantToFirst();
    }

    // Clears the owner: the calling thread releases.
    void ClearOwner() {
        queue_.ownerThread = 0;
        pthread_mutex_unlock(&queue_.owner);
    }

    // What a waiter finds when it looks: an owner that died (its death is
    // kept for the next owner), a grant to a waiter that died or does not
    // take it in time, or a free mutex that nobody was handed. Returns the
    // slot to wake once the lock is dropped, or -1. `self` is the caller's
    // slot or -1.
    int Examine(int self) {
        if (queue_.ownerThread != 0) {
            bool died = false;
            if (TryTake(queue_.owner, died) != 0) return -1;  // the owner is alive
            if (died) queue_.abandoned = 1;
            ClearOwner();
        }
        if (const int granted = Granted(); granted >= 0) {
            if (granted == self) return -1;
            if (!FreeIfDead(granted)) {
                const WaiterSlot& slot = queue_.slots[granted];
                // A stopped process stops every thread of it: only a waiter
                // that runs elsewhere can tell it is not taking its turn.
                if (slot.process == QueueProcessId() ||
                    NowNs() - queue_.grantedAtNs < kPassOverNs) {
                    return -1;
                }
                PassOver(slot.process);
            }
        }
        return GrantToFirst();
    }

    // How long the caller, in line at `slot`, may sleep before it must look
    // again, in milliseconds.
    DWORD NextLookInMs(int slot) const {
        const int granted = Granted();
        if (granted < 0 || granted == slot || queue_.slots[granted].process == QueueProcessId()) {
            return kPassOverMs;
        }
        const std::int64_t left = queue_.grantedAtNs + kPassOverNs - NowNs();
        if (left <= 0) return 1;
        return left >= kPassOverNs ? kPassOverMs : static_cast<DWORD>(left / 1'000'000 + 1);
    }

    std::uint32_t WakeCountOf(int slot) const {
        return queue_.slots[slot].wakeCount.load(std::memory_order_seq_cst);
    }

  private:
    // The slot the mutex is handed to, or -1; a value that no slot has (the
    // file is anyone's of the user to write) counts as none.
    int Granted() const {
        const std::int32_t granted = queue_.grantedSlot;
        return granted >= 0 && granted < static_cast<std::int32_t>(kWaiterSlots) ? granted : -1;
    }

    void Grant(int index) {
        queue_.grantedSlot = index;
        queue_.grantedAtNs = NowNs();
        queue_.slots[index].wakeCount.fetch_add(1, std::memory_order_seq_cst);
    }

    // Whether the thread of a slot in line has died; if so its slot is free.
    bool FreeIfDead(int index) {
        WaiterSlot& slot = queue_.slots[index];
        bool died = false;
        if (TryTake(slot.alive, died) != 0) return false;
        pthread_mutex_unlock(&slot.alive);
        if (slot.state == SlotState::kWaiting) --queue_.inLine;
        if (queue_.grantedSlot == index) queue_.grantedSlot = -1;
        slot.state = SlotState::kFree;
        return true;
    }

    void PassOver(pid_t process) {
        for (WaiterSlot& slot : queue_.slots) {
            if (slot.state == SlotState::kWaiting && slot.process == process) {
                slot.state = SlotState::kPassedOver;
                --queue_.inLine;
            }
        }
        queue_.grantedSlot = -1;
    }

    void Rebuild() {
        queue_.inLine = 0;
        for (const WaiterSlot& slot : queue_.slots) {
            if (slot.state == SlotState::kWaiting) ++queue_.inLine;
        }
        const int granted = Granted();
        if (granted < 0 || queue_.slots[granted].state != SlotState::kWaiting) {
            queue_.grantedSlot = -1;
        }
    }

    WaiterQueue& queue_;
    bool locked_ = false;
    bool timedOut_ = false;
};

void WakeSlot(WaiterQueue& queue, int index) {
    if (index < 0) return;
    WaiterSlot& slot = queue.slots[index];
    if (slot.sleeping.load(std::memory_order_seq_cst) != 0) {
        syscall(SYS_futex, &slot.wakeCount, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
}

// Sleeps on a slot's word until it changes from `seen`, a wake, or
// `milliseconds`.
void SleepOnSlot(WaiterSlot& slot, std::uint32_t seen, DWORD milliseconds) {
    const timespec pause{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1'000'000};
    slot.sleeping.store(1, std::memory_order_seq_cst);
    syscall(SYS_futex, &slot.wakeCount, FUTEX_WAIT, seen, &pause, nullptr, 0);
    slot.sleeping.store(0, std::memory_order_relaxed);
}

// The caller's time left, in milliseconds, or INFINITE.
DWORD LeftOf(DWORD milliseconds, const timespec& deadline) {
    if (milliseconds == INFINITE) return INFINITE;
    if (DeadlinePassed(deadline)) return 0;
    const timespec now = Now();
    const long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000 +
                         (deadline.tv_nsec - now.tv_nsec);
    return static_cast<DWORD>((ns + 999'999) / 1'000'000);
}

// Without a slot: no place in line, so the mutex is taken when it is found
// free with nobody in line.
Acquired AcquireWithoutSlot(WaiterQueue& queue, DWORD milliseconds, const timespec& deadline,
                            const timespec* bound) {
    constexpr DWORD kLookEveryMs = 5;
    for (;;) {
        const DWORD left = LeftOf(milliseconds, deadline);
        if (left == 0) return Acquired::kTimedOut;
        const DWORD pause = left < kLookEveryMs ? left : kLookEveryMs;
        const timespec sleep{0, static_cast<long>(pause) * 1'000'000};
        nanosleep(&sleep, nullptr);
        int wake = -1;
        Acquired how = Acquired::kOwned;
        {
            Line line(queue, bound);
            if (!line.Locked()) return line.Unlocked();
            wake = line.Examine(-1);
            if (line.NobodyInLine() && line.TryOwn(-1, how)) return how;
        }
        WakeSlot(queue, wake);
    }
}

}  // namespace

pid_t QueueProcessId() {
    return processId.load(std::memory_order_relaxed);
}

pid_t QueueThreadId() {
    if (threadId == 0) threadId = static_cast<pid_t>(gettid());
    return threadId;
}

void RefreshThreadIdsAfterFork() {
    processId.store(getpid(), std::memory_order_relaxed);
    threadId = static_cast<pid_t>(gettid());
}

int InitWaiterQueue(WaiterQueue& queue, bool shared) {
    if (int error = InitRobustMutex(queue.owner, shared); error != 0) return error;
    if (int error = InitRobustMutex(queue.lock, shared); error != 0) return error;
    for (WaiterSlot& slot : queue.slots) {
        if (int error = InitRobustMutex(slot.alive, shared); error != 0) return error;
    }
    queue.grantedSlot = -1;
    return 0;
}

Acquired AcquireQueued(WaiterQueue& queue, DWORD milliseconds) {
    // A wait with a time-out never waits longer for the line's lock, which a
    // process stopped inside an update may hold, than for the mutex, nor less
    // than a running updater needs. An infinite one reads no clock.
    timespec deadline{};
    timespec lockUntil{};
    const timespec* bound = nullptr;
    if (milliseconds != INFINITE) {
        deadline = DeadlineAfter(CLOCK_MONOTONIC, milliseconds);
        lockUntil = milliseconds >= kLineLockLeastMs
                        ? deadline
                        : DeadlineAfter(CLOCK_MONOTONIC, kLineLockLeastMs);
        bound = &lockUntil;
    }
    int slot = -1;
    for (bool first = true;; first = false) {
        Acquired how = Acquired::kOwned;
        bool done = false;
        int wake = -1;
        std::uint32_t seen = 0;
        DWORD look = 0;
        {
            Line line(queue, bound);
            if (!line.Locked()) {
                // Out of the line without its lock: the slot's thread no
                // longer holds it alive, so the next look frees the slot.
                if (slot >= 0) pthread_mutex_unlock(&queue.slots[slot].alive);
                return line.Unlocked();
            }
            if (first) {
                if (line.NobodyInLine() && line.TryOwn(-1, how)) return how;
                if (milliseconds == 0) return Acquired::kTimedOut;
                slot = line.Join();
            } else if (slot >= 0) {
                line.RejoinIfPassedOver(slot);
            }
            if (slot >= 0) {
                wake = line.Examine(slot);
                const DWORD left = LeftOf(milliseconds, deadline);
                if (line.GrantedTo(slot) && line.TryOwn(slot, how)) {
                    done = true;
                } else if (left == 0) {
                    line.Leave(slot);
                    // The mutex may have been handed to this thread just
                    // now: it goes to the next in line instead.
                    if (wake < 0) wake = line.GrantToFirstIfFree();
                    how = Acquired::kTimedOut;
                    done = true;
                } else {
                    seen = line.WakeCountOf(slot);
                    look = line.NextLookInMs(slot);
                    if (left < look) look = left;
                }
            }
        }
        if (slot < 0) return AcquireWithoutSlot(queue, milliseconds, deadline, bound);
        if (wake != slot) WakeSlot(queue, wake);
        if (done) return how;
        SleepOnSlot(queue.slots[slot], seen, look);
    }
}

bool ReleaseQueued(WaiterQueue& queue) {
    int wake = -1;
    {
        Line line(queue);
        if (!line.Locked()) return false;
        line.ClearOwner();
        wake = line.GrantToFirst();
    }
    WakeSlot(queue, wake);
    return true;
}

}  // namespace win32_internal
