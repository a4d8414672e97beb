// Unit1: the main window, its lamp and its log pane.
#include "Unit1.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    // cppcheck-suppress noDestructor ; kept for the window's whole life (see below)
    Control = new ControlBlock;
}

// The ControlBlock stays: the window lives until the process ends.
TForm1::~TForm1() = default;

namespace {

// Starts one worker on the window. A thread that cannot be made leaves a null
// handle, and its reason in the log at once; the other worker may still run.
HANDLE StartWorker(LPTHREAD_START_ROUTINE Routine, int Number) {
    DWORD ThreadId;
    const HANDLE Thread = CreateThread(nullptr, 0, Routine, Form1, 0, &ThreadId);
    if (Thread == nullptr) {
        AddLastErrorLine(Form1);
    } else {
        Form1->Control->CountStartedWorker(Number);
    }
    return Thread;
}

}  // namespace

// Start: two workers take turns at "MyMutex". Nothing is waited for; a worker
// of an earlier start that no stop has asked to end goes on beside the new
// pair.
void TForm1::Button1Click(TObject* /*Sender*/) {
    const HANDLE Mutex = CreateMutexA(nullptr, FALSE, "MyMutex");
    if (Mutex == nullptr) {
        // Workers without the mutex would take their turns unguarded, the
        // one thing this window must never show: none starts, and the log
        // says why at once. The fields keep the handles of the latest start
        // that opened the mutex, so that workers still running keep waiting
        // on it and a stop closes what that start opened (or fails on values
        // already closed, which are never reused).
        AddLastErrorLine(Form1);
        return;
    }
    MutexHandle = Mutex;
    Control->MutexHandle = MutexHandle;
    Thread1Handle = StartWorker(Worker1, 1);
    Thread2Handle = StartWorker(Worker2, 2);
}

// Stop: every worker started so far ends at the top of its next turn, even if
// a start comes first; nobody waits for them. Each close of a thread handle is
// followed by the system's text for the last error, whether the close worked
// or not.
void TForm1::Button2Click(TObject* /*Sender*/) {
    Control->RequestStop();
    CloseHandle(Thread2Handle);
    AddLastErrorLine(Form1);
    CloseHandle(Thread1Handle);
    AddLastErrorLine(Form1);
    CurrentOwner = -1;
    PostMessageA(Handle, WM_PAINT, 0, 0);
    // A worker still waiting for the mutex or holding it keeps it usable
    // until its turn is done.
    CloseHandle(Control->MutexHandle);
}

// The lamp shows who holds the mutex, as CurrentOwner says while this runs,
// and its hint says who in words (the lamp tells the colour and the hint
// together, once this handler returns). The owner
// is read once: a worker may change it meanwhile, and two reads could see it
// neither 1 nor 2 and show no owner while one holds the mutex.
void TForm1::FormPaint(TObject* /*Sender*/) {
    const int Owner = CurrentOwner;
    if (Owner == 1) {
        Shape1->Brush->Color = clRed;
        Shape1->Hint = "worker 1 holds the mutex";
    } else if (Owner == 2) {
        Shape1->Brush->Color = clLime;
        Shape1->Hint = "worker 2 holds the mutex";
    } else {
        Shape1->Brush->Color = clYellow;
        Shape1->Hint = "no worker holds the mutex";
    }
}

void TForm1::BitBtn1Click(TObject* /*Sender*/) {
    Close();
}

void AddLastErrorLine(TForm1* Window) {
    const DWORD Code = GetLastError();
    LPSTR Buffer = nullptr;
    const DWORD Length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&Buffer),
        0, nullptr);
    if (Length == 0 || Buffer == nullptr) {
        // The system has no text for this code: say which code it was.
        Window->Memo1->Lines->Add("Unknown error " + IntToStr(static_cast<int>(Code)) + ".");
    } else {
        Window->Memo1->Lines->Add(Buffer);
    }
    if (Buffer != nullptr) LocalFree(Buffer);
}
