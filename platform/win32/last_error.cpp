// The per-thread last error, and what it is about (see SetLastErrorSubject).
#include <string>
#include <utility>

#include "internal.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;

// Set before its code becomes the last error; kept from that moment until
// the next SetLastError.
struct Subject {
    DWORD code = ERROR_SUCCESS;
    std::string text;
    bool isLastError = false;
};
thread_local Subject subject;
}  // namespace

DWORD WINAPI GetLastError() {
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
    if (!subject.isLastError && subject.code == dwErrCode && !subject.text.empty()) {
        subject.isLastError = true;
    } else {
        subject = {};
    }
}

namespace win32_internal {

void SetLastErrorSubject(DWORD code, std::string text) {
    subject = {code, std::move(text), false};
}

std::string LastErrorSubject(DWORD code) {
    return subject.isLastError && subject.code == code && lastError == code ? subject.text
                                                                            : std::string();
}

}  // namespace win32_internal
