// Private to the win32 layer: where a mutex's pthread mutex lives.
//
// A mutex without a name lives in this process's memory; a named one in a
// small file that every process sharing it maps (see mutex_file.h).
#pragma once

#include <pthread.h>

#include <memory>

#include "win32.h"

namespace win32_internal {

class MutexMemory {
  public:
    virtual ~MutexMemory() = default;
    pthread_mutex_t* Mutex() const { return mutex_; }

  protected:
    pthread_mutex_t* mutex_ = nullptr;
};

// Sets up a robust, recursive, priority-inheriting mutex (process-shared
// when `shared`). Returns 0 or an errno value.
int InitRobustRecursiveMutex(pthread_mutex_t* mutex, bool shared);

// A mutex private to this process.
std::unique_ptr<MutexMemory> MakeProcessMutex(DWORD& error);

}  // namespace win32_internal
