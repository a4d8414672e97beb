// The two workers: they take turns at the window's mutex, and every turn
// shows in the lamp (through CurrentOwner and a paint request) and in the
// log pane.
#include "workers.h"

#include "Unit1.h"

namespace {

// One worker's life. The block is reached through the window at every use,
// so that a start while this worker still runs hands it the new mutex handle.
DWORD TakeTurns(LPVOID Parameter, int Number) {
    TForm1* Window = static_cast<TForm1*>(Parameter);
    while (!Window->Control->StopRequested) {
        WaitForSingleObject(Window->Control->MutexHandle, INFINITE);
        CurrentOwner = Number;
        Sleep(55);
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
