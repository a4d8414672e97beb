// Private to the win32 layer: where a mutex's pthread mutex lives.
//
// A mutex without a name lives in this process's memory; a named one in a
// small file that every process sharing it maps (see mutex_file.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "win32.h"

namespace win32_internal {

// Beside the pthread mutex, what every user of the mutex shares so that a
// thread that releases it and waits again queues behind the threads already
// blocked, as on the original system (see MutexObject::YieldToBlockedWaiters).
struct WaitCounts {
    // Bumped each time a blocked thread leaves its wait, with the mutex or
    // without; a yielding releaser sleeps on it (a futex word).
    std::atomic<std::uint32_t> waitsEnded{0};
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

class MutexMemory {
  public:
    virtual ~MutexMemory() = default;
    pthread_mutex_t* Mutex() const { return mutex_; }
    WaitCounts& Counts() const { return *counts_; }

    // Whether this process has a thread waiting on the mutex just now: other
    // processes ask through OthersWaiting. Called under the table lock, at
    // each change.
    virtual void SetThisProcessWaiting(bool /*waiting*/) {}
    // Whether a thread of another process waits on the mutex just now.
    virtual bool OthersWaiting() const { return false; }

  protected:
    pthread_mutex_t* mutex_ = nullptr;
    WaitCounts* counts_ = nullptr;
};

// Sets up a robust, recursive mutex (process-shared when `shared`). Returns 0
// or an errno value.
int InitRobustRecursiveMutex(pthread_mutex_t* mutex, bool shared);

// A mutex private to this process.
std::unique_ptr<MutexMemory> MakeProcessMutex(DWORD& error);

}  // namespace win32_internal
