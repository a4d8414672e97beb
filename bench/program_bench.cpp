// The whole program, measured: the real TForm1 with its real workers, driven
// the way a person drives it (start, stop), with the program's own code
// untouched. Three modes:
//
//   program_bench run [RUNS [SECONDS]]
//                             in this process, with the window on the screen
//                             the toolkit is given (offscreen in `make bench`):
//                             - the sleep probe: how late a 55 ms sleep wakes
//                               with the kernel's default timer slack (50 us)
//                               and with a 1 us slack, for comparison;
//                             - idle: CPU used over 10 s with no worker;
//                             - RUNS times (3) "start", SECONDS (20) of
//                               turns, "stop": the process's CPU time over
//                               each run (the median is the figure: one run
//                               can meet a busy moment of the machine), turn
//                               pace, turn-taking, and what a turn costs
//                               beyond its 55 ms hold;
//                             - "start" twice: each of the four workers'
//                               share of 12 s of turns.
//   program_bench startups N  N fresh processes of `startup`: the time from
//                             spawning the process to its window's first
//                             paint, and its resident memory then.
//   program_bench startup     one start of the program up to its first paint.
//
// Each mode prints one line "RESULT {json}" with its figures.
//
// A worker's turn is observed through the win32 layer's call watch
// (win32_layer.h): WaitForSingleObject returning starts a turn, Sleep is its
// hold, ReleaseMutex ends it. The watch times the calls and counts each
// thread's turns.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Unit1.h"
#include "win32_layer.h"

extern char** environ;

namespace {

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t CpuNs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

long ResidentKb() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Stats {
    double mean = 0, p50 = 0, p99 = 0;
    std::size_t count = 0;
};

Stats Summarise(std::vector<double> values) {
    Stats s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / double(values.size());
    s.p50 = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    return s;
}

// ---- What the workers' turns look like ----------------------------------------

constexpr int kMaxThreads = 64;

struct Turns {
    std::mutex lock;  // the samples; the turns themselves are serialised by the mutex
    bool recording = false;
    std::vector<double> turnStartsNs;  // when each turn's wait returned
    std::vector<double> sleepLateUs;   // how late each 55 ms sleep woke
    std::vector<double> afterSleepUs;  // sleep's end to the release: paint request + append
    std::vector<double> handOffUs;     // one worker's release to the next one's wait returning
    std::array<long, kMaxThreads> perThread{};
    std::int64_t lastReleaseNs = 0;
    int lastReleaser = -1;
};

Turns& TheTurns() {
    static Turns* turns = new Turns;  // workers may outlive everything else
    return *turns;
}

std::atomic<int> nextSlot{0};
thread_local int slot = -1;
thread_local std::int64_t sleepStartNs = 0;
thread_local std::int64_t sleepEndNs = 0;

int Slot() {
    if (slot < 0) slot = nextSlot.fetch_add(1) % kMaxThreads;
    return slot;
}

// What the workers' calls tell the layer's call watch (win32_layer.h).
void WatchTurns(WatchedCall call, WatchedMoment moment, HANDLE, DWORD milliseconds) noexcept {
    if (call == WatchedCall::ReleaseMutex) {
        // A turn ends: the time from the end of its hold to here is its
        // paint request and its line.
        const std::int64_t now = NowNs();
        Turns& turns = TheTurns();
        std::lock_guard guard(turns.lock);
        if (turns.recording && sleepEndNs != 0) {
            turns.afterSleepUs.push_back(double(now - sleepEndNs) / 1000.0);
        }
        turns.lastReleaseNs = now;
        turns.lastReleaser = Slot();
        return;
    }
    if (call == WatchedCall::WaitForSingleObject) {
        if (moment != WatchedMoment::After) return;
        // The wait returned: a turn starts.
        const std::int64_t now = NowNs();
        Turns& turns = TheTurns();
        std::lock_guard guard(turns.lock);
        if (turns.recording) {
            turns.turnStartsNs.push_back(double(now));
            if (turns.lastReleaser >= 0 && turns.lastReleaser != Slot()) {
                turns.handOffUs.push_back(double(now - turns.lastReleaseNs) / 1000.0);
            }
        }
        return;
    }
    if (moment == WatchedMoment::Before) {
        sleepStartNs = NowNs();
        return;
    }
    sleepEndNs = NowNs();
    Turns& turns = TheTurns();
    std::lock_guard guard(turns.lock);
    if (!turns.recording) return;
    turns.sleepLateUs.push_back(
        double(sleepEndNs - sleepStartNs - std::int64_t{milliseconds} * 1'000'000) / 1000.0);
    ++turns.perThread[static_cast<std::size_t>(Slot())];
}

void Record(bool on) {
    Turns& turns = TheTurns();
    std::lock_guard guard(turns.lock);
    if (on) {
        turns.turnStartsNs.clear();
        turns.sleepLateUs.clear();
        turns.afterSleepUs.clear();
        turns.handOffUs.clear();
        turns.perThread.fill(0);
        turns.lastReleaser = -1;
    }
    turns.recording = on;
}

// Runs the message loop for `ms` milliseconds, or until `done` holds.
void Pump(int ms, const std::function<bool()>& done = {}) {
    const std::int64_t until = NowNs() + std::int64_t{ms} * 1'000'000;
    while (NowNs() < until && !(done && done())) {
        QEventLoop loop;
        QTimer::singleShot(done ? 10 : int((until - NowNs()) / 1'000'000) + 1, &loop,
                           &QEventLoop::quit);
        loop.exec();
    }
}

// How late 55 ms sleeps wake, in us, with the thread's timer slack set so.
Stats SleepLateness(unsigned long slackNs, int sleeps) {
    std::vector<double> late;
    std::thread probe([&] {
        prctl(PR_SET_TIMERSLACK, slackNs, 0UL, 0UL, 0UL);
        for (int i = 0; i < sleeps; ++i) {
            const std::int64_t start = NowNs();
            timespec at{};
            clock_gettime(CLOCK_MONOTONIC, &at);
            at.tv_nsec += 55'000'000;
            if (at.tv_nsec >= 1'000'000'000) {
                at.tv_nsec -= 1'000'000'000;
                ++at.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            late.push_back(double(NowNs() - start - 55'000'000) / 1000.0);
        }
    });
    std::atomic<bool> finished{false};
    std::thread joiner([&] {
        probe.join();
        finished = true;
    });
    Pump(60'000, [&] { return finished.load(); });
    joiner.join();
    return Summarise(late);
}

std::string Json(const char* name, double value, bool last = false) {
    char text[128];
    std::snprintf(text, sizeof text, "\"%s\": %.6g%s", name, value, last ? "" : ", ");
    return text;
}

std::string JsonList(const char* name, const std::vector<double>& values) {
    std::string text = std::string("\"") + name + "\": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        char value[32];
        std::snprintf(value, sizeof value, "%s%.6g", i > 0 ? ", " : "", values[i]);
        text += value;
    }
    return text + "], ";
}

std::string JsonStats(const char* name, const Stats& s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"%s\": {\"mean\": %.6g, \"p50\": %.6g, \"p99\": %.6g, \"count\": %zu}, ", name,
                  s.mean, s.p50, s.p99, s.count);
    return text;
}

// ---- The modes ----------------------------------------------------------------

// How many runs of two workers, and how long each.
int gRuns = 3;
int gRunSeconds = 20;

// The window has been painted (the script waits for its first paint).
std::atomic<bool> gPainted{false};

void RunScript() {
    std::string json = "{";
    Pump(10'000, [] { return gPainted.load(); });
    Pump(1000);

    json += JsonStats("sleep_late_default_slack_us", SleepLateness(50'000, 20));
    json += JsonStats("sleep_late_tight_slack_us", SleepLateness(1'000, 20));

    // Idle: the window up, no worker.
    const std::int64_t wall = NowNs(), cpu = CpuNs();
    Pump(10'000);
    json += Json("idle_cpu_pct", 100.0 * double(CpuNs() - cpu) / double(NowNs() - wall));

    // Two workers, in runs of their own: "start", the turns, "stop".
    std::vector<double> cpuPct, paces, lateUs, afterUs, handOffUs;
    int pairs = 0, changes = 0;
    double seconds = 0;
    for (int run = 0; run < gRuns; ++run) {
        Form1->Button1->Click();
        Pump(1500);
        const int firstLine = Form1->Memo1->Lines->Count;
        Record(true);
        const std::int64_t runWall = NowNs(), runCpu = CpuNs();
        Pump(gRunSeconds * 1000);
        const double runSeconds = double(NowNs() - runWall) / 1e9;
        cpuPct.push_back(100.0 * double(CpuNs() - runCpu) / 1e9 / runSeconds);
        seconds += runSeconds;
        Record(false);
        const int lastLine = Form1->Memo1->Lines->Count;
        {
            Turns& turns = TheTurns();
            std::lock_guard guard(turns.lock);
            const std::size_t n = turns.turnStartsNs.size();
            paces.push_back(n > 1 ? double(n - 1) * 1e9 /
                                        (turns.turnStartsNs.back() - turns.turnStartsNs.front())
                                  : 0.0);
            lateUs.insert(lateUs.end(), turns.sleepLateUs.begin(), turns.sleepLateUs.end());
            afterUs.insert(afterUs.end(), turns.afterSleepUs.begin(), turns.afterSleepUs.end());
            handOffUs.insert(handOffUs.end(), turns.handOffUs.begin(), turns.handOffUs.end());
        }
        for (int i = firstLine + 1; i < lastLine; ++i) {
            ++pairs;
            if (Form1->Memo1->Lines->Strings[i] != Form1->Memo1->Lines->Strings[i - 1]) ++changes;
        }
        Form1->Button2->Click();
        Pump(5000, [] { return GetRunningThreadCount() == 0; });
    }
    json += Json("two_workers_runs", double(gRuns));
    json += Json("two_workers_cpu_pct", Summarise(cpuPct).p50);
    json += JsonList("two_workers_cpu_pct_each", cpuPct);
    json += Json("turn_pace_per_s", Summarise(paces).p50);
    json += JsonList("turn_pace_per_s_each", paces);
    json += Json("turn_pace_seconds", seconds / gRuns);
    json += JsonStats("sleep_late_us", Summarise(lateUs));
    json += JsonStats("after_sleep_us", Summarise(afterUs));
    json += JsonStats("hand_off_us", Summarise(handOffUs));
    json += Json("alternation_pct", pairs > 0 ? 100.0 * changes / pairs : 0.0);
    json += Json("alternation_pairs", pairs);

    // Four workers: start pressed twice.
    Form1->Button1->Click();
    Form1->Button1->Click();
    Pump(1500);
    Record(true);
    Pump(12'000);
    Record(false);
    {
        Turns& turns = TheTurns();
        std::lock_guard guard(turns.lock);
        std::vector<long> counts;
        for (long c : turns.perThread) {
            if (c > 0) counts.push_back(c);
        }
        double total = 0;
        for (long c : counts) total += double(c);
        double worst = 0;
        std::string shares = "[";
        for (long c : counts) {
            const double share = double(c) / total;
            worst = std::max(worst, std::fabs(share * double(counts.size()) - 1.0));
            shares += (shares.size() > 1 ? ", " : "") + std::to_string(c);
        }
        json += "\"four_workers_turns\": " + shares + "], ";
        json += Json("four_workers_threads", double(counts.size()));
        json += Json("four_workers_worst_share_dev_pct", 100.0 * worst);
    }
    Form1->Button2->Click();
    Pump(5000, [] { return GetRunningThreadCount() == 0; });
    json += Json("resident_kb_end", double(ResidentKb()), true);
    json += "}";
    std::printf("RESULT %s\n", json.c_str());
    std::fflush(stdout);
    Form1->Close();
}

int Run() {
    Application->Initialize();
    Application->CreateForm<TForm1>(&Form1);
    const TNotifyEvent paint = Form1->OnPaint;
    Form1->OnPaint = [paint](TObject* sender) {
        paint(sender);
        gPainted = true;
    };
    QTimer::singleShot(0, RunScript);
    Application->Run();
    return 0;
}

// As the program's entry, up to the first paint of its window.
int Startup() {
    static long long entered = 0, initialized = 0, created = 0;
    entered = NowNs();
    Application->Initialize();
    initialized = NowNs();
    Application->CreateForm<TForm1>(&Form1);
    created = NowNs();
    const TNotifyEvent paint = Form1->OnPaint;
    Form1->OnPaint = [paint](TObject* sender) {
        paint(sender);
        static bool first = true;
        if (!first) return;
        first = false;
        // After this paint has finished and gone to the screen.
        QTimer::singleShot(0, [] {
            std::printf(
                "RESULT {\"first_paint_ns\": %lld, \"resident_kb\": %ld, "
                "\"entered_ns\": %lld, \"initialized_ns\": %lld, \"created_ns\": %lld}\n",
                static_cast<long long>(NowNs()), ResidentKb(), entered, initialized, created);
            std::fflush(stdout);
            Form1->Close();
        });
    };
    Application->Run();
    return 0;
}

// Starts `startup` in fresh processes, one after the other.
int Startups(int runs) {
    std::vector<double> ms, kb, entered, initialized, created;
    for (int i = 0; i < runs; ++i) {
        int out[2];
        if (pipe(out) != 0) return 2;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char self[] = "/proc/self/exe";
        char mode[] = "startup";
        char* argv[] = {self, mode, nullptr};
        pid_t child = -1;
        const std::int64_t spawned = NowNs();
        const int error = posix_spawn(&child, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (error != 0) {
            close(out[0]);
            return 2;
        }
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, std::size_t(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        long long paintedNs = 0, enteredNs = 0, initializedNs = 0, createdNs = 0;
        long residentKb = 0;
        const auto at = text.find("RESULT ");
        if (at == std::string::npos ||
            std::sscanf(text.c_str() + at,
                        "RESULT {\"first_paint_ns\": %lld, \"resident_kb\": %ld, \"entered_ns\": "
                        "%lld, \"initialized_ns\": %lld, \"created_ns\": %lld}",
                        &paintedNs, &residentKb, &enteredNs, &initializedNs, &createdNs) != 5) {
            std::fprintf(stderr, "program_bench: a start-up run printed no result\n");
            return 1;
        }
        ms.push_back(double(paintedNs - spawned) / 1e6);
        kb.push_back(double(residentKb));
        entered.push_back(double(enteredNs - spawned) / 1e6);
        initialized.push_back(double(initializedNs - spawned) / 1e6);
        created.push_back(double(createdNs - spawned) / 1e6);
    }
    std::string json = "{";
    json += JsonStats("startup_ms", Summarise(ms));
    json += JsonStats("startup_resident_kb", Summarise(kb));
    // Where the time goes: the program's entry reached (loading and linking
    // done), the toolkit up, the window built; the rest is showing and the
    // first paint.
    json += JsonStats("startup_entered_ms", Summarise(entered));
    json += JsonStats("startup_initialized_ms", Summarise(initialized));
    json += JsonStats("startup_created_ms", Summarise(created));
    json += Json("runs", runs, true);
    json += "}";
    std::printf("RESULT %s\n", json.c_str());
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int argc = ProcessArgc();
    char** argv = ProcessArgv();
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
        if (argc >= 3) gRuns = std::max(1, std::atoi(argv[2]));
        if (argc >= 4) gRunSeconds = std::max(1, std::atoi(argv[3]));
        SetCallWatch(WatchTurns);
        return Run();
    }
    if (argc >= 2 && std::strcmp(argv[1], "startup") == 0) return Startup();
    if (argc >= 3 && std::strcmp(argv[1], "startups") == 0) return Startups(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: program_bench run [RUNS [SECONDS]] | startups N | startup\n");
    return 2;
}
