// A mutex's pthread mutex, and the one of a mutex private to this process.
#include "mutex_memory.h"

#include "unix_file.h"

namespace win32_internal {
namespace {

class ProcessMutex final : public MutexMemory {
  public:
    ProcessMutex() {
        mutex_ = &storage_;
        counts_ = &countsStorage_;
    }
    ~ProcessMutex() override { pthread_mutex_destroy(&storage_); }

  private:
    pthread_mutex_t storage_{};
    WaitCounts countsStorage_;
};

}  // namespace

int InitRobustRecursiveMutex(pthread_mutex_t* mutex, bool shared) {
    pthread_mutexattr_t attr;
    if (int error = pthread_mutexattr_init(&attr); error != 0) return error;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // No priority inheritance: a thread that releases and waits again at
    // once is kept behind the waiters by MutexObject, not by the kernel's
    // priority-inheriting hand-off, which spins between processors while the
    // woken thread takes over.
    const int error = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return error;
}

std::unique_ptr<MutexMemory> MakeProcessMutex(DWORD& error) {
    auto memory = std::make_unique<ProcessMutex>();
    if (int e = InitRobustRecursiveMutex(memory->Mutex(), false); e != 0) {
        error = ErrorFromErrno(e);
        return nullptr;
    }
    return memory;
}

}  // namespace win32_internal
