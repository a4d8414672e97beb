// Private to the win32 layer: telling the call watch (win32_layer.h).
#pragma once

#include <atomic>

#include "win32_layer.h"

namespace win32_internal {

extern std::atomic<CallWatch> callWatch;

// Tells the watch, if there is one, of a moment of a call.
inline void Watch(WatchedCall call, WatchedMoment moment, HANDLE handle, DWORD milliseconds) {
    if (const CallWatch watch = callWatch.load(std::memory_order_acquire)) {
        watch(call, moment, handle, milliseconds);
    }
}

}  // namespace win32_internal
