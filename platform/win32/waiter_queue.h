// Private to the win32 layer: a mutex with its waiters in line, in memory
// that every process using the mutex may map.
//
// Two robust pthread mutexes do the work that the kernel can do: `owner` is
// held by the owning thread for its whole turn, so that its death (of the
// thread or of its process) reaches the next owner as EOWNERDEAD; `lock`
// guards the line and is held only for updates of a few hundred nanoseconds,
// never across a wait. Nobody ever blocks on `owner`: it is only tried,
// under `lock`, so that taking the mutex and the line's say about who may
// take it are one step.
//
// The line is a fixed array of slots. A thread that finds the mutex owned,
// or others already waiting, takes a slot with the next ticket and sleeps on
// the slot's own futex word. A release hands the mutex to the waiter with the
// smallest ticket (the grant) and wakes that one thread only; until it has
// taken the mutex, nobody else may. Every waiter looks at the line again at
// least every kPassOverMs, which covers what no release announces:
//   - a waiter the mutex was handed to that has not taken it kPassOverMs
//     after the release (its process stopped, starved of CPU) is passed over
//     by a waiter of another process: every slot of its process leaves the
//     line, and each of those threads queues again, at the back, once it
//     runs;
//   - a waiter or an owner that died: a slot's own robust mutex, held by its
//     thread while it waits, and `owner` tell it without asking the system;
//   - a death inside an update of the line: the next taker of `lock` gets
//     EOWNERDEAD and rebuilds the line's counts from the slots.
// What no waiter can cover, as on the original system: a process stopped
// while it owns the mutex, or inside an update of the line, stops the others
// until it runs again.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "win32.h"

namespace win32_internal {

// How long a waiter the mutex was handed to may leave it untaken before a
// waiter of another process passes it over; also the longest a waiter sleeps
// before it looks at the line again.
inline constexpr DWORD kPassOverMs = 100;

// Waiters that find every slot taken still get the mutex, but in no order:
// they look again every few milliseconds.
inline constexpr unsigned kWaiterSlots = 128;

enum class SlotState : std::uint32_t {
    kFree = 0,
    kWaiting = 1,     // in line
    kPassedOver = 2,  // left out of the line until its thread runs again
};

struct WaiterSlot {
    // Held by the waiting thread for as long as it waits, so that its death
    // shows as EOWNERDEAD to whoever tries it.
    pthread_mutex_t alive;
    std::atomic<std::uint32_t> wakeCount;  // the futex word its thread sleeps on
    std::atomic<std::uint32_t> sleeping;   // whether a wake is needed
    SlotState state;
    pid_t process;
    std::uint64_t ticket;
};

struct WaiterQueue {
    pthread_mutex_t owner;
    pthread_mutex_t lock;
    // Everything below is guarded by `lock`.
    std::uint64_t nextTicket;
    pid_t ownerThread;         // 0 when nobody owns the mutex
    std::int32_t grantedSlot;  // the waiter the mutex is handed to, or -1
    std::int64_t grantedAtNs;  // when it was, on the monotonic clock
    std::uint32_t inLine;      // slots in state kWaiting
    // An owner died and the next owner has yet to be told: kept here when
    // the waiter that found the death was not the one to take the mutex.
    std::uint32_t abandoned;
    WaiterSlot slots[kWaiterSlots];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

// Sets up a queue in zeroed memory; `shared` when processes other than this
// one map it. Returns 0 or an errno value.
int InitWaiterQueue(WaiterQueue& queue, bool shared);

enum class Acquired { kOwned, kAbandoned, kTimedOut, kFailed };

// Waits until the calling thread owns the mutex, or `milliseconds` pass
// (INFINITE: no limit; 0: only takes a mutex that is free with nobody in
// line). kAbandoned: its previous owner ended owning it. kFailed: the line's
// lock in the shared memory is no mutex any more (another process wrote
// over it). Not recursive: the caller counts a thread's levels.
Acquired AcquireQueued(WaiterQueue& queue, DWORD milliseconds);

// Gives up the mutex, which the calling thread owns, to the first waiter in
// line; false when the line's lock is no mutex any more (as kFailed).
bool ReleaseQueued(WaiterQueue& queue);

// The calling thread's ids as the line records them. A forked child's thread
// gets its own at the fork (see RefreshThreadIdsAfterFork).
pid_t QueueProcessId();
pid_t QueueThreadId();
void RefreshThreadIdsAfterFork();

}  // namespace win32_internal
