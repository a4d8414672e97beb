// Private to the vcl layer: the UI thread, and the two ways other threads
// reach it — a window's posted messages, and calls that wait for the UI
// thread (TMemo's Lines->Add). The ground floor of the components: it knows
// the toolkit's event loop and vcl.h's Exception and TObject, nothing above;
// what shows an exception escaping an event is handed down to it
// (SetEventErrorHandler, by TApplication).
#pragma once

#include <QEvent>
#include <QObject>
#include <functional>

#include "vcl.h"
#include "win32_layer.h"

namespace vcl {

// Called on the thread that runs the toolkit; it becomes the UI thread.
void InitUiThread();
bool IsUiThread();

// Throws Exception unless the toolkit is up (Application->Initialize ran)
// and this is its thread; then makes it the UI thread.
void RequireGui();

// Whether calls from other threads are taken. Open from the start; ended
// when the message loop ends (or is told to), and opened again by the next
// run of the loop.
void OpenUiCalls();
void EndUiCalls();

// Threads waiting in UiGate::Call right now (for tests).
int WaitingUiCalls();

// What happens to an exception that escapes an event handler (inside a catch
// block; Sender is the event's sender). Until one is handed down, nothing.
using EventErrorHandler = void (*)(TObject* Sender);
void SetEventErrorHandler(EventErrorHandler handler);

// Inside a catch block: hands the exception being handled to the event error
// handler. Never throws.
void EventFailed(TObject* sender) noexcept;

// Work that belongs to the end of the event handler running now. A handler
// may change a control in several steps (a shape's colour, then its hint):
// what the control tells of itself is made once, from the last of them,
// before the UI thread does anything else (a memo's append, a screen
// reader's read) that could meet it half made. Asked again for the same
// owner before it ran, it runs once; an owner destroyed meanwhile drops it.
// Asked outside any handler, it runs from the event loop soon after.
void RunAfterHandler(QObject* owner, std::function<void()> work);

// Guarded's bounds of a handler: its end runs the work asked for meanwhile
// (guarded as the handler was).
void HandlerBegins() noexcept;
void HandlerEnds(TObject* sender) noexcept;

// Runs an event handler for the toolkit: an exception that escapes it goes
// to the event error handler and no further (it must never unwind through
// the toolkit's frames).
template <class F>
void Guarded(TObject* sender, F&& handler) noexcept {
    HandlerBegins();
    try {
        handler();
    } catch (...) {
        EventFailed(sender);
    }
    HandlerEnds(sender);
}

// One object that other threads may call into through the UI thread, such as
// a memo's lines. The object closes the gate before it goes.
//
//   gate \ op     | Call from another thread                   | Close (UI thread)
//   --------------+--------------------------------------------+------------------------------
//   open, calls   | queued; the caller waits until the UI      | refuses new calls, lets the
//   taken         | thread has run it (true), or until calls   | waiting callers go (false)
//                 | end or the gate closes before it ran (false)| and waits until they have left
//   closed, or    | false at once; nothing runs                | nothing more
//   calls ended   |                                            |
//
// A call that has begun on the UI thread always finishes before its caller
// returns, so it may use the caller's locals.
class UiGate {
  public:
    UiGate() = default;
    UiGate(const UiGate&) = delete;
    UiGate& operator=(const UiGate&) = delete;
    ~UiGate();

    bool Call(const std::function<void()>& call);
    void Close();

  private:
    friend struct UiCalls;
    bool open_ = true;  // under the calls' lock
    int callers_ = 0;   // under the calls' lock
};

// The sink of a window registered with platform/win32: PostMessageA from any
// thread lands here, and a WM_PAINT runs `paint` on the UI thread (guarded,
// with `sender` as the event's sender).
class WindowSink final : public QObject, public WindowMessageSink {
  public:
    WindowSink(TObject* sender, std::function<void()> paint);
    void Post(UINT msg, WPARAM wParam, LPARAM lParam) noexcept override;

  protected:
    bool event(QEvent* e) override;

  private:
    TObject* sender_;
    std::function<void()> paint_;
};

}  // namespace vcl
