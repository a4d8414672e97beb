// Private to the win32 layer: where a mutex's pthread mutex lives.
//
// A named mutex lives in a small file in a place private to the user, mapped
// shared by every process that has a handle to it. Each such process holds a
// shared lock on the file for as long as it has the mapping, which is how the
// next opener tells whether any live handle is left: when none is, it starts
// the mutex afresh, whatever a killed process left behind.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>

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

// The named mutex `name`, opened, or made when no live handle to it exists
// anywhere (`created`); one just made is locked by the calling thread when
// `lockIfCreated`, before any other process can reach it. On failure: null
// and a Win32 error code in `error`.
std::unique_ptr<MutexMemory> OpenNamedMutex(const std::string& name, bool lockIfCreated,
                                            bool& created, DWORD& error);

}  // namespace win32_internal
