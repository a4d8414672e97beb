// The memory of a mutex private to this process.
#include "mutex_memory.h"

#include <sys/mman.h>

#include "unix_file.h"

namespace win32_internal {
namespace {

// Zeroed pages of its own, as a named mutex's file gives: the queue's slots
// start free.
class ProcessMutex final : public MutexMemory {
  public:
    explicit ProcessMutex(WaiterQueue* queue) { queue_ = queue; }
    ~ProcessMutex() override { munmap(queue_, sizeof(WaiterQueue)); }
};

}  // namespace

std::unique_ptr<MutexMemory> MakeProcessMutex(DWORD& error) {
    void* at = mmap(nullptr, sizeof(WaiterQueue), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto memory = std::make_unique<ProcessMutex>(static_cast<WaiterQueue*>(at));
    if (int e = InitWaiterQueue(memory->Queue(), false); e != 0) {
        error = ErrorFromErrno(e);
        return nullptr;
    }
    return memory;
}

}  // namespace win32_internal
