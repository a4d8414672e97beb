#pragma once

#include <atomic>

#include "win32.h"

// Shared between the window and its workers. One per window, allocated by the
// window's constructor and kept for the window's whole life; start and stop
// change its fields but never replace it.
struct ControlBlock {
    // Set by stop, cleared by start (UI thread); read by every worker at the
    // top of each turn, without a lock, hence atomic.
    std::atomic<bool> StopRequested{false};
    // The mutex handle of the latest start; the workers read it afresh for
    // each wait and each release.
    std::atomic<HANDLE> MutexHandle{nullptr};
};

// Who holds the mutex, as the lamp shows it: 0 at start, 1 or 2 while a worker
// holds it, -1 after a stop. Workers write it while they hold the mutex, stop
// writes it without; the window reads it whenever it paints.
extern std::atomic<int> CurrentOwner;

// The worker routines: Parameter is the window (TForm1*). Each takes turns at
// the window's mutex until it finds StopRequested set at the top of a turn;
// the result is always 0.
DWORD WINAPI Worker1(LPVOID Parameter);
DWORD WINAPI Worker2(LPVOID Parameter);
