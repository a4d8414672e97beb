// The whole program, measured: the real TForm1 with its real workers, driven
// the way a person drives it (start, stop), with the program's own code
// untouched, on the screen the toolkit is given (offscreen in `make bench`).
// Two modes:
//
//   program_bench turns SECONDS
//       "start", a second and a half of turns, SECONDS of turns measured,
//       "stop": the process's CPU time per turn, the turn pace, turn-taking
//       (consecutive lines that differ), and what a turn costs beyond its
//       55 ms hold. run-benchmarks runs it in turn with peer_window's turns.
//   program_bench behaviour
//       how late a 55 ms sleep wakes (default and 1 us timer slack), the CPU
//       used over 10 s with no worker, and each of four workers' share of
//       12 s of turns ("start" twice).
//
// Each mode prints one line "RESULT {json}" with its figures.
//
// A worker's turn is observed through the win32 layer's call watch
// (win32_layer.h): WaitForSingleObject returning starts a turn, Sleep is its
// hold, ReleaseMutex ends it. The watch times the calls and counts each
// thread's turns.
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

std::string JsonStats(const char* name, const Stats& s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"%s\": {\"mean\": %.6g, \"p50\": %.6g, \"p99\": %.6g, \"count\": %zu}, ", name,
                  s.mean, s.p50, s.p99, s.count);
    return text;
}

// ---- The modes ----------------------------------------------------------------

enum class Mode { Turns, Behaviour };
Mode gMode = Mode::Turns;
int gSeconds = 10;  // of measured turns

// The window has been painted (the script waits for its first paint).
std::atomic<bool> gPainted{false};

void StopWorkers() {
    Form1->Button2->Click();
    Pump(5000, [] { return GetRunningThreadCount() == 0; });
}

// "start", a second and a half for the turns to settle, gSeconds of turns
// measured, "stop": the process's CPU time per turn, the pace, turn-taking,
// and what a turn costs beyond its hold.
std::string TwoWorkers() {
    Form1->Button1->Click();
    Pump(1500);
    const int firstLine = Form1->Memo1->Lines->Count;
    Record(true);
    const std::int64_t wall = NowNs(), cpu = CpuNs();
    Pump(gSeconds * 1000);
    const double cpuMs = double(CpuNs() - cpu) / 1e6;
    const double wallS = double(NowNs() - wall) / 1e9;
    Record(false);
    const int lastLine = Form1->Memo1->Lines->Count;
    std::string json;
    {
        Turns& turns = TheTurns();
        std::lock_guard guard(turns.lock);
        const std::size_t n = turns.turnStartsNs.size();
        json += Json("turns", double(n));
        json +=
            Json("pace_per_s", n > 1 ? double(n - 1) * 1e9 /
                                           (turns.turnStartsNs.back() - turns.turnStartsNs.front())
                                     : 0.0);
        json += Json("cpu_ms", cpuMs);
        json += Json("wall_s", wallS);
        json += Json("cpu_ms_per_turn", n > 0 ? cpuMs / double(n) : 0.0);
        json += JsonStats("sleep_late_us", Summarise(turns.sleepLateUs));
        json += JsonStats("after_sleep_us", Summarise(turns.afterSleepUs));
        json += JsonStats("hand_off_us", Summarise(turns.handOffUs));
    }
    int pairs = 0, changes = 0;
    for (int i = firstLine + 1; i < lastLine; ++i) {
        ++pairs;
        if (Form1->Memo1->Lines->Strings[i] != Form1->Memo1->Lines->Strings[i - 1]) ++changes;
    }
    json += Json("alternation_pairs", pairs);
    json += Json("alternation_changes", changes);
    StopWorkers();
    return json;
}

// The idle cost, four workers' shares of their turns, and how late a 55 ms
// sleep wakes on this machine.
std::string Behaviour() {
    std::string json;
    json += JsonStats("sleep_late_default_slack_us", SleepLateness(50'000, 20));
    json += JsonStats("sleep_late_tight_slack_us", SleepLateness(1'000, 20));

    // Idle: the window up, no worker.
    const std::int64_t wall = NowNs(), cpu = CpuNs();
    Pump(10'000);
    json += Json("idle_cpu_pct", 100.0 * double(CpuNs() - cpu) / double(NowNs() - wall));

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
    StopWorkers();
    return json;
}

void RunScript() {
    Pump(10'000, [] { return gPainted.load(); });
    Pump(1000);
    std::string json = "{" + (gMode == Mode::Turns ? TwoWorkers() : Behaviour());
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

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int argc = ProcessArgc();
    char** argv = ProcessArgv();
    if (argc >= 3 && std::strcmp(argv[1], "turns") == 0) {
        gMode = Mode::Turns;
        gSeconds = std::max(1, std::atoi(argv[2]));
    } else if (argc >= 2 && std::strcmp(argv[1], "behaviour") == 0) {
        gMode = Mode::Behaviour;
    } else {
        std::fprintf(stderr, "usage: program_bench turns SECONDS | behaviour\n");
        return 2;
    }
    SetCallWatch(WatchTurns);
    return Run();
}
