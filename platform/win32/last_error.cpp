// The per-thread last error, and what it is about (see SetLastErrorDetail).
#include <string>
#include <utility>

#include "internal.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;

// Set before its code becomes the last error; kept from that moment until
// the next SetLastError.
struct Detail {
    DWORD code = ERROR_SUCCESS;
    std::string text;
    bool isLastError = false;
};
thread_local Detail detail;
}  // namespace

DWORD WINAPI GetLastError() {
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
    if (!detail.isLastError && detail.code == dwErrCode && !detail.text.empty()) {
        detail.isLastError = true;
    } else {
        detail = {};
    }
}

namespace win32_internal {

void SetLastErrorDetail(DWORD code, std::string text) {
    detail = {code, std::move(text), false};
}

std::string LastErrorDetail(DWORD code) {
    return detail.isLastError && detail.code == code && lastError == code ? detail.text
                                                                          : std::string();
}

}  // namespace win32_internal
