// TApplication: the toolkit's start, the main form, the message loop and the
// exception display.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QThreadPool>
#include <cstdio>
#include <exception>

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
        if (argc > 0 && argv != nullptr) {
            state_->OwnApp = new QApplication(argc, argv);
        } else {
            state_->OwnApp = new QApplication(state_->FallbackArgc, state_->FallbackArgv);
        }
    } else if (vcl::GuiApp() == nullptr) {
        throw Exception("The application needs a QApplication, not a QCoreApplication");
    }
    vcl::InitUiThread();
    // The toolkit fills large areas on its pool's threads and waits for them.
    // Its idle pool threads would end after 30 s; a new one could then be
    // refused (the user's process limit reached), and the next large fill
    // would wait forever. Kept, they cost nothing while idle.
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
    if (QFile::exists(QStringLiteral(":/MAINICON"))) {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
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
