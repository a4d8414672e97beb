// The per-thread last error.
#include "win32.h"

namespace {
// Each thread gets its own copy, so no lock is needed.
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError() {
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}
