// The UI thread and the ways other threads reach it (see ui_thread.h).
//
// Everything shared with other threads sits under one lock of ours (not one
// of the toolkit's): the queue of waiting calls, the gates' state, and the
// moment an event is handed to the toolkit. Posting under that lock and
// taking it again where the event is handled also tells ThreadSanitizer that
// the event's allocation on one thread comes before its release on the other,
// which the toolkit's own locking (not instrumented) does not show it.
#include "ui_thread.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vcl {

namespace {

struct PendingCall {
    const std::function<void()>* call;
    UiGate* gate;
    bool running = false;
    bool done = false;
    bool cancelled = false;
};

QEvent::Type RunCallsEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type PostedPaintEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

struct UiCalls {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<std::thread::id> uiThread{};
    bool accepting = true;
    QObject* dispatcher = nullptr;  // lives on the UI thread
    std::deque<std::shared_ptr<PendingCall>> queue;
    int waiting = 0;

    static bool& Open(UiGate& gate) { return gate.open_; }
    static int& Callers(UiGate& gate) { return gate.callers_; }

    // On the UI thread: runs the queued calls whose callers still wait.
    void RunQueued() {
        std::unique_lock guard(lock);
        while (!queue.empty()) {
            std::shared_ptr<PendingCall> pending = std::move(queue.front());
            queue.pop_front();
            // A caller that has left cancelled its call; one still waiting
            // keeps its gate alive, so the gate may be looked at.
            if (pending->cancelled || !accepting || !Open(*pending->gate)) continue;
            pending->running = true;
            guard.unlock();
            try {
                (*pending->call)();
            } catch (...) {
                // The caller learns nothing more than that the call ran.
            }
            guard.lock();
            pending->done = true;
            changed.notify_all();
        }
    }
};

namespace {

UiCalls& Calls() {
    static UiCalls* calls = new UiCalls;  // outlives threads still running at exit
    return *calls;
}

class CallDispatcher final : public QObject {
  public:
    using QObject::QObject;

    ~CallDispatcher() override {
        UiCalls& calls = Calls();
        std::lock_guard guard(calls.lock);
        calls.dispatcher = nullptr;
        calls.accepting = false;
        calls.changed.notify_all();
    }

  protected:
    bool event(QEvent* e) override {
        // Events posted here are made on other threads under this lock: taking
        // it first is what shows the sanitizer that Qt's queue handed them
        // over, and costs nothing uncontended.
        { std::lock_guard guard(Calls().lock); }
        if (e->type() != RunCallsEvent()) return QObject::event(e);
        Calls().RunQueued();
        return true;
    }
};

}  // namespace

void InitUiThread() {
    UiCalls& calls = Calls();
    std::lock_guard guard(calls.lock);
    if (calls.uiThread.load() != std::this_thread::get_id()) {
        calls.uiThread.store(std::this_thread::get_id());
    }
    if (calls.dispatcher == nullptr) {
        // A child of the application object, so it goes when the toolkit goes
        // and no call is posted to it after that.
        calls.dispatcher = new CallDispatcher(QCoreApplication::instance());
        calls.accepting = true;
    }
    (void)RunCallsEvent();
    (void)PostedPaintEvent();
}

bool IsUiThread() {
    return Calls().uiThread.load() == std::this_thread::get_id();
}

void RequireGui() {
    QCoreApplication* app = QCoreApplication::instance();
    if (qobject_cast<QApplication*>(app) == nullptr) {
        throw Exception("Application->Initialize() must run before a control is created");
    }
    if (QThread::currentThread() != app->thread()) {
        throw Exception("Controls are created on the UI thread only");
    }
    InitUiThread();
}

namespace {
std::atomic<EventErrorHandler> eventErrorHandler{nullptr};
}  // namespace

void SetEventErrorHandler(EventErrorHandler handler) {
    eventErrorHandler.store(handler);
}

void EventFailed(TObject* sender) noexcept {
    const EventErrorHandler handler = eventErrorHandler.load();
    if (handler == nullptr) return;
    try {
        handler(sender);
    } catch (...) {
    }
}

namespace {

// UI thread only, like the handlers.
struct AfterHandlerWork {
    QPointer<QObject> owner;
    std::function<void()> work;
};
int handlerDepth = 0;
std::vector<AfterHandlerWork> afterHandler;

void RunWorkAfterHandler(TObject* sender) noexcept {
    std::vector<AfterHandlerWork> due;
    due.swap(afterHandler);
    for (AfterHandlerWork& item : due) {
        if (item.owner.isNull()) continue;
        try {
            item.work();
        } catch (...) {
            EventFailed(sender);
        }
    }
}

}  // namespace

void RunAfterHandler(QObject* owner, std::function<void()> work) {
    for (const AfterHandlerWork& item : afterHandler) {
        if (item.owner == owner) return;
    }
    const bool first = afterHandler.empty();
    afterHandler.push_back({owner, std::move(work)});
    if (handlerDepth == 0 && first) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { RunWorkAfterHandler(nullptr); },
            Qt::QueuedConnection);
    }
}

void HandlerBegins() noexcept {
    ++handlerDepth;
}

// Every handler's end, not only the outermost's: a handler inside another's
// modal loop (a paint under an error box) tells its changes as it ends.
void HandlerEnds(TObject* sender) noexcept {
    --handlerDepth;
    RunWorkAfterHandler(sender);
}

void OpenUiCalls() {
    UiCalls& calls = Calls();
    std::lock_guard guard(calls.lock);
    calls.accepting = calls.dispatcher != nullptr;
}

void EndUiCalls() {
    UiCalls& calls = Calls();
    std::lock_guard guard(calls.lock);
    calls.accepting = false;
    calls.changed.notify_all();
}

int WaitingUiCalls() {
    UiCalls& calls = Calls();
    std::lock_guard guard(calls.lock);
    return calls.waiting;
}

UiGate::~UiGate() {
    Close();
}

bool UiGate::Call(const std::function<void()>& call) {
    UiCalls& calls = Calls();
    std::unique_lock guard(calls.lock);
    if (!calls.accepting || !open_ || calls.dispatcher == nullptr) return false;
    auto pending = std::make_shared<PendingCall>();
    pending->call = &call;
    pending->gate = this;
    calls.queue.push_back(pending);
    ++callers_;
    ++calls.waiting;
    try {
        QCoreApplication::postEvent(calls.dispatcher, new QEvent(RunCallsEvent()));
    } catch (...) {
        pending->cancelled = true;
    }
    calls.changed.wait(guard, [&] {
        return pending->done || pending->cancelled ||
               (!pending->running && (!calls.accepting || !open_));
    });
    if (!pending->done) pending->cancelled = true;
    --callers_;
    --calls.waiting;
    calls.changed.notify_all();
    return pending->done;
}

void UiGate::Close() {
    UiCalls& calls = Calls();
    std::unique_lock guard(calls.lock);
    open_ = false;
    calls.changed.notify_all();
    calls.changed.wait(guard, [&] { return callers_ == 0; });
}

WindowSink::WindowSink(TObject* sender, std::function<void()> paint)
    : sender_(sender), paint_(std::move(paint)) {}

void WindowSink::Post(UINT msg, WPARAM, LPARAM) noexcept {
    // WM_PAINT is the one message a window of this layer takes.
    if (msg != WM_PAINT) return;
    try {
        std::lock_guard guard(Calls().lock);
        QCoreApplication::postEvent(this, new QEvent(PostedPaintEvent()));
    } catch (...) {
        // Out of memory: the paint request is dropped, as a full queue drops it.
    }
}

bool WindowSink::event(QEvent* e) {
    // As for the dispatcher: the lock first, then the event made on another thread.
    { std::lock_guard guard(Calls().lock); }
    if (e->type() != PostedPaintEvent()) return QObject::event(e);
    Guarded(sender_, paint_);
    return true;
}

}  // namespace vcl
