// TApplication: the toolkit's start, the main form, the message loop and the
// exception display.
#include <sys/mman.h>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QSemaphore>
#include <QStringList>
#include <QThreadPool>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "components_private.h"
#include "win32_layer.h"

namespace vcl {

struct ApplicationState {
    TCustomForm* MainForm = nullptr;
    bool Terminated = false;
    TApplication::TExceptionDisplay Display;
    AnsiString Title;
    bool TitleSet = false;
    // The toolkit, when this object brought it up.
    QApplication* OwnApp = nullptr;
    // Arguments for the toolkit when the process has none to give.
    int FallbackArgc = 1;
    char FallbackName[10] = "mutexlamp";
    char* FallbackArgv[2] = {FallbackName, nullptr};
};

namespace {

QApplication* GuiApp() {
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The toolkit starts threads of its own while it comes up (the reader of its
// display connection, its D-Bus connection) and waits for each to run; one
// that the system refuses it would wait for forever, with no window and no
// word. Short of memory, it aborts. So before it comes up: the threads it
// starts, running at once, and room to spare beside them. Empty when there is
// all that, else why not.
constexpr int kToolkitThreads = 2;
constexpr std::size_t kToolkitRoom = std::size_t{32} << 20;

std::string WhyToolkitCannotStart() {
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::vector<std::thread> started;
    std::string why;
    try {
        while (started.size() < kToolkitThreads) {
            started.emplace_back([released] { released.wait(); });
        }
        // Address space only: nothing is touched, so nothing is committed.
        void* room = mmap(nullptr, kToolkitRoom, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room == MAP_FAILED) {
            why = std::generic_category().message(errno);
        } else {
            munmap(room, kToolkitRoom);
        }
    } catch (const std::system_error& e) {
        why = e.code().message();
    }
    go.set_value();
    for (std::thread& thread : started) thread.join();
    return why;
}

// The toolkit fills large areas on its pool's threads and waits for them. A
// pool thread that the system refuses to start loses its share of the fill,
// which then waits forever, and one started later (once the user's process
// limit is reached) may be refused. So the pool's threads are all started
// here, on a small stack (a fill needs little), and kept: the pool never
// starts another. Their number is fixed, not the machine's count of CPUs, so
// that the threads and address space the program needs do not grow with the
// machine. Empty when they all run, else why not.
constexpr int kPoolThreads = 2;
constexpr int kPoolThreadStack = 512 << 10;
constexpr int kPoolStartBoundMs = 5000;

std::string StartEveryPoolThread() {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    pool->setStackSize(kPoolThreadStack);
    pool->setMaxThreadCount(kPoolThreads);
    struct Meeting {
        QSemaphore arrived;
        QSemaphore leave;
    };
    const auto meeting = std::make_shared<Meeting>();
    const int threads = kPoolThreads;
    // Each holds its thread until all have arrived, so each needs one of its own.
    for (int i = 0; i < threads; ++i) {
        pool->start([meeting] {
            meeting->arrived.release();
            meeting->leave.acquire();
        });
    }
    const bool allStarted = meeting->arrived.tryAcquire(threads, kPoolStartBoundMs);
    meeting->leave.release(threads);
    return allStarted ? std::string() : "a thread of the toolkit's pool was refused";
}

// One line on stderr, and an exit code that says the program did not run.
[[noreturn]] void CannotStart(const std::string& why) {
    std::string name = ProgramNameOf(ProcessArgc(), ProcessArgv());
    if (name.empty()) name = "mutexlamp";
    std::fprintf(stderr,
                 "%s: cannot start: the system refuses the threads or memory that the toolkit "
                 "needs (%s); the user's process limit (ulimit -u) or address-space limit "
                 "(ulimit -v) is reached\n",
                 name.c_str(), why.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// The toolkit's start without a window system to show windows on (no
// display, a display nobody answers on, a platform plugin not installed):
// the toolkit would abort the process with advice to reinstall. While it
// comes up, what it says is held back; if it gives up, the program ends with
// one line saying what is missing and how to get it, and exit code 1.
struct HeldMessage {
    QtMsgType Type;
    QByteArray File, Function, Category;
    int Line;
    QString Text;
};
std::vector<HeldMessage> HeldMessages;
QtMessageHandler ToolkitHandler = nullptr;
std::string ProgramName;
// What the command line names, if it does: the window system (-platform) and
// the X display (-display); each wins over its variable, as the toolkit reads
// them.
std::optional<std::string> PlatformNamed;
std::optional<std::string> DisplayNamed;

// A value the user gave, in quotes; an empty one is said to be empty, since
// "" alone reads like a slip of the program's.
QString Given(const QString& value) {
    return value.isEmpty() ? QStringLiteral("\"\" (empty)") : QStringLiteral("\"%1\"").arg(value);
}

QString NoWindowSystemLine() {
    const QByteArray display = qgetenv("DISPLAY");
    auto toolkitSaid = [](const char* text) {
        for (const HeldMessage& m : HeldMessages) {
            if (m.Text.contains(QLatin1String(text), Qt::CaseInsensitive)) return true;
        }
        return false;
    };
    const QString name = QString::fromStdString(ProgramName);
    const bool displayGiven = DisplayNamed.has_value() && !DisplayNamed->empty();
    // An empty -display is no display: the toolkit goes on to DISPLAY.
    const QString emptyDisplayOption = DisplayNamed.has_value() && DisplayNamed->empty()
                                           ? QStringLiteral(", and -display is \"\" (empty)")
                                           : QString();
    // The toolkit takes an empty QT_QPA_PLATFORM for an unset one, but an
    // empty -platform for a name, which no window system has.
    if (PlatformNamed.has_value() && PlatformNamed->empty()) {
        return QStringLiteral(
                   "%1: the window system named by -platform is \"\" (empty); name one that is "
                   "installed, or leave out -platform to use the default")
            .arg(name);
    }
    if (toolkitSaid("could not find the qt platform plugin")) {
        const bool named = PlatformNamed.has_value();
        const QString wanted = named ? QString::fromStdString(*PlatformNamed)
                                     : QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
        const QString package = wanted.startsWith(QLatin1String("wayland"))
                                    ? QStringLiteral("install Debian's package qt6-wayland, or ")
                                    : QString();
        return QStringLiteral(
                   "%1: the window system %2 named by %3 is not installed; %4%5 "
                   "to use the default")
            .arg(name, Given(wanted),
                 named ? QStringLiteral("-platform") : QStringLiteral("QT_QPA_PLATFORM"), package,
                 named ? QStringLiteral("leave out -platform")
                       : QStringLiteral("unset QT_QPA_PLATFORM"));
    }
    if (!PlatformNamed && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && display.isEmpty() &&
        !displayGiven && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return QStringLiteral(
                   "%1: no display to show the window on (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set%2); start it from a graphical desktop session "
                   "(or over ssh -X)")
            .arg(name, emptyDisplayOption);
    }
    // The displays the toolkit tried and could not open, each by what named
    // it: -display before DISPLAY. An X display it fell back to without one
    // named is left out when a Wayland display was tried first.
    QStringList tried, variables;
    auto triedDisplay = [&](const QString& kind, const char* variable, const QString& note) {
        const QString value = qEnvironmentVariable(variable);
        tried << (value.isEmpty() ? QStringLiteral("the %1 display (%2 is not set%3)")
                                        .arg(kind, QLatin1String(variable), note)
                                  : QStringLiteral("the %1 display %2 (%3%4)")
                                        .arg(kind, Given(value), QLatin1String(variable), note));
        variables << QString::fromLatin1(variable);
    };
    if (toolkitSaid("could not load the qt platform plugin \"wayland")) {
        triedDisplay(QStringLiteral("Wayland"), "WAYLAND_DISPLAY", QString());
    }
    if (toolkitSaid("could not connect to display") &&
        (!display.isEmpty() || displayGiven || tried.isEmpty())) {
        if (displayGiven) {
            tried << QStringLiteral("the X display %1 named by -display")
                         .arg(Given(QString::fromLocal8Bit(DisplayNamed->c_str())));
        } else {
            triedDisplay(QStringLiteral("X"), "DISPLAY", emptyDisplayOption);
        }
    }
    if (!tried.isEmpty()) {
        const QString remedy = variables.isEmpty()
                                   ? QStringLiteral("give -display a display you may use")
                                   : QStringLiteral("set %1%2 a display you may use")
                                         .arg(variables.join(QStringLiteral(" or ")),
                                              displayGiven ? QStringLiteral(" or give -display")
                                                           : QStringLiteral(" to"));
        return QStringLiteral(
                   "%1: cannot open %2: nothing answers there, or it refuses this user; start "
                   "it from a graphical desktop session, or %3")
            .arg(name, tried.join(QStringLiteral(" nor ")), remedy);
    }
    // The toolkit's last word before its fatal one, which gives advice of its own.
    QString said;
    for (const HeldMessage& m : HeldMessages) {
        if (m.Type != QtFatalMsg) said = m.Text.simplified();
    }
    return QStringLiteral(
               "%1: the window system could not be opened%2; start it from a graphical desktop "
               "session")
        .arg(name, said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said));
}

void HoldToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    HeldMessages.push_back(
        {type, context.file, context.function, context.category, context.line, text});
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", NoWindowSystemLine().toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
}

// Brings up the toolkit; what it said on the way is handed on afterwards.
QApplication* StartToolkit(int& argc, char** argv) {
    ProgramName = ProgramNameOf(argc, argv);
    PlatformNamed = ToolkitOptionValue(argc, argv, "platform");
    DisplayNamed = ToolkitOptionValue(argc, argv, "display");
    ToolkitHandler = qInstallMessageHandler(HoldToolkitMessage);
    auto* app = new QApplication(argc, argv);
    qInstallMessageHandler(ToolkitHandler);
    for (const HeldMessage& m : HeldMessages) {
        const QMessageLogger logger(m.File.constData(), m.Line, m.Function.constData(),
                                    m.Category.constData());
        const QByteArray text = m.Text.toUtf8();
        switch (m.Type) {
            case QtDebugMsg:
                logger.debug("%s", text.constData());
                break;
            case QtInfoMsg:
                logger.info("%s", text.constData());
                break;
            case QtWarningMsg:
                logger.warning("%s", text.constData());
                break;
            default:
                logger.critical("%s", text.constData());
                break;
        }
    }
    HeldMessages.clear();
    return app;
}

}  // namespace

}  // namespace vcl

// Made during static initialisation: it exists before WinMain runs. Never
// destroyed: the process ends at once after WinMain (see win32.h).
TApplication* Application = new TApplication(nullptr);

TApplication::TApplication(TComponent* AOwner)
    : TComponent(AOwner), state_(std::make_unique<vcl::ApplicationState>()) {
    // An exception escaping an event handler (a click, a paint) is shown by
    // the application, as the original's message loop shows it.
    vcl::SetEventErrorHandler([](TObject* Sender) {
        if (Application != nullptr) Application->HandleException(Sender);
    });
}

TApplication::~TApplication() {
    state_->MainForm = nullptr;
    DestroyComponents();
    delete state_->OwnApp;
}

void TApplication::Initialize() {
    if (QCoreApplication::instance() == nullptr) {
        int& argc = ProcessArgc();
        char** argv = ProcessArgv();
        const bool conventions = argc > 0 && argv != nullptr && vcl::DescribesItself();
        if (conventions) vcl::FollowCommandLine(argc, argv);
        if (std::string why = vcl::WhyToolkitCannotStart(); !why.empty()) vcl::CannotStart(why);
        if (argc > 0 && argv != nullptr) {
            state_->OwnApp = vcl::StartToolkit(argc, argv);
            if (conventions) vcl::RefuseLeftArguments(argc, argv);
        } else {
            state_->OwnApp = vcl::StartToolkit(state_->FallbackArgc, state_->FallbackArgv);
        }
    } else if (vcl::GuiApp() == nullptr) {
        throw Exception("The application needs a QApplication, not a QCoreApplication");
    }
    vcl::InitUiThread();
    if (std::string why = vcl::StartEveryPoolThread(); !why.empty()) vcl::CannotStart(why);
    if (QFile::exists(QStringLiteral(":/MAINICON"))) {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    }
    // The desktop entry the program's windows belong to, by its file's name
    // (without ".desktop"): a Wayland compositor matches a window to its
    // entry, and so to its name and icon, only by it. Set before any window
    // is made, as the window system is told when a window is.
    if (QFile entry(QStringLiteral(":/DESKTOP_FILE_NAME")); entry.open(QIODevice::ReadOnly)) {
        QGuiApplication::setDesktopFileName(QString::fromUtf8(entry.readAll()).trimmed());
    }
}

void TApplication::BeforeCreateForm() {
    if (vcl::GuiApp() == nullptr) Initialize();
}

void TApplication::AfterCreateForm(TCustomForm* Form) {
    if (state_->MainForm != nullptr) return;
    // A new main form starts a new run of the application.
    state_->MainForm = Form;
    state_->Terminated = false;
    vcl::OpenUiCalls();
}

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent == state_->MainForm) state_->MainForm = nullptr;
}

TCustomForm* TApplication::GetMainForm() const {
    return state_->MainForm;
}
bool TApplication::GetTerminated() const {
    return state_->Terminated;
}

AnsiString TApplication::GetTitle() const {
    if (state_->TitleSet || QCoreApplication::instance() == nullptr) return state_->Title;
    return vcl::FromQString(QCoreApplication::applicationName());
}

void TApplication::SetTitle(AnsiString Value) {
    state_->Title = std::move(Value);
    state_->TitleSet = true;
}

void TApplication::Run() {
    if (vcl::GuiApp() == nullptr) Initialize();
    TCustomForm* form = state_->MainForm;
    if (form == nullptr || state_->Terminated) return;
    vcl::OpenUiCalls();
    form->Show();
    if (!state_->Terminated) QApplication::exec();
    // From here on no other thread waits for the UI thread.
    state_->Terminated = true;
    vcl::EndUiCalls();
}

void TApplication::Terminate() {
    state_->Terminated = true;
    vcl::EndUiCalls();
    if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
}

void TApplication::ProcessMessages() {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

TApplication::TExceptionDisplay TApplication::SetExceptionDisplay(TExceptionDisplay Display) {
    TExceptionDisplay previous = std::move(state_->Display);
    state_->Display = std::move(Display);
    return previous;
}

void TApplication::ShowException(Exception* E) {
    const AnsiString message = E != nullptr ? E->Message : AnsiString();
    if (state_->Display) {
        state_->Display(message);
        return;
    }
    if (vcl::GuiApp() == nullptr || !vcl::IsUiThread()) {
        std::fprintf(stderr, "%s: %s\n", GetTitle().c_str(), message.c_str());
        std::fflush(stderr);
        return;
    }
    QMessageBox box(QMessageBox::Critical, vcl::ToQString(GetTitle()), vcl::ToQString(message),
                    QMessageBox::Ok);
    box.exec();
}

void TApplication::HandleException(TObject*) {
    if (!std::current_exception()) return;
    try {
        // cppcheck-suppress rethrowNoCurrentException ; there is one: checked just above
        throw;
    } catch (Exception& e) {
        ShowException(&e);
    } catch (std::exception& e) {
        Exception shown(e.what());
        ShowException(&shown);
    } catch (...) {
        Exception shown("");
        ShowException(&shown);
    }
}
