// The named mutex's hand-off and its uncontended cost, each beside its peer:
// a bare robust process-shared pthread mutex. One measurement a run, so that
// run-benchmarks can take the named mutex and its peer in turn, round after
// round:
//
//   handoff_bench handoff --lock=win32|bare --where=threads|processes
//                 --hold-us=N --turns=N
//       two parties take turns: take the lock, hold it N us, release it and
//       wait again. Each sample is the time from one party's release to the
//       return of the other's wait, for every turn that changed owner. The
//       bare peer is kept in strict alternation: after its release a party
//       waits at the mutex again only once the other has taken it (a shared
//       count of takes it sleeps on), so it never barges back in and every
//       sample is a real hand-off, as the named mutex's are with its queue.
//       The second party is a thread of this process or this program run
//       again (the hidden --second mode).
//   handoff_bench uncontended --lock=win32|bare --pairs=N
//       one wait and one release with nobody else around, in batches.
//
// Each prints "RESULT {json}": p50_us, p99_us and max_us of the hand-offs
// and the longest time from one take to the next (longest_turn_us: a stall
// shows there), or p50_ns and p99_ns per wait + release over the batches
// (uncontended).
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
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win32.h"
#include "win32_layer.h"

extern char** environ;

namespace {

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
    pthread_mutex_t mutex;  // the bare peer's lock
    std::atomic<int> ready;
    std::atomic<int> turns;
    std::atomic<int> changes;
    std::atomic<int> lastOwner;
    std::atomic<int> takes;  // the bare peer's count of takes, slept on
    std::atomic<int> done;
    std::atomic<std::int64_t> releasedAt;
    std::atomic<std::int64_t> lastTakeAt;  // the longest time between two takes shows a stall
    std::atomic<std::int64_t> longestGap;
    std::atomic<int> sampleCount;
    std::int64_t samples[kMaxSamples];
};

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is an int");

long FutexWait(std::atomic<int>* word, int seen) {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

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
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;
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

void InitBareMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (pthread_mutex_init(mutex, &attr) != 0) Die("pthread_mutex_init");
    pthread_mutexattr_destroy(&attr);
}

void TakeBare(pthread_mutex_t* mutex) {
    if (pthread_mutex_lock(mutex) == EOWNERDEAD) pthread_mutex_consistent(mutex);
}

// A take of either lock, noting a hand-off: whether it changed owner and how
// long after the previous release this wait returned. False once the
// parties have taken `total` turns together (the lock is then held).
bool Took(Shared* s, int id, int total, std::int64_t took) {
    if (s->turns.load(std::memory_order_relaxed) >= total) return false;
    const std::int64_t last = s->lastTakeAt.exchange(took);
    if (last != 0) s->longestGap.store(std::max(s->longestGap.load(), took - last));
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
    return true;
}

void AwaitBoth(Shared* s) {
    s->ready++;
    while (s->ready.load() < 2) std::this_thread::yield();
}

// The named mutex as the program's workers use it: release, and at once
// wait again; the mutex itself decides who is next.
void Win32Turns(const std::string& name, Shared* s, int id, int total, long holdUs) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (!mutex) Die("CreateMutexA");
    AwaitBoth(s);
    for (;;) {
        WaitForSingleObject(mutex, INFINITE);
        if (!Took(s, id, total, NowNs())) {
            ReleaseMutex(mutex);
            break;
        }
        SleepUs(holdUs);
        s->releasedAt.store(NowNs(), std::memory_order_relaxed);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

// The bare peer in strict alternation: a party that released sleeps on the
// count of takes until the other has taken the mutex, and only then waits at
// it again. The wake comes after the taker's clock was read, so it is not in
// the hand-off, and by the end of the hold the releaser is asleep at the
// mutex, as a waiter of the named mutex is.
void BareTurns(Shared* s, int id, int total, long holdUs) {
    AwaitBoth(s);
    for (;;) {
        TakeBare(&s->mutex);
        const std::int64_t took = NowNs();
        const int mine = s->takes.fetch_add(1) + 1;
        FutexWakeAll(&s->takes);
        if (!Took(s, id, total, took)) {
            s->done.store(1);
            s->takes.fetch_add(1);
            FutexWakeAll(&s->takes);
            pthread_mutex_unlock(&s->mutex);
            return;
        }
        SleepUs(holdUs);
        s->releasedAt.store(NowNs(), std::memory_order_relaxed);
        pthread_mutex_unlock(&s->mutex);
        while (s->takes.load() == mine && s->done.load() == 0) FutexWait(&s->takes, mine);
        if (s->done.load() != 0) return;
    }
}

void Turns(bool win32, const std::string& name, Shared* s, int id, int total, long holdUs) {
    if (win32) {
        Win32Turns(name, s, id, total, holdUs);
    } else {
        BareTurns(s, id, total, holdUs);
    }
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles PercentilesOf(std::vector<std::int64_t> values) {
    Percentiles p;
    if (values.empty()) return p;
    std::sort(values.begin(), values.end());
    p.p50 = double(values[values.size() / 2]);
    p.p99 = double(values[std::min(values.size() - 1, values.size() * 99 / 100)]);
    return p;
}

std::string Option(int argc, char** argv, const char* name, const char* fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            return argv[i] + prefix.size();
        }
    }
    return fallback;
}

bool IsWin32(const std::string& lock) {
    if (lock == "win32") return true;
    if (lock == "bare") return false;
    std::fprintf(stderr, "handoff_bench: --lock=win32 or --lock=bare, not %s\n", lock.c_str());
    std::exit(2);
}

int Handoff(int argc, char** argv) {
    const bool win32 = IsWin32(Option(argc, argv, "lock", "win32"));
    const bool processes = Option(argc, argv, "where", "threads") == "processes";
    const long holdUs = std::atol(Option(argc, argv, "hold-us", "100").c_str());
    const int total = std::atoi(Option(argc, argv, "turns", "2000").c_str());

    SharedMapping mapping;
    Shared* s = mapping.shared;
    s->lastOwner = -1;
    if (!win32) InitBareMutex(&s->mutex);
    const std::string name = "bench-" + std::to_string(getpid());

    if (processes) {
        std::vector<std::string> args{"/proc/self/exe",      "--second", win32 ? "win32" : "bare",
                                      mapping.path,          name,       std::to_string(total),
                                      std::to_string(holdUs)};
        std::vector<char*> argv2;
        for (auto& a : args) argv2.push_back(a.data());
        argv2.push_back(nullptr);
        pid_t second = -1;
        if (posix_spawn(&second, argv2[0], nullptr, nullptr, argv2.data(), environ) != 0) {
            Die("posix_spawn");
        }
        Turns(win32, name, s, 0, total, holdUs);
        int status = 0;
        waitpid(second, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the second process failed");
    } else {
        std::thread second([&] { Turns(win32, name, s, 1, total, holdUs); });
        Turns(win32, name, s, 0, total, holdUs);
        second.join();
    }

    const int count = s->sampleCount.load();
    const Percentiles p = PercentilesOf({s->samples, s->samples + count});
    std::printf(
        "RESULT {\"p50_us\": %.3f, \"p99_us\": %.3f, \"handoffs\": %d, \"turns\": %d, "
        "\"alternation_pct\": %.2f, \"max_us\": %.1f, \"longest_turn_us\": %.1f}\n",
        p.p50 / 1000.0, p.p99 / 1000.0, count, s->turns.load(),
        100.0 * s->changes.load() / std::max(1, s->turns.load() - 1),
        count > 0 ? double(*std::max_element(s->samples, s->samples + count)) / 1000.0 : 0.0,
        double(s->longestGap.load()) / 1000.0);
    return 0;
}

int Uncontended(int argc, char** argv) {
    const bool win32 = IsWin32(Option(argc, argv, "lock", "win32"));
    const long pairs = std::max(1000L, std::atol(Option(argc, argv, "pairs", "200000").c_str()));
    constexpr long kBatches = 50;
    const long perBatch = pairs / kBatches;

    SharedMapping mapping;
    pthread_mutex_t* bare = &mapping.shared->mutex;
    HANDLE mutex = nullptr;
    if (win32) {
        mutex = CreateMutexA(nullptr, FALSE, ("bench-" + std::to_string(getpid())).c_str());
        if (!mutex) Die("CreateMutexA");
    } else {
        InitBareMutex(bare);
    }
    std::vector<std::int64_t> perPair;  // ns per wait + release, one a batch, in 1/1000 ns
    for (long batch = 0; batch < kBatches; ++batch) {
        const std::int64_t began = NowNs();
        for (long i = 0; i < perBatch; ++i) {
            if (win32) {
                WaitForSingleObject(mutex, INFINITE);
                ReleaseMutex(mutex);
            } else {
                TakeBare(bare);
                pthread_mutex_unlock(bare);
            }
        }
        perPair.push_back((NowNs() - began) * 1000 / perBatch);
    }
    if (mutex) CloseHandle(mutex);
    const Percentiles p = PercentilesOf(perPair);
    std::printf("RESULT {\"p50_ns\": %.2f, \"p99_ns\": %.2f}\n", p.p50 / 1000.0, p.p99 / 1000.0);
    return 0;
}

// The second party of a run across processes.
int Second(char** argv) {
    const bool win32 = IsWin32(argv[2]);
    SharedMapping mapping{std::string(argv[3])};
    Turns(win32, argv[4], mapping.shared, 1, std::atoi(argv[5]), std::atol(argv[6]));
    return 0;
}

// The named mutexes of a run live in a folder of their own, which the second
// process inherits and which goes when the run ends: the layer keeps a
// name's file after its last handle is gone.
class ObjectsFolder {
  public:
    ObjectsFolder() {
        char templ[] = "/tmp/mutexlamp-bench-objects-XXXXXX";
        if (!mkdtemp(templ)) Die("mkdtemp");  // 0700, as the layer requires
        path_ = templ;
        setenv("WIN32_OBJECTS_DIR", path_.c_str(), 1);
    }
    ObjectsFolder(const ObjectsFolder&) = delete;
    ObjectsFolder& operator=(const ObjectsFolder&) = delete;
    ~ObjectsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

  private:
    std::string path_;
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int argc = ProcessArgc();
    char** argv = ProcessArgv();
    if (argc == 7 && std::strcmp(argv[1], "--second") == 0) return Second(argv);
    ObjectsFolder objects;
    if (argc >= 2 && std::strcmp(argv[1], "handoff") == 0) return Handoff(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "uncontended") == 0) return Uncontended(argc, argv);
    std::fprintf(stderr,
                 "usage: handoff_bench handoff --lock=win32|bare --where=threads|processes "
                 "--hold-us=N --turns=N\n"
                 "       handoff_bench uncontended --lock=win32|bare --pairs=N\n");
    return 2;
}
