// How the win32 layer's named mutex behaves under the program's pattern of
// use, next to the plain robust process-shared pthread mutex it is built on
// (which lets a releaser that waits again take it back first) and a robust
// priority-inheriting one (whose kernel hand-off keeps turns):
//
//   handoff/<where>/<lock>  the time from one thread's release to the return
//                           of the wait of the thread that takes it over;
//                           median and 99th percentile, with the other party
//                           in the same process or in a second process (this
//                           program run again with "--peer").
//   alternation/<lock>      two threads that hold 1 ms, release and at once
//                           wait again: the share of turns that change owner.
//   uncontended/<lock>      one wait and one release with nobody else around.
//   wake/futex              the machine's own cost of waking a thread asleep
//                           in a futex wait on shared memory, after the same
//                           hold: how long the sleeper takes to return, and
//                           how long the waking call keeps the waker. A
//                           hand-off of the named mutex wakes twice in a row:
//                           the release wakes the waiter, which wakes the
//                           releaser that yields to it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32.h"
#include "win32_layer.h"

extern char** environ;

namespace {

enum class Kind { Win32, Robust, RobustPi };

const char* LabelOf(Kind kind) {
    switch (kind) {
        case Kind::Win32:
            return "win32";
        case Kind::Robust:
            return "pthread-robust";
        case Kind::RobustPi:
            return "pthread-robust-pi";
    }
    return "?";
}

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // one clock for every process
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void SleepUs(long us) {
    timespec t{us / 1'000'000, (us % 1'000'000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "handoff_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// What the two parties of a run share, in memory mapped by both. Fields
// other than the atomics are touched only by the holder of the lock.
constexpr int kMaxSamples = 16384;

struct Shared {
    pthread_mutex_t mutex;  // the lock of the pthread kinds
    std::atomic<int> ready;
    std::atomic<int> turns;
    std::atomic<int> changes;
    std::atomic<int> lastOwner;
    std::atomic<std::int64_t> releasedAt;
    std::atomic<int> sampleCount;
    std::int64_t samples[kMaxSamples];
};

struct SharedMapping {
    std::string path;
    Shared* shared = nullptr;

    SharedMapping() {
        char templ[] = "/tmp/mutexlamp-bench-XXXXXX";
        const int fd = mkstemp(templ);
        if (fd < 0) Die("mkstemp");
        path = templ;
        if (ftruncate(fd, sizeof(Shared)) != 0) Die("ftruncate");
        shared = Map(fd);
        close(fd);
    }
    explicit SharedMapping(const std::string& existing) {
        const int fd = open(existing.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) Die("open");
        shared = Map(fd);
        close(fd);
    }
    ~SharedMapping() {
        munmap(shared, sizeof(Shared));
        if (!path.empty()) unlink(path.c_str());
    }
    static Shared* Map(int fd) {
        void* at = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) Die("mmap");
        return static_cast<Shared*>(at);
    }
};

void InitPthreadMutex(pthread_mutex_t* mutex, bool inherit) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (inherit) pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(mutex, &attr) != 0) Die("pthread_mutex_init");
    pthread_mutexattr_destroy(&attr);
}

class Lock {
  public:
    virtual ~Lock() = default;
    virtual void Take() = 0;
    virtual void Give() = 0;
};

class Win32Lock final : public Lock {
  public:
    explicit Win32Lock(const std::string& name)
        : handle_(CreateMutexA(nullptr, FALSE, name.c_str())) {
        if (!handle_) Die("CreateMutexA");
    }
    ~Win32Lock() override { CloseHandle(handle_); }
    void Take() override { WaitForSingleObject(handle_, INFINITE); }
    void Give() override { ReleaseMutex(handle_); }

  private:
    HANDLE handle_;
};

class PthreadLock final : public Lock {
  public:
    explicit PthreadLock(pthread_mutex_t* mutex) : mutex_(mutex) {}
    void Take() override {
        if (pthread_mutex_lock(mutex_) == EOWNERDEAD) pthread_mutex_consistent(mutex_);
    }
    void Give() override { pthread_mutex_unlock(mutex_); }

  private:
    pthread_mutex_t* mutex_;
};

std::unique_ptr<Lock> MakeLock(Kind kind, Shared* shared, const std::string& name) {
    if (kind == Kind::Win32) return std::make_unique<Win32Lock>(name);
    return std::make_unique<PthreadLock>(&shared->mutex);
}

// One party of a run: take the lock, note whether it changed owner and how
// long after the previous release this wait returned, hold, release, and at
// once wait again, until the parties have taken `total` turns together.
void TakeTurns(Lock& lock, Shared* s, int id, int total, long holdUs) {
    s->ready++;
    while (s->ready.load() < 2) std::this_thread::yield();
    for (;;) {
        lock.Take();
        const std::int64_t took = NowNs();
        if (s->turns.load(std::memory_order_relaxed) >= total) {
            lock.Give();
            return;
        }
        const int previous = s->lastOwner.exchange(id);
        if (previous >= 0 && previous != id) {
            s->changes++;
            const int n = s->sampleCount.load(std::memory_order_relaxed);
            if (n < kMaxSamples) {
                s->samples[n] = took - s->releasedAt.load(std::memory_order_relaxed);
                s->sampleCount.store(n + 1, std::memory_order_relaxed);
            }
        }
        s->turns++;
        SleepUs(holdUs);
        s->releasedAt.store(NowNs(), std::memory_order_relaxed);
        lock.Give();
    }
}

std::string UniqueName() {
    static int counter = 0;
    return "bench-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

struct Outcome {
    double medianUs = 0, p99Us = 0, alternationPct = 0;
    int handoffs = 0;
};

struct Percentiles {
    double medianUs = 0, p99Us = 0;
};

Percentiles PercentilesOf(std::vector<std::int64_t> ns) {
    Percentiles p;
    if (ns.empty()) return p;
    std::sort(ns.begin(), ns.end());
    p.medianUs = ns[ns.size() / 2] / 1000.0;
    p.p99Us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
    return p;
}

// One run of two parties, the second a thread of this process or a copy of
// this program.
Outcome TwoParties(Kind kind, bool acrossProcesses, int total, long holdUs) {
    SharedMapping mapping;
    Shared* s = mapping.shared;
    s->lastOwner = -1;
    if (kind != Kind::Win32) InitPthreadMutex(&s->mutex, kind == Kind::RobustPi);
    const std::string name = UniqueName();
    auto lock = MakeLock(kind, s, name);

    if (acrossProcesses) {
        std::vector<std::string> args{"/proc/self/exe",      "--peer", std::to_string(int(kind)),
                                      mapping.path,          name,     std::to_string(total),
                                      std::to_string(holdUs)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t peer = -1;
        if (posix_spawn(&peer, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            Die("posix_spawn");
        }
        TakeTurns(*lock, s, 0, total, holdUs);
        int status = 0;
        waitpid(peer, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("peer process failed");
    } else {
        std::thread peer([&] {
            auto own = MakeLock(kind, s, name);  // a handle of its own, as a second worker
            TakeTurns(*own, s, 1, total, holdUs);
        });
        TakeTurns(*lock, s, 0, total, holdUs);
        peer.join();
    }

    Outcome run;
    const Percentiles handoffs = PercentilesOf({s->samples, s->samples + s->sampleCount.load()});
    run.handoffs = s->sampleCount.load();
    run.medianUs = handoffs.medianUs;
    run.p99Us = handoffs.p99Us;
    run.alternationPct = 100.0 * s->changes.load() / std::max(1, s->turns.load() - 1);
    return run;
}

// A hold long enough for the waiter to be asleep in the kernel when the
// release comes, as a worker's is; enough turns for a stable 99th percentile.
constexpr int kHandoffTurns = 5000;
constexpr long kHandoffHoldUs = 100;
constexpr int kAlternationTurns = 300;
constexpr long kAlternationHoldUs = 1000;

void Handoff(benchmark::State& state, Kind kind, bool acrossProcesses) {
    Outcome run;
    for (auto _ : state) run = TwoParties(kind, acrossProcesses, kHandoffTurns, kHandoffHoldUs);
    state.counters["median_us"] = run.medianUs;
    state.counters["p99_us"] = run.p99Us;
    state.counters["handoffs"] = run.handoffs;
}

void Alternation(benchmark::State& state, Kind kind) {
    Outcome run;
    for (auto _ : state) run = TwoParties(kind, false, kAlternationTurns, kAlternationHoldUs);
    state.counters["alternation_pct"] = run.alternationPct;
}

void Uncontended(benchmark::State& state, Kind kind) {
    SharedMapping mapping;
    if (kind != Kind::Win32) InitPthreadMutex(&mapping.shared->mutex, kind == Kind::RobustPi);
    auto lock = MakeLock(kind, mapping.shared, UniqueName());
    for (auto _ : state) {
        lock->Take();
        lock->Give();
    }
}

void FutexWake(benchmark::State& state) {
    SharedMapping mapping;
    std::atomic<int>* word = &mapping.shared->turns;  // a word in shared memory, as a mutex's
    std::atomic<int> asleep{0}, woken{0};
    std::atomic<std::int64_t> wokenAt{0};
    std::vector<std::int64_t> latency, wakeCall;
    for (auto _ : state) {
        std::thread sleeper([&] {
            for (int i = 0; i < kHandoffTurns; ++i) {
                const int seen = word->load();
                asleep.store(i + 1);
                while (word->load() == seen) {
                    syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
                }
                wokenAt.store(NowNs());
                woken.store(i + 1);
            }
        });
        for (int i = 0; i < kHandoffTurns; ++i) {
            while (asleep.load() <= i) std::this_thread::yield();
            SleepUs(kHandoffHoldUs);  // the sleeper is in the kernel by now
            const std::int64_t before = NowNs();
            word->fetch_add(1);
            syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
            const std::int64_t after = NowNs();
            while (woken.load() <= i) std::this_thread::yield();
            latency.push_back(wokenAt.load() - before);
            wakeCall.push_back(after - before);
        }
        sleeper.join();
    }
    const Percentiles back = PercentilesOf(latency), call = PercentilesOf(wakeCall);
    state.counters["median_us"] = back.medianUs;
    state.counters["p99_us"] = back.p99Us;
    state.counters["wake_call_median_us"] = call.medianUs;
}

const Kind kKinds[] = {Kind::Win32, Kind::Robust, Kind::RobustPi};

void Register() {
    for (bool across : {false, true}) {
        for (Kind kind : kKinds) {
            benchmark::RegisterBenchmark(
                (std::string("handoff/") + (across ? "two-processes/" : "one-process/") +
                 LabelOf(kind))
                    .c_str(),
                Handoff, kind, across)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (Kind kind : kKinds) {
        benchmark::RegisterBenchmark((std::string("alternation/") + LabelOf(kind)).c_str(),
                                     Alternation, kind)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("wake/futex", FutexWake)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (Kind kind : kKinds) {
        benchmark::RegisterBenchmark((std::string("uncontended/") + LabelOf(kind)).c_str(),
                                     Uncontended, kind)
            ->Unit(benchmark::kNanosecond);
    }
}

// The console table, then the figures once more, one line per lock, side by
// side.
class SummaryReporter final : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            const auto slash = name.rfind('/');
            Figures& f = figures_[name.substr(slash + 1)];
            auto counter = [&](const char* key) {
                const auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : double(it->second);
            };
            if (name.rfind("handoff/one-process/", 0) == 0) {
                f.oneMedian = counter("median_us"), f.oneP99 = counter("p99_us");
            } else if (name.rfind("handoff/two-processes/", 0) == 0) {
                f.twoMedian = counter("median_us"), f.twoP99 = counter("p99_us");
            } else if (name.rfind("alternation/", 0) == 0) {
                f.alternation = counter("alternation_pct");
            } else if (name.rfind("uncontended/", 0) == 0) {
                f.uncontendedNs = run.GetAdjustedRealTime();
            }
        }
    }

    void PrintSummary() const {
        std::printf(
            "\nSummary: hand-off = release to the waiter's return (%ld us holds, median / p99 in "
            "us);\n"
            "alternation = turns that change owner (%ld us holds); uncontended = wait + release.\n",
            kHandoffHoldUs, kAlternationHoldUs);
        std::printf("%-20s %22s %22s %14s %16s\n", "lock", "hand-off one process",
                    "hand-off two procs", "alternation %", "uncontended ns");
        for (Kind kind : kKinds) {
            const auto it = figures_.find(LabelOf(kind));
            if (it == figures_.end()) continue;
            const Figures& f = it->second;
            std::printf("%-20s %22s %22s %14s %16s\n", LabelOf(kind),
                        Pair(f.oneMedian, f.oneP99).c_str(), Pair(f.twoMedian, f.twoP99).c_str(),
                        Cell(f.alternation).c_str(), Cell(f.uncontendedNs).c_str());
        }
    }

  private:
    // A figure that was not measured in this run (see --benchmark_filter) is NaN.
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    struct Figures {
        double oneMedian = kNone, oneP99 = kNone, twoMedian = kNone, twoP99 = kNone,
               alternation = kNone, uncontendedNs = kNone;
    };
    static std::string Cell(double v) {
        if (std::isnan(v)) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", v);
        return text;
    }
    static std::string Pair(double median, double p99) {
        return std::isnan(median) ? "-" : Cell(median) + " / " + Cell(p99);
    }
    std::map<std::string, Figures> figures_;
};

// The second party of a run across processes.
int Peer(char** argv) {
    const Kind kind = static_cast<Kind>(std::atoi(argv[2]));
    SharedMapping mapping{std::string(argv[3])};
    auto lock = MakeLock(kind, mapping.shared, argv[4]);
    TakeTurns(*lock, mapping.shared, 1, std::atoi(argv[5]), std::atol(argv[6]));
    return 0;
}

}  // namespace

// The named mutexes of a run live in a folder of their own, which the peer
// processes inherit and which goes when the run ends: the layer keeps a
// name's file after its last handle is gone.
class ObjectsFolder {
  public:
    ObjectsFolder() {
        char templ[] = "/tmp/mutexlamp-bench-objects-XXXXXX";
        if (!mkdtemp(templ)) Die("mkdtemp");  // 0700, as the layer requires
        path_ = templ;
        setenv("WIN32_OBJECTS_DIR", path_.c_str(), 1);
    }
    ~ObjectsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

  private:
    std::string path_;
};

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char** argv = ProcessArgv();
    if (ProcessArgc() == 7 && std::strcmp(argv[1], "--peer") == 0) return Peer(argv);
    ObjectsFolder objects;
    Register();
    benchmark::Initialize(&ProcessArgc(), argv);
    if (benchmark::ReportUnrecognizedArguments(ProcessArgc(), argv)) return 1;
    // Colour only on a terminal; counters always in columns.
    SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
