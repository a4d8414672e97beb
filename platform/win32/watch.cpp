// The call watch of win32_layer.h: one pointer, read on every watched call.
#include "watch.h"

namespace win32_internal {

std::atomic<CallWatch> callWatch{nullptr};

}  // namespace win32_internal

void SetCallWatch(CallWatch watch) {
    win32_internal::callWatch.store(watch, std::memory_order_release);
}
