// The process-wide handle table: 64-bit values from a counter, never reused,
// each naming a ref-counted object.
#include <pthread.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal.h"
#include "mutex_file.h"
#include "waiter_queue.h"
#include "watch.h"

namespace win32_internal::handles {
namespace {

struct Entry {
    std::shared_ptr<KernelObject> object;
    bool closed = false;  // closed, but lingering while its object is in use
};

struct Table {
    std::mutex lock;
    std::uint64_t next = 0x1000;  // multiples of 4, as handles on the original system
    std::unordered_map<std::uint64_t, Entry> entries;
};

// Never destroyed: threads may still use handles while the process exits.
Table& HandleTable() {
    static Table* table = new Table;
    return *table;
}

// A fork copies one thread: no lock of the named mutexes' registry, of the
// table or of the named mutexes' files may be held by another thread at that
// moment, or the child would wait for it forever. They are taken in the order
// CreateMutexA and CloseHandle take them.
void LockBeforeFork() {
    NamedMutexRegistryLock().lock();
    HandleTable().lock.lock();
    PrepareFilesForFork();
}
void UnlockInParent() {
    FinishForkInParent();
    HandleTable().lock.unlock();
    NamedMutexRegistryLock().unlock();
}
void UnlockInChild() {
    RefreshThreadIdsAfterFork();
    FinishForkInChild();
    // Let go only after the locks: the last reference to a mutex unmaps its
    // file.
    std::vector<std::shared_ptr<KernelObject>> drop;
    std::unordered_map<KernelObject*, std::shared_ptr<KernelObject>> renewed;
    std::unordered_set<const KernelObject*> named;
    auto& entries = HandleTable().entries;
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& entry = it->second;
        drop.push_back(entry.object);
        // Closed while a parent's thread used it: closed here.
        if (entry.closed) {
            it = entries.erase(it);
            continue;
        }
        auto [known, added] = renewed.try_emplace(entry.object.get());
        if (added) known->second = entry.object->RenewAfterForkLocked();
        if (known->second) entry.object = known->second;
        named.insert(entry.object.get());
        ++it;
    }
    RenewUnhandledNamedMutexesAfterFork(named, drop);
    HandleTable().lock.unlock();
    renewed.clear();
    drop.clear();
    NamedMutexRegistryLock().unlock();
}
[[maybe_unused]] const int forkHandlers =
    pthread_atfork(LockBeforeFork, UnlockInParent, UnlockInChild);

std::uint64_t Key(HANDLE handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

}  // namespace

std::mutex& TableLock() {
    return HandleTable().lock;
}

HANDLE Insert(std::shared_ptr<KernelObject> object) {
    Table& table = HandleTable();
    std::lock_guard guard(table.lock);
    const std::uint64_t value = table.next;
    table.next += 4;
    table.entries.emplace(value, Entry{std::move(object)});
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

std::shared_ptr<KernelObject> FindLocked(HANDLE handle, bool includeLingering) {
    auto& entries = HandleTable().entries;
    const auto it = entries.find(Key(handle));
    if (it == entries.end() || (it->second.closed && !includeLingering)) return nullptr;
    return it->second.object;
}

void ForgetLocked(HANDLE handle) {
    HandleTable().entries.erase(Key(handle));
}

}  // namespace win32_internal::handles

using namespace win32_internal;

BOOL WINAPI CloseHandle(HANDLE hObject) {
    std::shared_ptr<KernelObject> released;  // dropped after the lock, never under it
    {
        std::lock_guard guard(handles::TableLock());
        auto& entries = handles::HandleTable().entries;
        const auto it = entries.find(handles::Key(hObject));
        if (it == entries.end() || it->second.closed) return Fail(ERROR_INVALID_HANDLE, FALSE);
        if (it->second.object->InUseLocked()) {
            it->second.closed = true;
            it->second.object->LingerLocked(hObject);
        } else {
            released = std::move(it->second.object);
            entries.erase(it);
        }
    }
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard guard(handles::TableLock());
        object = handles::FindLocked(hHandle, false);
        if (!object) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        object->BeginWaitLocked();
    }
    Watch(WatchedCall::WaitForSingleObject, WatchedMoment::Before, hHandle, dwMilliseconds);
    const DWORD result = object->Wait(dwMilliseconds);
    Watch(WatchedCall::WaitForSingleObject, WatchedMoment::After, hHandle, dwMilliseconds);
    return result;
}
