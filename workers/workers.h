#pragma once

#include <atomic>
#include <cstdint>

#include "win32.h"

// Shared between the window and its workers. One per window, allocated by the
// window's constructor and kept for the window's whole life; start and stop
// change its fields but never replace it.
struct ControlBlock {
    // Set by stop, cleared by start (UI thread): whether the latest command
    // was a stop. The workers go by the stop requests below instead, which a
    // start cannot take back.
    std::atomic<bool> StopRequested{false};
    // The mutex handle of the latest start that opened one; the workers read
    // it afresh for each wait and each release.
    std::atomic<HANDLE> MutexHandle{nullptr};

    // Start, for each worker it made (Number 1 or 2).
    void CountStartedWorker(int Number);
    // Stop: every worker started so far ends after its current turn, whatever
    // start does next.
    void RequestEndOfStartedWorkers();
    // A worker, once, as it begins: its place among the workers of its
    // number.
    std::uint64_t TakePlace(int Number);
    // A worker, at the top of every turn: whether a stop has asked it to end.
    bool MustEnd(int Number, std::uint64_t Place) const;

  private:
    // The workers of one number. A worker's only argument is the window, so
    // it cannot be told which start made it: it takes the next place as it
    // begins, and a stop asks every place up to the count of workers started
    // by then to end. A worker of a later start that begins before one of an
    // earlier start takes the lower place, and the two trade fates; the same
    // number of workers of each number runs on, which is all a worker's turns
    // show.
    struct WorkersOfNumber {
        std::atomic<std::uint64_t> Started{0};   // written by start only
        std::atomic<std::uint64_t> Placed{0};    // places taken
        std::atomic<std::uint64_t> EndBelow{0};  // places that must end
    };
    WorkersOfNumber ByNumber[2];
};

// Who holds the mutex, as the lamp shows it: 0 at start, 1 or 2 while a worker
// holds it, -1 after a stop. Workers write it while they hold the mutex, stop
// writes it without; the window reads it whenever it paints.
extern std::atomic<int> CurrentOwner;

// The worker routines: Parameter is the window (TForm1*). Each takes turns at
// the window's mutex until a stop made after its start asks it to end, which
// it sees at the top of a turn; the result is always 0.
DWORD WINAPI Worker1(LPVOID Parameter);
DWORD WINAPI Worker2(LPVOID Parameter);
