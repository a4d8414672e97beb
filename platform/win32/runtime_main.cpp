// The process's start-up: main() calls the program's WinMain and ends the
// process with its result. Ending it, by WinMain's return or by a signal that
// ends a process (a log-out's SIGHUP, SIGTERM, SIGINT), closes its handles as
// on the original system: the files of named objects it held last go.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "internal.h"
#include "mutex_file.h"

namespace {

constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The handler only writes the signal's number here; a thread of its own does
// the clean-up, which takes locks that the interrupted thread may hold.
int endSignalPipe[2] = {-1, -1};
// The process whose thread reads the pipe. A child forked without exec
// inherits the handler and the pipe but not the thread: the signal is the
// child's, and ends the child as it would by default.
pid_t pipeReader = 0;

void OnEndSignal(int signal) {
    const int saved = errno;
    if (getpid() != pipeReader) {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigaction(signal, &byDefault, nullptr);
        raise(signal);  // delivered once the handler returns
        errno = saved;
        return;
    }
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(endSignalPipe[1], &number, 1);
    errno = saved;
}

void* EndOnSignal(void*) {
    unsigned char number = 0;
    while (read(endSignalPipe[0], &number, 1) != 1) {
        if (errno != EINTR) return nullptr;
    }
    win32_internal::RemoveNamesHeldLastAtProcessEnd();
    // Then the signal does what it does by default, so that whoever started
    // the process sees it end by that signal.
    const int signal = number;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // only if the signal was caught after all
}

// Catches the ending signals that the process has not been told to ignore
// (a process started with SIGHUP ignored, under nohup, keeps ignoring it).
void CatchEndSignals() {
    // A handler must never block: a signal that finds the pipe full is one
    // the thread already has.
    if (pipe2(endSignalPipe, O_CLOEXEC) != 0 || fcntl(endSignalPipe[1], F_SETFL, O_NONBLOCK) != 0) {
        return;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread{};
    const bool started = pthread_create(&thread, &attributes, EndOnSignal, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return;  // the process still ends by the signal, leaving the files
    pipeReader = getpid();
    for (const int signal : kEndSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction caught {};
        caught.sa_handler = OnEndSignal;
        caught.sa_flags = SA_RESTART;
        sigemptyset(&caught.sa_mask);
        sigaction(signal, &caught, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    win32_internal::KeepProcessArguments(argc, argv);
    CatchEndSignals();
    // The command-line tail: everything after the program's name.
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    constexpr int kShowDefault = 10;
    const int result = WinMain(nullptr, nullptr, tail.data(), kShowDefault);
    // The end of the process, as on the original system: every thread stops
    // here, and no destructor of a static object runs under a thread that
    // may still be using it.
    // The output goes first: a reader that does not read holds the process
    // here, and its names must stay its own until it really ends.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    win32_internal::RemoveNamesHeldLastAtProcessEnd();
    _exit(result);
}
