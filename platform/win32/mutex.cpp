// CreateMutexA, ReleaseMutex, and waiting on a mutex.
#include <atomic>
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

// A thread of this process as a mutex's owner: a number never given to
// another thread, as a thread id may be once its thread has ended.
std::atomic<std::uint64_t> lastThreadNumber{0};
thread_local std::uint64_t threadNumber = 0;

std::uint64_t ThisThread() {
    if (threadNumber == 0) threadNumber = ++lastThreadNumber;
    return threadNumber;
}

class MutexObject;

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

// A mutex as this process sees it. The line of waiters (waiter_queue.h)
// does the exclusion and the order; this object counts the owning thread's
// levels and whether a thread of this process still uses the mutex, which
// decides how long a closed handle must stay usable for it.
class MutexObject final : public KernelObject {
  public:
    MutexObject(std::unique_ptr<MutexMemory> memory, std::string name)
        : memory_(std::move(memory)), name_(std::move(name)) {}

    void BeginWaitLocked() override { ++waiters_; }

    DWORD Wait(DWORD milliseconds) override {
        if (owner_.load(std::memory_order_relaxed) == ThisThread()) {
            ++levels_;
            EndWait();
            return WAIT_OBJECT_0;
        }
        if (const DWORD unusable = memory_->Unusable(); unusable != ERROR_SUCCESS) {
            EndWait();
            return Fail(unusable, WAIT_FAILED);
        }
        const Acquired acquired = AcquireQueued(memory_->Queue(), milliseconds);
        if (acquired == Acquired::kOwned || acquired == Acquired::kAbandoned) {
            // Owner first, then the wait's end: the mutex counts as in use
            // throughout.
            levels_ = 1;
            owner_.store(ThisThread(), std::memory_order_relaxed);
            EndWait();
            return acquired == Acquired::kOwned ? WAIT_OBJECT_0 : WAIT_ABANDONED;
        }
        EndWait();
        return acquired == Acquired::kFailed ? Fail(ERROR_FILE_CORRUPT, WAIT_FAILED) : WAIT_TIMEOUT;
    }

    // Makes the calling thread the owner of a mutex just made, which it has
    // taken already.
    void RecordInitialOwner() {
        levels_ = 1;
        owner_.store(ThisThread(), std::memory_order_relaxed);
    }

    BOOL ReleaseMutex() override {
        if (owner_.load(std::memory_order_relaxed) != ThisThread() || levels_ == 0) {
            return Fail(ERROR_NOT_OWNER, FALSE);
        }
        if (--levels_ > 0) return TRUE;
        owner_.store(0, std::memory_order_relaxed);
        const bool released = ReleaseQueued(memory_->Queue());
        ForgetClosedHandlesIfIdle();
        return released ? TRUE : Fail(ERROR_FILE_CORRUPT, FALSE);
    }

    bool InUseLocked() const override {
        return waiters_.load(std::memory_order_relaxed) > 0 ||
               owner_.load(std::memory_order_relaxed) != 0;
    }

    void LingerLocked(HANDLE closed) override {
        lingering_.push_back(closed);
        hasLingering_.store(true, std::memory_order_relaxed);
    }

    // In a forked child: the memory goes to an object of the child's own,
    // which no parent's thread waits on or owns; this one, which such a
    // thread may still refer to, keeps nothing.
    std::shared_ptr<KernelObject> RenewAfterForkLocked() override {
        if (!memory_) return nullptr;
        auto renewed = std::make_shared<MutexObject>(std::move(memory_), name_);
        if (!name_.empty()) Names().byName[name_] = renewed;
        return renewed;
    }

    DWORD Unusable() const { return memory_->Unusable(); }

  private:
    void EndWait() {
        waiters_.fetch_sub(1, std::memory_order_relaxed);
        ForgetClosedHandlesIfIdle();
    }

    void ForgetClosedHandlesIfIdle() {
        if (!hasLingering_.load(std::memory_order_relaxed)) return;
        std::lock_guard guard(handles::TableLock());
        ForgetClosedHandlesIfIdleLocked();
    }

    // Callers hold a reference to this object, so forgetting the last handle
    // never destroys it under the lock.
    void ForgetClosedHandlesIfIdleLocked() {
        if (InUseLocked()) return;
        for (HANDLE closed : lingering_) handles::ForgetLocked(closed);
        lingering_.clear();
        hasLingering_.store(false, std::memory_order_relaxed);
    }

    std::unique_ptr<MutexMemory> memory_;
    const std::string name_;  // empty for a mutex private to the process
    // Threads of this process between the handle's look-up and the end of
    // their wait; changed under the table lock or by the waiting thread.
    std::atomic<int> waiters_{0};
    // The owning thread of this process, or 0; it alone sets its own number
    // and counts its levels.
    std::atomic<std::uint64_t> owner_{0};
    unsigned levels_ = 0;
    // Closed handles kept for the threads still using them; under the table
    // lock.
    std::vector<HANDLE> lingering_;
    std::atomic<bool> hasLingering_{false};
};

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

void RenewUnhandledNamedMutexesAfterFork(const std::unordered_set<const KernelObject*>& named,
                                         std::vector<std::shared_ptr<KernelObject>>& drop) {
    for (auto& [name, known] : Names().byName) {
        const std::shared_ptr<MutexObject> mutex = known.lock();
        if (mutex && named.count(mutex.get()) == 0) {
            if (auto renewed = mutex->RenewAfterForkLocked()) drop.push_back(std::move(renewed));
        }
    }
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
        if (bInitialOwner) AcquireQueued(memory->Queue(), INFINITE);
        mutex = std::make_shared<MutexObject>(std::move(memory), std::string());
    } else {
        if (error = CheckName(lpName); error != ERROR_SUCCESS) return Fail(error, HANDLE{});
        NameRegistry& names = Names();
        std::lock_guard guard(names.lock);
        std::weak_ptr<MutexObject>& known = names.byName[lpName];
        mutex = known.lock();
        // A forked child that could not hold the name through a description
        // of its own opens it afresh; its old handles keep failing.
        if (mutex && mutex->Unusable() != ERROR_SUCCESS) mutex.reset();
        if (mutex) {
            created = false;
        } else {
            auto memory = OpenNamedMutex(lpName, bInitialOwner != FALSE, created, error);
            if (!memory) {
                names.byName.erase(lpName);
                return Fail(error, HANDLE{});
            }
            mutex = std::make_shared<MutexObject>(std::move(memory), lpName);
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
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard guard(handles::TableLock());
        // The owner may release through a handle closed while it owned.
        object = handles::FindLocked(hMutex, true);
    }
    if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return object->ReleaseMutex();
}
