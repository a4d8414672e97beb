// Private to the win32 layer: where a mutex's line of waiters lives.
//
// A mutex without a name lives in this process's memory; a named one in a
// small file that every process sharing it maps (see mutex_file.h).
#pragma once

#include <memory>

#include "waiter_queue.h"
#include "win32.h"

namespace win32_internal {

class MutexMemory {
  public:
    virtual ~MutexMemory() = default;
    WaiterQueue& Queue() const { return *queue_; }

    // ERROR_SUCCESS, or why this process can no longer use the mutex (a
    // forked child that could not get a description of its own).
    DWORD Unusable() const { return unusable_; }

  protected:
    WaiterQueue* queue_ = nullptr;
    DWORD unusable_ = ERROR_SUCCESS;
};

// A mutex private to this process.
std::unique_ptr<MutexMemory> MakeProcessMutex(DWORD& error);

}  // namespace win32_internal
