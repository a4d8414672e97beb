// FormatMessageA and LocalFree: the English text of the error codes this
// layer produces.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"
#include "win32_layer.h"

namespace {

struct MessageText {
    DWORD code;
    std::string_view text;
};

// One line each, no line break at the end; our own wording.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_FILE_NOT_FOUND, "No object of that name exists."},
    {ERROR_PATH_NOT_FOUND, "The folder for the object does not exist."},
    {ERROR_TOO_MANY_OPEN_FILES,
     "Too many files are open: this process, or the system, has no free file descriptor."},
    {ERROR_ACCESS_DENIED,
     "Access is denied: the object or its place belongs to another user, cannot be written, or "
     "others may write to the place."},
    {ERROR_INVALID_HANDLE, "The handle is not valid: it was never opened or is already closed."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory or system resources to complete the operation."},
    {ERROR_WRITE_PROTECT, "The place of the object is on a read-only file system."},
    {ERROR_SHARING_VIOLATION,
     "The object exists, but its file was removed and a process seen holding it could not be "
     "reached from this one (it kept closing, ending, or hiding itself); try again."},
    {ERROR_NOT_SUPPORTED,
     "Named objects are not supported here: /proc is not mounted, so this process cannot tell "
     "which processes may share them."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_DISK_FULL, "There is no space left for the object."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the result."},
    {ERROR_INVALID_NAME, "The object name is not valid."},
    {ERROR_BUSY,
     "The object is busy: another process has been opening or closing it for too long (it may be "
     "stopped); try again."},
    {ERROR_ALREADY_EXISTS, "An object of that name already exists; it was opened."},
    {ERROR_FILENAME_EXCED_RANGE, "The object name is too long."},
    {WAIT_TIMEOUT, "The wait timed out."},
    {ERROR_NOT_OWNER, "The calling thread does not own the mutex."},
    {ERROR_MR_MID_NOT_FOUND, "There is no message text for the code."},
    {ERROR_FILE_CORRUPT, "The object's shared file is damaged or was not made by this system."},
    {ERROR_CANT_ACCESS_FILE,
     "The object's name is taken by something that is not an object file (a link, a folder or a "
     "pipe); remove it, then try again."},
    {ERROR_INVALID_WINDOW_HANDLE, "The window handle is not valid."},
    {ERROR_NO_SYSTEM_RESOURCES, "Not enough system resources to complete the operation."},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "There is no message text in the requested language."},
};

const MessageText* Find(DWORD code) {
    for (const MessageText& message : kMessages) {
        if (message.code == code) return &message;
    }
    return nullptr;
}

constexpr DWORD kSupportedFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;

}  // namespace

using win32_internal::Fail;

std::span<const DWORD> CodesWithMessageText() {
    static constexpr auto kCodes = [] {
        std::array<DWORD, std::size(kMessages)> codes{};
        for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = kMessages[i].code;
        return codes;
    }();
    return kCodes;
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, void* /*Arguments*/) {
    const bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    // With an allocated buffer, lpBuffer is where the buffer's address goes;
    // it stays null unless text comes back.
    char** allocated = allocate ? reinterpret_cast<char**>(lpBuffer) : nullptr;
    if (allocated != nullptr) *allocated = nullptr;

    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & ~kSupportedFlags) != 0 ||
        lpBuffer == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    }
    const WORD language = static_cast<WORD>(dwLanguageId);
    if (dwLanguageId != 0 && language != MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT)) {
        return Fail(ERROR_RESOURCE_LANG_NOT_FOUND, DWORD{0});
    }
    const MessageText* message = Find(dwMessageId);
    if (message == nullptr) return Fail(ERROR_MR_MID_NOT_FOUND, DWORD{0});

    // The text of the code, and what the thread's failure with it was about.
    std::string text(message->text);
    if (const std::string detail = win32_internal::LastErrorDetail(dwMessageId); !detail.empty()) {
        text += " " + detail;
    }
    const std::size_t length = text.size();
    char* out = lpBuffer;
    if (allocate) {
        out = static_cast<char*>(std::malloc(length + 1));
        if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
        *allocated = out;
    } else if (nSize < length + 1) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    }
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return static_cast<DWORD>(length);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
