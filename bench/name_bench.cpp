// name_bench — what a first CreateMutexA of a name costs the thread that
// calls it (the start button's handler calls it on the UI thread), with no
// descriptor open in the user's other processes and with many open: a fresh
// name, and a name whose file was removed while a crowded process holds it;
// and a fresh name while another user (nobody, where the bench runs as root;
// else another process) holds many file locks of its own.
//
// Then the crowds that drive what a search through the user's processes
// costs, each beside the floor, shm_open + mmap of a new name, measured
// alternately with it in the same run: nothing more; 300 and 1,000 idle
// processes of the user; one process of 60,000 mappings; a busy desktop
// (150 processes of 2,000 mappings); four flooding neighbours (65,000
// mappings each shaped like a removed mutex file's, 19,000 descriptors).
// Each sample is a fresh name.
//
//   name_bench [--fds=24000] [--processes=3] [--rounds=5] [--names=10]
//              [--locks=100000] [--crowd-samples=200] [--crowds=0|1]
//
// Each round measures the first cases in turn, the crowd started afresh for
// it, so that the machine's noise falls on all of them alike. It prints the
// samples' median and p99 per case, a line per crowd ("crowd <key>: open
// p50 / p99, floor p50 / p99, ratio p50 / p99"), the growth per idle
// process, and a last line "RESULT {json}"; the crowds' figures are under
// its "crowds" key.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "win32.h"

namespace {

double NowMs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long Option(int argc, char** argv, const char* name, long fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            return std::strtol(argv[i] + prefix.size(), nullptr, 10);
        }
    }
    return fallback;
}

// A process of the crowd: opens `fds` descriptors (and, with a name, holds
// that mutex), says "ready" on stdout and waits to be killed.
int Crowd(long fds, const char* name) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const auto wanted = static_cast<rlim_t>(fds + 64);
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // as root; else the hard limit refuses
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("name_bench: raising the descriptor limit");
        return 2;
    }
    for (long i = 0; i < fds; ++i) {
        if (std::fopen("/dev/null", "r") == nullptr) {
            std::perror("name_bench: opening descriptors");
            return 2;
        }
    }
    if (name != nullptr && CreateMutexA(nullptr, FALSE, name) == nullptr) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
}

// Another user's process (as nobody when started as root): holds `locks`
// open-file-description locks on a file of its own, says "ready" on stdout
// and waits to be killed.
int Locker(long locks) {
    if (geteuid() == 0) {
        if (const passwd* nobody = getpwnam("nobody"); nobody != nullptr) {
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
                std::perror("name_bench: becoming nobody");
                return 2;
            }
        }
    }
    // A thousand to a file: the kernel looks through a file's locks to add
    // one, so one file of them all would take minutes to make.
    constexpr long kPerFile = 1000;
    int fd = -1;
    for (long i = 0; i < locks; ++i) {
        if (i % kPerFile == 0) {
            char path[] = "/tmp/mutexlamp-name-bench-locks-XXXXXX";
            fd = mkstemp(path);
            if (fd < 0) {
                std::perror("name_bench: a file for the locks");
                return 2;
            }
            unlink(path);
        }
        struct flock range {};
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 2 * (i % kPerFile);  // apart, so that the kernel keeps each
        range.l_len = 1;
        if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
            std::perror("name_bench: taking the locks");
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
}

struct Child {
    pid_t pid;
    FILE* out;
};

Child Start(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv{const_cast<char*>("name_bench")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    Child child{pid, fdopen(pipeFds[0], "r")};
    char line[32] = {};
    if (std::fgets(line, sizeof line, child.out) == nullptr || std::strcmp(line, "ready\n") != 0) {
        std::fprintf(stderr, "name_bench: a helper process did not start\n");
        std::exit(2);
    }
    return child;
}

Child StartCrowd(long fds, const char* name) {
    std::vector<std::string> args{"--crowd", std::to_string(fds)};
    if (name != nullptr) args.emplace_back(name);
    return Start(args);
}

void EndCrowd(std::vector<Child>& crowd) {
    for (Child& child : crowd) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        std::fclose(child.out);
    }
    crowd.clear();
}

// The time of one open, on the clock and on the calling thread's CPU (the
// machine's other work shows in the first, hardly in the second).
struct Sample {
    double wallMs;
    double cpuMs;
};

struct Figures {
    double p50;
    double p99;
};

Figures Of(const std::vector<Sample>& taken, double Sample::*clock) {
    std::vector<double> samples;
    for (const Sample& sample : taken) samples.push_back(sample.*clock);
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const auto count = static_cast<double>(samples.size());
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * count))];
    };
    return {at(0.5), at(0.99)};
}

// Opens `name`, checks what CreateMutexA said and closes it: the open alone.
Sample TimeOpen(const std::string& name, DWORD expected) {
    const double cpu = NowMs(CLOCK_THREAD_CPUTIME_ID);
    const double began = NowMs();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    const Sample took{NowMs() - began, NowMs(CLOCK_THREAD_CPUTIME_ID) - cpu};
    if (mutex == nullptr || GetLastError() != expected) {
        std::fprintf(stderr, "name_bench: CreateMutexA(%s) gave %p, error %u (expected %u)\n",
                     name.c_str(), static_cast<void*>(mutex), GetLastError(), expected);
        std::exit(3);
    }
    CloseHandle(mutex);
    return took;
}

// The floor: a new shared-memory object, made and mapped; unmapped and
// removed outside the timing.
double TimeFloor(const std::string& name) {
    const std::string shm = "/" + name;
    const double began = NowMs();
    const int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) std::exit(3);
    void* at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const double took = NowMs() - began;
    if (at == MAP_FAILED) std::exit(3);
    munmap(at, 4096);
    close(fd);
    shm_unlink(shm.c_str());
    return took;
}

// A process of a crowd, forked: makes `mappings` mappings that the kernel
// cannot merge, and waits to be killed. Shaped like a removed mutex file's
// (`shaped`): every mapping is a no-access shared page of one removed file,
// at the page whose number is one of its `fds` descriptors' plus one.
pid_t ForkCrowdProcess(long mappings, long fds, bool shaped, int ready) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<int> numbers;
    int file = -1;
    if (shaped) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max = std::max<rlim_t>(limit.rlim_max, fds + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
        char path[] = "/tmp/mutex.pid-0.name-bench-flood-XXXXXX";
        file = mkstemp(path);
        if (file < 0 || ftruncate(file, (fds + 70) * page) != 0) _exit(2);
        unlink(path);
        numbers.push_back(file);
        for (long i = 1; i < fds; ++i) {
            const int copy = dup(file);
            if (copy < 0) _exit(2);
            numbers.push_back(copy);
        }
    }
    for (long i = 0; i < mappings; ++i) {
        void* at = shaped ? mmap(nullptr, page, PROT_NONE, MAP_SHARED, file,
                                 static_cast<off_t>(numbers[i % fds] + 1) * page)
                          // Alternate access: neighbours with another never merge.
                          : mmap(nullptr, page, i % 2 == 0 ? PROT_READ : PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) _exit(2);
    }
    const char byte = 'r';
    if (write(ready, &byte, 1) != 1) _exit(2);
    for (;;) pause();
}

struct CrowdScenario {
    const char* key;
    const char* what;
    long processes;
    long mappings;
    long fds;
    bool shaped;
};

struct CrowdFigures {
    Figures open;
    Figures floor;
};

// Starts the crowd, takes `samples` first opens of fresh names alternately
// with as many floors, and ends the crowd.
CrowdFigures MeasureBeside(const CrowdScenario& crowd, long samples, const std::string& run) {
    int ready[2];
    if (pipe(ready) != 0) std::exit(2);
    std::vector<pid_t> pids;
    for (long p = 0; p < crowd.processes; ++p) {
        pids.push_back(ForkCrowdProcess(crowd.mappings, crowd.fds, crowd.shaped, ready[1]));
    }
    for (long p = 0; p < crowd.processes; ++p) {
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            std::fprintf(stderr, "name_bench: a crowd process of %s did not start\n", crowd.key);
            std::exit(2);
        }
    }
    close(ready[0]);
    close(ready[1]);
    std::vector<Sample> opens;
    std::vector<Sample> floors;
    for (long i = 0; i < samples; ++i) {
        const std::string name = run + crowd.key + "-" + std::to_string(i);
        if (i % 2 == 0) floors.push_back({TimeFloor(name), 0});
        opens.push_back(TimeOpen(name, 0));
        if (i % 2 != 0) floors.push_back({TimeFloor(name), 0});
    }
    for (const pid_t pid : pids) kill(pid, SIGKILL);
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    return {Of(opens, &Sample::wallMs), Of(floors, &Sample::wallMs)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--crowd") == 0) {
        return Crowd(std::strtol(argv[2], nullptr, 10), argc >= 4 ? argv[3] : nullptr);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--locker") == 0) {
        return Locker(std::strtol(argv[2], nullptr, 10));
    }
    const long fds = Option(argc, argv, "fds", 24000);
    const long processes = std::max(1L, Option(argc, argv, "processes", 3));
    const long rounds = Option(argc, argv, "rounds", 5);
    const long names = Option(argc, argv, "names", 10);
    const long locks = Option(argc, argv, "locks", 100000);

    // A folder of the run's own, so that nothing else shares its names: in
    // the shared-memory file system, where the floor's objects are and the
    // user's objects are by default, else in /tmp.
    std::string folderPath = "/dev/shm/mutexlamp-name-bench-XXXXXX";
    if (mkdtemp(folderPath.data()) == nullptr) {
        folderPath = "/tmp/mutexlamp-name-bench-XXXXXX";
        if (mkdtemp(folderPath.data()) == nullptr) return 2;
    }
    const char* folder = folderPath.c_str();
    setenv("WIN32_OBJECTS_DIR", folder, 1);

    std::vector<Sample> none;
    std::vector<Sample> crowded;
    std::vector<Sample> removed;
    std::vector<Sample> locked;
    const std::string run = "bench-" + std::to_string(getpid()) + "-";
    std::vector<Child> crowd;
    for (long round = 0; round < rounds; ++round) {
        for (long i = 0; i < names; ++i) {
            none.push_back(TimeOpen(run + "none-" + std::to_string(round * names + i), 0));
        }
        // The holder of the removed name is one of the crowd.
        const std::string held = run + "removed-" + std::to_string(round);
        for (long p = 0; p < processes; ++p) {
            crowd.push_back(StartCrowd(fds / processes, p == 0 ? held.c_str() : nullptr));
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::filesystem::remove(entry.path());
        }
        for (long i = 0; i < names; ++i) {
            crowded.push_back(TimeOpen(run + "crowded-" + std::to_string(round * names + i), 0));
            removed.push_back(TimeOpen(held, ERROR_ALREADY_EXISTS));
        }
        EndCrowd(crowd);
        // Another user's locks, started afresh for each round.
        crowd.push_back(Start({"--locker", std::to_string(locks)}));
        for (long i = 0; i < names; ++i) {
            locked.push_back(TimeOpen(run + "locked-" + std::to_string(round * names + i), 0));
        }
        EndCrowd(crowd);
    }
    std::filesystem::remove_all(folder);

    struct Case {
        const char* key;
        const char* what;
        const std::vector<Sample>* samples;
    };
    const std::string crowdText = std::to_string(fds) + " descriptors open in " +
                                  std::to_string(processes) + " other processes";
    const std::string removedText = "a name whose file was removed, held by one of them";
    const std::string lockedText = "a fresh name, " + std::to_string(locks) + " locks held by " +
                                   (geteuid() == 0 ? "another user" : "another process");
    const Case cases[] = {
        {"fresh_none", "a fresh name, nothing open elsewhere", &none},
        {"fresh_crowded", crowdText.c_str(), &crowded},
        {"removed_crowded", removedText.c_str(), &removed},
        {"fresh_locked", lockedText.c_str(), &locked},
    };
    std::string json = "{\"fds\": " + std::to_string(fds) +
                       ", \"processes\": " + std::to_string(processes) +
                       ", \"locks\": " + std::to_string(locks) +
                       ", \"locks_by_another_user\": " + (geteuid() == 0 ? "true" : "false") +
                       ", \"samples\": " + std::to_string(none.size());
    for (const Case& c : cases) {
        const Figures wall = Of(*c.samples, &Sample::wallMs);
        const Figures cpu = Of(*c.samples, &Sample::cpuMs);
        std::printf("first CreateMutexA, %s: p50 %.3f ms, p99 %.3f ms (its CPU: %.3f / %.3f ms)\n",
                    c.what, wall.p50, wall.p99, cpu.p50, cpu.p99);
        char figures[256];
        std::snprintf(figures, sizeof figures,
                      ", \"%s_ms\": {\"p50\": %.4f, \"p99\": %.4f, \"cpu_p50\": %.4f, "
                      "\"cpu_p99\": %.4f}",
                      c.key, wall.p50, wall.p99, cpu.p50, cpu.p99);
        json += figures;
    }
    if (Option(argc, argv, "crowds", 1) != 0) {
        const long samples = Option(argc, argv, "crowd-samples", 200);
        const CrowdScenario crowds[] = {
            {"none", "nothing more", 0, 0, 0, false},
            {"idle_300", "300 idle processes of the user", 300, 0, 0, false},
            {"idle_1000", "1,000 idle processes of the user", 1000, 0, 0, false},
            {"mappings_60000", "one process of 60,000 mappings", 1, 60000, 0, false},
            {"busy_desktop", "150 processes of 2,000 mappings", 150, 2000, 0, false},
            {"flooding_4",
             "four processes of 65,000 mappings shaped like a removed mutex file's, "
             "19,000 descriptors each",
             4, 65000, 19000, true},
        };
        setenv("WIN32_OBJECTS_DIR", folder, 1);
        std::filesystem::create_directory(folder);
        json += ", \"crowds\": {";
        double noneP50 = 0;
        double idleP50 = 0;
        for (const CrowdScenario& crowd : crowds) {
            const CrowdFigures f = MeasureBeside(crowd, samples, run);
            std::printf(
                "crowd %s (%s): first CreateMutexA p50 %.4f ms, p99 %.4f ms; "
                "floor shm_open + mmap p50 %.4f ms, p99 %.4f ms; ratio p50 %.2f, p99 %.2f\n",
                crowd.key, crowd.what, f.open.p50, f.open.p99, f.floor.p50, f.floor.p99,
                f.open.p50 / f.floor.p50, f.open.p99 / f.floor.p99);
            char figures[320];
            std::snprintf(figures, sizeof figures,
                          "%s\"%s\": {\"open_p50_ms\": %.4f, \"open_p99_ms\": %.4f, "
                          "\"floor_p50_ms\": %.4f, \"floor_p99_ms\": %.4f, \"ratio_p50\": %.3f, "
                          "\"ratio_p99\": %.3f}",
                          &crowd == crowds ? "" : ", ", crowd.key, f.open.p50, f.open.p99,
                          f.floor.p50, f.floor.p99, f.open.p50 / f.floor.p50,
                          f.open.p99 / f.floor.p99);
            json += figures;
            if (std::strcmp(crowd.key, "none") == 0) noneP50 = f.open.p50;
            if (std::strcmp(crowd.key, "idle_1000") == 0) idleP50 = f.open.p50;
        }
        // Milliseconds to microseconds, over the 1,000 processes.
        const double perProcessUs = (idleP50 - noneP50) * 1e3 / 1000;
        std::printf(
            "growth: %.3f us per idle process of the user (p50 beside 1,000 less beside "
            "none, over 1,000)\n",
            perProcessUs);
        char growth[96];
        std::snprintf(growth, sizeof growth, "}, \"growth_us_per_process\": %.4f", perProcessUs);
        json += growth;
        std::filesystem::remove_all(folder);
    }
    std::printf("RESULT %s}\n", json.c_str());
    return 0;
}
