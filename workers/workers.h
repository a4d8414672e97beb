#pragma once

#include <atomic>
#include <cstdint>

#include "win32.h"

// Shared between the window and its workers. One per window, allocated by the
// window's constructor and kept for the window's whole life; start and stop
// change its fields but never replace it.
//
// The stop flag is kept for each worker, not once for the block: stop sets it
// for every worker started so far, and a start makes its workers with it
// clear but cannot clear it for a worker a stop has already asked to end.
// (With one flag, a start pressed before a stopped worker had read it would
// clear it again, and that worker would run for good.)
struct ControlBlock {
    // The mutex handle of the latest start that opened one; the workers read
    // it afresh for each wait and each release.
    std::atomic<HANDLE> MutexHandle{nullptr};

    // Start, for each worker it made (Number 1 or 2).
    void CountStartedWorker(int Number);
    // Stop: sets the stop flag of every worker started so far, whatever
    // start does next.
    void RequestStop();
    // A worker, once, as it begins: its place among the workers of its
    // number.
    std::uint64_t TakePlace(int Number);
    // A worker, at the top of every turn: whether its stop flag is set.
    bool StopRequested(int Number, std::uint64_t Place) const;

  private:
    // The workers of one number. A worker's only argument is the window, so
    // it cannot be told which start made it: it takes the next place as it
    // begins, and a stop sets the flag of every place up to the count of
    // workers started by then. A worker of a later start that begins before
    // one of an earlier start takes the lower place, so the two swap flags:
    // the later start's worker ends and the earlier one runs on. The same
    // number of workers of each number runs on, which is all a worker's
    // turns show.
    struct WorkersOfNumber {
        std::atomic<std::uint64_t> Started{0};    // written by start only
        std::atomic<std::uint64_t> Placed{0};     // places taken
        std::atomic<std::uint64_t> StopBelow{0};  // places whose stop flag is set
    };
    WorkersOfNumber ByNumber[2];
};

// Who holds the mutex, as the lamp shows it: 0 at start, 1 or 2 while a worker
// holds it, -1 after a stop. Workers write it while they hold the mutex, stop
// writes it without; the window reads it whenever it paints.
extern std::atomic<int> CurrentOwner;

// The worker routines: Parameter is the window (TForm1*). Each takes turns at
// the window's mutex until it finds its stop flag set at the top of a turn
// (by a stop made after its start); the result is always 0.
DWORD WINAPI Worker1(LPVOID Parameter);
DWORD WINAPI Worker2(LPVOID Parameter);
