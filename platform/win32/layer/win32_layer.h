// win32_layer.h — what the layers above, the tests and the benchmarks hook
// into: the system's side of windows (the component layer registers each
// window's message sink here), the process's arguments, the count of running
// threads, the codes that have a message text, and a watch on the calls a
// worker's turn is made of.
//
// Not for the program: it names only what win32.h declares. Everything here
// is safe from any thread.
#pragma once

#include <span>

#include "win32.h"

// ---- Windows ------------------------------------------------------------------

// Where a window's posted messages go. Post runs on the posting thread and
// must only queue the message; it is never called again once
// UnregisterWindow has returned.
class WindowMessageSink {
  public:
    virtual void Post(UINT msg, WPARAM wParam, LPARAM lParam) noexcept = 0;

  protected:
    ~WindowMessageSink() = default;
};

// A new window handle (never reused) whose messages go to sink.
HWND RegisterWindow(WindowMessageSink* sink);
// Ends the window: PostMessageA to it fails from now on. Waits for a Post in
// progress on another thread to return.
void UnregisterWindow(HWND hWnd);

// ---- The process --------------------------------------------------------------

// The process's arguments as main() received them, for programs that hand
// them on (a test runner, the toolkit under the component layer). argc is
// kept where the toolkit may hold a reference.
int& ProcessArgc();
char** ProcessArgv();

// How many threads started by CreateThread are still running.
DWORD WINAPI GetRunningThreadCount();

// ---- Message texts ------------------------------------------------------------

// Every code FormatMessageA has a text for; any other code has none.
std::span<const DWORD> CodesWithMessageText();

// ---- Watching calls -----------------------------------------------------------
//
// A benchmark watches the calls a worker's turn is made of through this seam
// instead of replacing them: the watch is told on the calling thread, just
// before a call does its work and just after it returns, with the call's
// handle (null for Sleep) and its milliseconds (0 for ReleaseMutex).

enum class WatchedCall { WaitForSingleObject, Sleep, ReleaseMutex };
enum class WatchedMoment { Before, After };
using CallWatch = void (*)(WatchedCall call, WatchedMoment moment, HANDLE handle,
                           DWORD milliseconds) noexcept;

// Installs the watch (null removes it). A call already under way may still
// tell the one it replaced.
void SetCallWatch(CallWatch watch);
