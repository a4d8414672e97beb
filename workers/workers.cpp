// The two workers: they take turns at the window's mutex, and every turn
// shows in the lamp (through CurrentOwner and a paint request) and in the
// log pane.
#include "workers.h"

#include "Unit1.h"

namespace {

// How long a turn holds the mutex.
constexpr DWORD kTurnMs = 55;

// One worker's life. The block is reached through the window at every use,
// so that a start while this worker still runs hands it the new mutex handle.
DWORD TakeTurns(LPVOID Parameter, int Number) {
    TForm1* Window = static_cast<TForm1*>(Parameter);
    const std::uint64_t Place = Window->Control->TakePlace(Number);
    while (!Window->Control->StopRequested(Number, Place)) {
        const DWORD Waited = WaitForSingleObject(Window->Control->MutexHandle, INFINITE);
        if (Waited != WAIT_OBJECT_0 && Waited != WAIT_ABANDONED) {
            // Not the owner (the handle was closed by a stop before this wait
            // began, say): a turn now would not be kept apart from the
            // others. A turn's length later this worker looks for a stop
            // again and tries anew, so a wait that keeps failing costs no
            // CPU.
            Sleep(kTurnMs);
            continue;
        }
        CurrentOwner = Number;
        Sleep(kTurnMs);
        PostMessageA(Window->Handle, WM_PAINT, 0, 0);
        // Stop may have set -1 meanwhile; the line shows what the lamp will.
        Window->Memo1->Lines->Add(AnsiString().sprintf("%i", CurrentOwner.load()));
        // Released only now: the line is in the pane, so the pane lists the
        // turns in the order the workers obtained the mutex.
        ReleaseMutex(Window->Control->MutexHandle);
    }
    return 0;
}

}  // namespace

DWORD WINAPI Worker1(LPVOID Parameter) {
    return TakeTurns(Parameter, 1);
}

DWORD WINAPI Worker2(LPVOID Parameter) {
    return TakeTurns(Parameter, 2);
}
