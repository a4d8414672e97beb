// The program under remote control: linked with the program's own entry and
// window, this file adds a driver that takes commands on stdin and answers on
// stdout, so that a test can run many copies of the real program (on the
// offscreen platform) and click them at will.
//
// Commands, one a line; every command is answered with one line (log: more):
//   start | stop | close      clicks that button; "ok"
//   wm-close                  closes the window as the window manager's close
//                              does; "ok"
//   paint                     posts WM_PAINT to the window; "ok <1|0>"
//   redraw                    draws the whole window again at once, as when
//                              it is uncovered; "ok"
//   status                    "status lines=N turns=N minus=N errors=N bad=N
//                              threads=N paints=N lampbad=N owner=N shrunk=N
//                              mutex=<1 if the window holds a mutex handle>"
//   text <code>               "text <the system's message text for code>"
//   log <from>                "log <count>", then "| <line>" for each line from
//                              index <from>, then "end"
//   limit-threads <extra>     lets this process start at most <extra> more
//                              threads (RLIMIT_NPROC counts the user's
//                              threads, so run it as a user of its own);
//                              "limited <n>" or "failed <errno>"
// The driver says "ready" once the window is up. The end of stdin closes the
// window, so that a copy whose test died does not stay behind.
//
// Every paint is checked against the lamp table (lampbad counts the paints
// whose colour fits neither the owner before nor after it), and the log pane
// is checked to only grow (shrunk) and to hold nothing but turn lines and
// system message texts (bad).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "form_test_support.h"
#include "win32_layer.h"

namespace {

// Every text the system has for an error code, and the program's own line for
// a code without one.
bool IsSystemText(const std::string& line) {
    static const std::set<std::string> texts = [] {
        std::set<std::string> all;
        for (DWORD code = 0; code < 16000; ++code) {
            LPSTR buffer = nullptr;
            if (FormatMessageA(0x1300, nullptr, code, 0x0409, reinterpret_cast<LPSTR>(&buffer), 0,
                               nullptr) != 0 &&
                buffer != nullptr) {
                all.insert(buffer);
            }
            if (buffer != nullptr) LocalFree(buffer);
        }
        return all;
    }();
    if (texts.count(line) != 0 || (line.rfind("Unknown error ", 0) == 0 && line.back() == '.')) {
        return true;
    }
    // A code's text, then the sentence that names the place it was about.
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return line.size() > text.size() + 1 && line.rfind(text + " ", 0) == 0;
    });
}

int CountOwnThreads() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(tasks);
    }
    return count;
}

class Driver final : public QObject {
  public:
    explicit Driver(QObject* parent) : QObject(parent), input_(0, QSocketNotifier::Read, this) {
        input_.setEnabled(false);
        connect(&input_, &QSocketNotifier::activated, this, [this] { ReadCommands(); });
        // Runs once the message loop runs, with the window on the screen.
        QTimer::singleShot(0, this, [this] { Begin(); });
    }

  private:
    void Begin() {
        form_test::WatchPaints([this](int before, int after, TColor lamp) {
            if (lamp != form_test::LampFor(before) && lamp != form_test::LampFor(after)) {
                ++lampBad_;
            }
            ++paints_;
        });
        Say("ready");
        input_.setEnabled(true);
    }

    static void Say(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void ReadCommands() {
        char buffer[4096];
        const ssize_t got = read(0, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
            input_.setEnabled(false);
            form_test::Click(Form1->BitBtn1);  // the test is gone: end as a user would
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string command = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            Run(command);
        }
    }

    void Run(const std::string& command) {
        if (command == "start") {
            form_test::Click(Form1->Button1);
            Say("ok");
        } else if (command == "stop") {
            form_test::Click(Form1->Button2);
            Say("ok");
        } else if (command == "close") {
            Say("ok");
            form_test::Click(Form1->BitBtn1);
        } else if (command == "wm-close") {
            Say("ok");
            form_test::Window()->close();
        } else if (command == "paint") {
            Say(PostMessageA(Form1->Handle, WM_PAINT, 0, 0) ? "ok 1" : "ok 0");
        } else if (command == "redraw") {
            form_test::Window()->repaint();
            Say("ok");
        } else if (command == "status") {
            Scan();
            Say("status lines=" + std::to_string(scanned_) + " turns=" + std::to_string(turns_) +
                " minus=" + std::to_string(minus_) + " errors=" + std::to_string(errors_) +
                " bad=" + std::to_string(bad_) +
                " threads=" + std::to_string(GetRunningThreadCount()) +
                " paints=" + std::to_string(paints_) + " lampbad=" + std::to_string(lampBad_) +
                " owner=" + std::to_string(CurrentOwner.load()) + " shrunk=" +
                std::to_string(shrunk_) + " mutex=" + (Form1->MutexHandle != nullptr ? "1" : "0"));
        } else if (command.rfind("text ", 0) == 0) {
            LPSTR buffer = nullptr;
            FormatMessageA(0x1300, nullptr, static_cast<DWORD>(std::atol(command.c_str() + 5)),
                           0x0409, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
            Say("text " + std::string(buffer != nullptr ? buffer : ""));
            if (buffer != nullptr) LocalFree(buffer);
        } else if (command.rfind("log ", 0) == 0) {
            const int from = std::max(0, std::atoi(command.c_str() + 4));
            const int count = Form1->Memo1->Lines->Count;
            Say("log " + std::to_string(count));
            for (int i = from; i < count; ++i) Say("| " + Form1->Memo1->Lines->Strings[i]);
            Say("end");
        } else if (command.rfind("limit-threads ", 0) == 0) {
            const rlim_t limit = CountOwnThreads() + std::atoi(command.c_str() + 14);
            const rlimit value{limit, limit};
            Say(setrlimit(RLIMIT_NPROC, &value) == 0 ? "limited " + std::to_string(limit)
                                                     : "failed " + std::to_string(errno));
        } else {
            Say("unknown command: " + command);
        }
    }

    // Classifies the lines added since the last scan; checks that the lines
    // seen before are still there.
    void Scan() {
        const int count = Form1->Memo1->Lines->Count;
        if (count < scanned_ ||
            (scanned_ > 0 && Form1->Memo1->Lines->Strings[scanned_ - 1] != lastLine_)) {
            ++shrunk_;
            scanned_ = std::min(scanned_, count);
        }
        for (; scanned_ < count; ++scanned_) {
            const std::string line = Form1->Memo1->Lines->Strings[scanned_];
            if (line == "1" || line == "2") {
                ++turns_;
            } else if (line == "-1") {
                ++minus_;
            } else if (IsSystemText(line)) {
                ++errors_;
            } else {
                ++bad_;
                std::fprintf(stderr, "harness: unexpected log line '%s'\n", line.c_str());
            }
            lastLine_ = line;
        }
    }

    QSocketNotifier input_;
    std::string pending_;
    int scanned_ = 0, turns_ = 0, minus_ = 0, errors_ = 0, bad_ = 0, shrunk_ = 0;
    int paints_ = 0, lampBad_ = 0;
    std::string lastLine_;
};

void StartDriver() {
    new Driver(QCoreApplication::instance());
}

// The driver comes up with the application object, which the program's
// entry makes.
[[maybe_unused]] const bool driverRegistered = [] {
    qAddPreRoutine(StartDriver);
    return true;
}();

}  // namespace
