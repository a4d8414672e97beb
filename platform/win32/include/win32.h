// win32.h — the system services the program is written against, over POSIX.
//
// The whole face of the layer: the types, constants and operations as a
// Win32 program names them, with the behaviour such a program relies on.
// Everything else in this folder is private to the layer.
//
// Every operation is safe to call from any thread. Failures never throw:
// they return the documented failure value and set the calling thread's last
// error (GetLastError). A successful call leaves the last error alone, except
// where noted (CreateMutexA).
//
// Handles
//   A HANDLE names an object in a process-wide table. Values come from a
//   64-bit counter and are never reused, so a stale value (one already closed)
//   can never reach a newer object: every operation on it fails with
//   ERROR_INVALID_HANDLE. The object lives while a handle or an operation in
//   progress still refers to it.
//   A process forked without exec keeps every handle of its parent. Each of
//   the parent's named mutexes is then held by the child as by a process of
//   its own, through a file description of its own: the name lives while
//   either holds it, and neither's end or last close removes it from under
//   the other. The child owns nothing and waits on nothing: a mutex that a
//   thread of the parent owned stays the parent's, and the child's threads
//   wait in line as any other process's. A child that could not get a
//   description of its own (no descriptor was free at the fork) cannot use
//   the parent's mutexes: its waits on them fail with
//   ERROR_TOO_MANY_OPEN_FILES, its CreateMutexA of the name opens it afresh,
//   and its close leaves the parent's alone. A signal that ends a process,
//   sent to the child, ends the child only. A fork runs no other thread's
//   layer call in the child, so no lock of the layer is held there.
//
// Named mutex ("CreateMutexA")
//   One mutex per name, shared by every process of the same user (and only of
//   that user) in the same PID namespace, as a Win32 name is shared within a
//   session. A process in another PID namespace (a container or sandbox that
//   shares the user's folders) gets a mutex of its own under the same name:
//   the mutex records its owner's thread id, which means another thread, or
//   none, over there. The name stays one mutex while any handle to it lives,
//   whichever of the user's folders its file is in and even when that file
//   was removed from under its holders (logout clean-up, or by hand), on
//   every file system. The exceptions, each once the file was removed and
//   only such processes still hold it: a process that is not dumpable (it
//   made itself so, or runs a program installed unreadable) hides what it
//   holds from the user's other processes; a process past the sixteenth that
//   holds the name at one time, or one in another network namespace, cannot
//   be reached without looking at every process; a file on a mount that is
//   no longer one of the user's folders' (the runtime folder unmounted at the
//   last logout) is never opened, as nothing tells it from a hung file
//   system without touching it. Then the name is made afresh beside them. A
//   process that holds nothing changes nothing. The first CreateMutexA of a
//   name never waits on another process and costs the same whatever the
//   user runs. It is
//   recursive: the owning thread may wait again and must release as often.
//   States, per operation of the calling thread T:
//
// clang-format off
//     state \ op       | Wait                        | Release            | CloseHandle
//     -----------------+-----------------------------+--------------------+----------------------
//     free             | owned by T, 1 level;        | FALSE,             | handle closed
//                      | WAIT_OBJECT_0               | ERROR_NOT_OWNER    |
//     owned by T (n)   | n+1 levels; WAIT_OBJECT_0   | n-1 levels; free   | handle closed; T may
//                      |                             | at 0               | still release through it
//     owned by U != T  | blocks until free (or the   | FALSE,             | handle closed; waiters
//                      | time-out: WAIT_TIMEOUT)     | ERROR_NOT_OWNER    | through it go on waiting
//     abandoned (owner | owned by T, 1 level;        | FALSE,             | handle closed
//     thread or process| WAIT_ABANDONED; the mutex   | ERROR_NOT_OWNER    |
//     ended owning it) | is consistent again         |                    |
// clang-format on
//
//   Order: waiters take the mutex in the order they began to wait, whatever
//   their process and however long they wait; a thread that releases it
//   and waits again joins the line behind them. A thread that finds the
//   mutex free with nobody in line takes it at once; while others are in
//   line, or the mutex is being handed to the first of them, a newcomer
//   joins the line. A waiter the mutex is handed to that has not taken it
//   100 ms later (its process stopped or starved of CPU) is passed over by
//   a waiter of another process, with every other waiter of its process;
//   each of them joins the line again, at the back, once it runs. A waiter
//   that ends in line (its process killed) or whose time-out passes leaves
//   the line at once. A thread or process that ends owning the mutex is
//   seen within those 100 ms. As on the original system, a process stopped
//   while it owns the mutex stops the others until it runs again. Beyond
//   128 waiters at once, the others take the mutex as they find it free.
//
//   A handle closed while a thread of this process waits on it or owns the
//   mutex through it stays usable by that thread until it is done: its wait
//   completes normally and its releases succeed. Any new wait on the closed
//   value fails at once with ERROR_INVALID_HANDLE. CloseHandle never blocks.
//
//   When the last handle to a name is gone in every process (closed, or its
//   process ended or was killed), the next CreateMutexA starts it afresh.
//
// Threads ("CreateThread")
//   A thread runs detached; its handle only names it. Closing the handle does
//   not end the thread. WaitForSingleObject on a thread handle returns when the
//   thread has ended.
//
// Windows ("PostMessageA")
//   A window is whatever the component layer registers with RegisterWindow
//   (win32_layer.h): a sink that takes posted messages and forwards them to
//   the window's thread.
//
// Runtime start-up
//   The layer provides the process's main(). It calls WinMain, which the
//   program defines, and then ends the process with WinMain's result at once,
//   with every thread in it, as a process exit does on the original system:
//   no thread still running can meet an object being destroyed.

#pragma once

#include <cstdint>

// ---- Types ------------------------------------------------------------------

#define WINAPI
#define CALLBACK

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using SIZE_T = std::size_t;

using HANDLE = void*;
using HLOCAL = void*;
using HINSTANCE = struct HINSTANCE_tag*;
using HWND = struct HWND_tag*;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID lpParameter);

// Security attributes are accepted for the signatures' sake; only null is
// meaningful here (the default: the object is private to the user).
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Constants --------------------------------------------------------------

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr UINT WM_PAINT = 0x000F;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD MAKELANGID(WORD primary, WORD sub) {
    return static_cast<WORD>((sub << 10) | primary);
}

// Error codes this layer produces; FormatMessageA has a text for each. The
// constants are made from this one list, which the layer's tests read too:
// a code cannot be added here without them checking its text.
#define WIN32_ERROR_CODES(CODE)               \
    CODE(ERROR_SUCCESS, 0)                    \
    CODE(ERROR_FILE_NOT_FOUND, 2)             \
    CODE(ERROR_PATH_NOT_FOUND, 3)             \
    CODE(ERROR_TOO_MANY_OPEN_FILES, 4)        \
    CODE(ERROR_ACCESS_DENIED, 5)              \
    CODE(ERROR_INVALID_HANDLE, 6)             \
    CODE(ERROR_NOT_ENOUGH_MEMORY, 8)          \
    CODE(ERROR_WRITE_PROTECT, 19)             \
    CODE(ERROR_SHARING_VIOLATION, 32)         \
    CODE(ERROR_NOT_SUPPORTED, 50)             \
    CODE(ERROR_DISK_FULL, 112)                \
    CODE(ERROR_INVALID_PARAMETER, 87)         \
    CODE(ERROR_INSUFFICIENT_BUFFER, 122)      \
    CODE(ERROR_INVALID_NAME, 123)             \
    CODE(ERROR_BUSY, 170)                     \
    CODE(ERROR_ALREADY_EXISTS, 183)           \
    CODE(ERROR_FILENAME_EXCED_RANGE, 206)     \
    CODE(ERROR_NOT_OWNER, 288)                \
    CODE(ERROR_MR_MID_NOT_FOUND, 317)         \
    CODE(ERROR_INVALID_WINDOW_HANDLE, 1400)   \
    CODE(ERROR_NO_SYSTEM_RESOURCES, 1450)     \
    CODE(ERROR_RESOURCE_LANG_NOT_FOUND, 1815) \
    CODE(ERROR_FILE_CORRUPT, 1392)            \
    CODE(ERROR_CANT_ACCESS_FILE, 1920)
#define WIN32_DECLARE_ERROR_CODE(name, value) inline constexpr DWORD name = value;
WIN32_ERROR_CODES(WIN32_DECLARE_ERROR_CODE)
#undef WIN32_DECLARE_ERROR_CODE

// ---- Last error -------------------------------------------------------------

// The calling thread's own last error code.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// ---- Handles ----------------------------------------------------------------

// Releases the handle. A null, stale or already closed handle: FALSE,
// ERROR_INVALID_HANDLE, and nothing else is touched. Never blocks.
BOOL WINAPI CloseHandle(HANDLE hObject);

// ---- Mutex ------------------------------------------------------------------

// A handle to the mutex called lpName, made if no live handle to it exists
// (last error 0) or opened (last error ERROR_ALREADY_EXISTS). A null name
// makes a mutex private to this process. bInitialOwner TRUE makes the calling
// thread its owner when it is newly made.
// Failures (null, last error): ERROR_INVALID_NAME (empty, or a '/' or '\' in
// it), ERROR_FILENAME_EXCED_RANGE (too long), ERROR_ACCESS_DENIED (the place
// or the object belongs to another user, or others may write to the place),
// ERROR_CANT_ACCESS_FILE (a link, a folder or a pipe has the object's name),
// ERROR_PATH_NOT_FOUND (no place for objects: WIN32_OBJECTS_DIR names no
// folder), ERROR_WRITE_PROTECT (the place is read-only), ERROR_DISK_FULL,
// ERROR_TOO_MANY_OPEN_FILES (no free descriptor), ERROR_NOT_ENOUGH_MEMORY,
// ERROR_FILE_CORRUPT (in use by a live handle, but not a mutex this layer
// made), ERROR_SHARING_VIOLATION (the object's file was removed and a
// process seen holding it could not be reached for half a second),
// ERROR_BUSY (another process has been in the middle of closing the name for
// half a second: it is stopped or hostile), ERROR_NOT_SUPPORTED (no /proc to
// tell the PID namespace). It never waits longer than that on another
// process. For a failure about a place, FormatMessageA's text of the code
// names the folder, the variable that chose it, and why it was refused.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName);

// The calling thread must own the mutex. Gives up one level of ownership.
// Otherwise FALSE with ERROR_NOT_OWNER (or ERROR_INVALID_HANDLE).
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Mutex: see the table above. Thread: returns WAIT_OBJECT_0 once it has ended.
// dwMilliseconds: INFINITE, or a time-out (WAIT_TIMEOUT when it passes).
// A bad handle: WAIT_FAILED with ERROR_INVALID_HANDLE; a mutex a forked child
// could not keep (see Handles): WAIT_FAILED with ERROR_TOO_MANY_OPEN_FILES.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// ---- Threads ----------------------------------------------------------------

// Starts lpStartAddress(lpParameter) on a new thread at once. dwStackSize 0
// takes the default. dwCreationFlags must be 0. *lpThreadId (if given)
// receives the thread's id. Failure: null, ERROR_NOT_ENOUGH_MEMORY or
// ERROR_INVALID_PARAMETER. Nothing else is set: the thread may run on every
// CPU its creator may, with its creator's scheduling, as any new thread does.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);

// STILL_ACTIVE while the thread runs, else the routine's result.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// Pauses the calling thread for at least dwMilliseconds (a signal does not
// shorten the pause); 0 gives up the rest of its time slice.
void WINAPI Sleep(DWORD dwMilliseconds);

// ---- Messages ---------------------------------------------------------------

// dwFlags must hold FORMAT_MESSAGE_FROM_SYSTEM and nothing but that,
// FORMAT_MESSAGE_ALLOCATE_BUFFER and FORMAT_MESSAGE_IGNORE_INSERTS; the
// language must be 0 or English (0x0409). The text is one line in English
// with no line break at its end.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really a char** that
// receives a buffer to free with LocalFree; otherwise the text is copied to
// lpBuffer, which holds nSize chars. When the code is the calling thread's
// last error and the failure was about a place (CreateMutexA), a sentence
// that names the place follows the code's text. Returns the length, or 0
// with the last error set (ERROR_MR_MID_NOT_FOUND for a code without text,
// ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_INVALID_PARAMETER,
// ERROR_INSUFFICIENT_BUFFER); a buffer pointer it was given is then set null.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, void* Arguments);

// Frees a buffer from FormatMessageA. Returns null.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// ---- Windows ----------------------------------------------------------------

// Queues the message for the window's thread and returns at once. A window
// that no longer exists (or never did): FALSE, ERROR_INVALID_WINDOW_HANDLE.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// ---- Runtime start-up -------------------------------------------------------

// Defined by the program; called once by the layer's main().
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
