// Private to the win32 layer: what its service files share.
#pragma once

#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "win32.h"

namespace win32_internal {

// Sets the calling thread's last error and returns `result`, so that a
// failing path reads `return Fail(ERROR_INVALID_HANDLE, FALSE);`.
template <typename T>
T Fail(DWORD code, T result) {
    SetLastError(code);
    return result;
}

// What a failure is about, in a sentence that names it (the folder of a
// named object, and the variable that chose it): FormatMessageA adds it to
// the text of `code` for as long as `code` is the thread's last error. Set
// it just before the failing call sets that last error; any later
// SetLastError forgets it.
void SetLastErrorDetail(DWORD code, std::string text);

// The sentence for `code`, if it is the thread's last error and one was set
// for it; else empty.
std::string LastErrorDetail(DWORD code);

// Monotonic time for the layer's deadlines and bounds: one clock, one way to
// ask each question.
inline timespec Now(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now{};
    clock_gettime(clock, &now);
    return now;
}

// The moment `milliseconds` from now on `clock`, for absolute waits.
inline timespec DeadlineAfter(clockid_t clock, DWORD milliseconds) {
    timespec at = Now(clock);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
    if (at.tv_nsec >= 1'000'000'000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1'000'000'000;
    }
    return at;
}

// Whether the moment `a` comes before `b` on one clock.
inline bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the monotonic clock has reached `deadline`.
inline bool DeadlinePassed(const timespec& deadline) {
    return !Earlier(Now(), deadline);
}

// Anything a HANDLE can name.
class KernelObject {
  public:
    virtual ~KernelObject() = default;

    // Under the table lock, as the handle is looked up: a wait is about to
    // begin, so the object counts as in use from this moment on.
    virtual void BeginWaitLocked() {}

    // Waits for the object to be signalled; see WaitForSingleObject. Runs
    // without the table lock, after BeginWaitLocked.
    virtual DWORD Wait(DWORD milliseconds) = 0;

    // Under the table lock: whether a thread of this process is still using
    // the object through a handle, so that closing that handle must leave it
    // usable by that thread for the rest of its operation (see Linger).
    virtual bool InUseLocked() const { return false; }

    // Under the table lock: the handle `closed` was closed while the object
    // was in use; it must be forgotten once the object is idle again.
    virtual void LingerLocked(HANDLE /*closed*/) {}

    // Releases a mutex (see ReleaseMutex); any other object is no mutex.
    virtual BOOL ReleaseMutex() { return Fail(ERROR_INVALID_HANDLE, FALSE); }

    // Under the table lock, in a child just forked: an object to take this
    // one's place in the child, with nothing of the parent's threads (their
    // references to this one, on stacks that never run in the child, never
    // go), or null when this one serves as it is.
    virtual std::shared_ptr<KernelObject> RenewAfterForkLocked() { return nullptr; }
};

// The lock of this process's table of named mutexes by name, taken before
// the handle table wherever both are: a fork takes it first (handles.cpp).
std::mutex& NamedMutexRegistryLock();

// In a child just forked, under the registry's lock: each named mutex that
// no handle names (none of `named`, the objects the handles now name) is
// renewed and given to `drop`, to go once the fork's locks are released.
void RenewUnhandledNamedMutexesAfterFork(const std::unordered_set<const KernelObject*>& named,
                                         std::vector<std::shared_ptr<KernelObject>>& drop);

// Called by main() before anything else.
void KeepProcessArguments(int argc, char** argv);

// The process-wide handle table. Values are never reused.
namespace handles {

// The lock that guards the table and every object's in-use bookkeeping.
std::mutex& TableLock();

// A new handle for the object.
HANDLE Insert(std::shared_ptr<KernelObject> object);

// Under TableLock(): the object behind `handle`, or null. A closed handle
// that lingers (see KernelObject::LingerLocked) is found only when
// `includeLingering` is set.
std::shared_ptr<KernelObject> FindLocked(HANDLE handle, bool includeLingering);

// Under TableLock(): forgets a lingering closed handle.
void ForgetLocked(HANDLE handle);

}  // namespace handles

}  // namespace win32_internal
