// name_bench — what a first CreateMutexA of a name costs the thread that
// calls it (the start button's handler calls it on the UI thread), beside
// its floor: shm_open + ftruncate + mmap of a new name, the least a named
// object in shared memory costs. One round of one scenario a run:
//
//   name_bench --list
//       the scenarios, one a line: key, a tab, what it sets up
//   name_bench --scenario=KEY [--names=N] [--fds=24000] [--processes=3]
//              [--locks=100000]
//       sets the scenario up (its helper processes started afresh), then
//       --names times (by default the scenario's own count: 10, or 1,000 where
//       a crowd is set up, whose p99 is judged), in turn and in alternating
//       order, a first CreateMutexA and the floor, each of a name of its
//       own; then ends the helpers.
//       Prints the samples' median and p99 and a last line "RESULT {json}":
//       "open" and "floor", each {p50, p99, cpu_p50, cpu_p99} in ms (the
//       clock's and the calling thread's CPU time).
//
// A scenario is one entry of the table kScenarios below: its key, its count
// of samples, what it sets up, and what it opens. The crowds are the user's
// processes that a search through them would pay for: idle ones, one of
// many mappings, a busy desktop, and neighbours whose mappings look like a
// removed mutex file's. run-benchmarks asks for the list and makes a
// row of each, judged against the floor measured beside it.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
            // A change of user clears the signal that ends a helper with the bench.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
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
    FILE* out;  // what it says, or null for a forked crowd process
};

// In a helper just forked: it ends with the bench, however the bench ends,
// so that no crowd outlives a bench that failed.
void EndWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(2);
}

Child Start(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) std::exit(2);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        EndWithParent(parent);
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

// All killed first, then all reaped: a thousand of them end at once.
void EndCrowd(std::vector<Child>& crowd) {
    for (const Child& child : crowd) kill(child.pid, SIGKILL);
    for (const Child& child : crowd) {
        waitpid(child.pid, nullptr, 0);
        if (child.out != nullptr) std::fclose(child.out);
    }
    crowd.clear();
}

// A crowd of forked processes of the user, each with `mappings` mappings
// that the kernel cannot merge. Shaped like a removed mutex file's
// (`shaped`): every mapping is a no-access shared page of one removed file,
// at the page whose number is one of its `fds` descriptors' plus one.
struct CrowdShape {
    long processes;
    long mappings;
    long fds;
    bool shaped;
};

[[noreturn]] void BeCrowdProcess(const CrowdShape& shape, int ready) {
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<int> numbers;
    int file = -1;
    if (shape.shaped) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max = std::max<rlim_t>(limit.rlim_max, shape.fds + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
        char path[] = "/tmp/mutex.pid-0.name-bench-flood-XXXXXX";
        file = mkstemp(path);
        if (file < 0 || ftruncate(file, (shape.fds + 70) * page) != 0) _exit(2);
        unlink(path);
        numbers.push_back(file);
        for (long i = 1; i < shape.fds; ++i) {
            const int copy = dup(file);
            if (copy < 0) _exit(2);
            numbers.push_back(copy);
        }
    }
    for (long i = 0; i < shape.mappings; ++i) {
        void* at = shape.shaped ? mmap(nullptr, page, PROT_NONE, MAP_SHARED, file,
                                       static_cast<off_t>(numbers[i % shape.fds] + 1) * page)
                                // Alternate access: neighbours with another never merge.
                                : mmap(nullptr, page, i % 2 == 0 ? PROT_READ : PROT_NONE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) _exit(2);
    }
    const char byte = 'r';
    if (write(ready, &byte, 1) != 1) _exit(2);
    for (;;) pause();
}

// Forks the crowd (no exec: a thousand start in well under a second) and
// returns once every process of it is ready.
std::vector<Child> ForkCrowd(const CrowdShape& shape) {
    int ready[2];
    if (pipe(ready) != 0) std::exit(2);
    const pid_t parent = getpid();
    std::vector<Child> crowd;
    for (long p = 0; p < shape.processes; ++p) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("name_bench: forking the crowd");
            std::exit(2);
        }
        if (pid == 0) {
            EndWithParent(parent);
            close(ready[0]);
            BeCrowdProcess(shape, ready[1]);
        }
        crowd.push_back({pid, nullptr});
    }
    close(ready[1]);
    for (long p = 0; p < shape.processes; ++p) {
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            std::fprintf(stderr, "name_bench: a crowd process did not start\n");
            EndCrowd(crowd);
            std::exit(2);
        }
    }
    close(ready[0]);
    return crowd;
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

template <class F>
Sample Timed(F&& what) {
    const double cpu = NowMs(CLOCK_THREAD_CPUTIME_ID);
    const double began = NowMs();
    what();
    return {NowMs() - began, NowMs(CLOCK_THREAD_CPUTIME_ID) - cpu};
}

// Opens `name`, checks what CreateMutexA said and closes it: the open alone
// is timed.
Sample TimeOpen(const std::string& name, DWORD expected) {
    HANDLE mutex = nullptr;
    const Sample took = Timed([&] { mutex = CreateMutexA(nullptr, FALSE, name.c_str()); });
    if (mutex == nullptr || GetLastError() != expected) {
        std::fprintf(stderr, "name_bench: CreateMutexA(%s) gave %p, error %u (expected %u)\n",
                     name.c_str(), static_cast<void*>(mutex), GetLastError(), expected);
        std::exit(3);
    }
    CloseHandle(mutex);
    return took;
}

// The floor: a new shared-memory object of a page, sized and mapped; its
// removal is not timed.
Sample TimeFloor(const std::string& name) {
    int fd = -1;
    void* at = MAP_FAILED;
    const Sample took = Timed([&] {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, 4096) == 0) {
            at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
    });
    if (fd < 0 || at == MAP_FAILED) {
        std::perror("name_bench: the floor's shm_open + mmap");
        std::exit(3);
    }
    munmap(at, 4096);
    close(fd);
    shm_unlink(name.c_str());
    return took;
}

struct Options {
    long fds, processes, names, locks;
    std::string folder;  // the run's WIN32_OBJECTS_DIR
    std::string run;     // a prefix of the run's own for names
};

// What a scenario has set up, for the opens and for its end.
struct Setting {
    std::vector<Child> helpers;
    std::string name;  // the name to open, or empty: a new name each time
    DWORD expected = 0;
};

struct Scenario {
    const char* key;
    long samples;  // first opens a run, unless --names says otherwise
    std::function<std::string(const Options&)> what;
    std::function<Setting(const Options&)> setUp;
};

// A crowd of the user's processes, for the scenarios below.
std::function<Setting(const Options&)> Crowded(CrowdShape shape) {
    return [shape](const Options&) {
        Setting setting;
        setting.helpers = ForkCrowd(shape);
        return setting;
    };
}

std::function<std::string(const Options&)> Says(const char* what) {
    return [what](const Options&) { return std::string(what); };
}

// The crowds' p99 is judged as well as their p50: enough samples for it.
constexpr long kCrowdSamples = 1000;

const Scenario kScenarios[] = {
    {"none", 10, Says("nothing open elsewhere"), [](const Options&) { return Setting{}; }},
    {"descriptors", 10,
     [](const Options& o) {
         return std::to_string(o.fds) + " descriptors open in " + std::to_string(o.processes) +
                " other processes";
     },
     [](const Options& o) {
         Setting setting;
         for (long p = 0; p < o.processes; ++p) {
             setting.helpers.push_back(StartCrowd(o.fds / o.processes, nullptr));
         }
         return setting;
     }},
    {"removed", 10,
     [](const Options& o) {
         return "a name whose file was removed, held by one of " + std::to_string(o.processes) +
                " processes with " + std::to_string(o.fds) + " descriptors open";
     },
     [](const Options& o) {
         Setting setting;
         setting.name = o.run + "removed";
         setting.expected = ERROR_ALREADY_EXISTS;
         for (long p = 0; p < o.processes; ++p) {
             setting.helpers.push_back(
                 StartCrowd(o.fds / o.processes, p == 0 ? setting.name.c_str() : nullptr));
         }
         for (const auto& entry : std::filesystem::directory_iterator(o.folder)) {
             std::filesystem::remove(entry.path());
         }
         return setting;
     }},
    {"locks", 10,
     [](const Options& o) {
         return std::to_string(o.locks) + " file locks held by " +
                (geteuid() == 0 ? "another user" : "another process");
     },
     [](const Options& o) {
         Setting setting;
         setting.helpers.push_back(Start({"--locker", std::to_string(o.locks)}));
         return setting;
     }},
    {"idle-300", kCrowdSamples, Says("300 idle processes of the user"),
     Crowded({300, 0, 0, false})},
    {"idle-1000", kCrowdSamples, Says("1,000 idle processes of the user"),
     Crowded({1000, 0, 0, false})},
    {"mappings-60000", kCrowdSamples, Says("one process of the user with 60,000 mappings"),
     Crowded({1, 60000, 0, false})},
    {"busy-desktop", kCrowdSamples, Says("a busy desktop: 150 processes of 2,000 mappings each"),
     Crowded({150, 2000, 0, false})},
    {"flooding-4", kCrowdSamples,
     Says("four processes of 65,000 mappings shaped like a removed mutex file's, "
          "19,000 descriptors each"),
     Crowded({4, 65000, 19000, true})},
};

std::string JsonFigures(const char* key, const std::vector<Sample>& samples) {
    const Figures wall = Of(samples, &Sample::wallMs);
    const Figures cpu = Of(samples, &Sample::cpuMs);
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"%s\": {\"p50\": %.5f, \"p99\": %.5f, \"cpu_p50\": %.5f, \"cpu_p99\": %.5f}",
                  key, wall.p50, wall.p99, cpu.p50, cpu.p99);
    return text;
}

int RunScenario(const Scenario& scenario, Options& options) {
    // A folder of the run's own, so that nothing else shares its names.
    char folder[] = "/tmp/mutexlamp-name-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    setenv("WIN32_OBJECTS_DIR", folder, 1);
    options.folder = folder;
    options.run = "bench-" + std::to_string(getpid()) + "-";

    Setting setting = scenario.setUp(options);
    const long names = options.names > 0 ? options.names : scenario.samples;
    std::vector<Sample> opens, floors;
    for (long i = 0; i < names; ++i) {
        const auto open = [&] {
            const std::string name =
                setting.name.empty() ? options.run + std::to_string(i) : setting.name;
            opens.push_back(TimeOpen(name, setting.expected));
        };
        const auto floor = [&] {
            floors.push_back(TimeFloor("/" + options.run + std::to_string(i)));
        };
        if (i % 2 == 0) {
            open();
            floor();
        } else {
            floor();
            open();
        }
    }
    EndCrowd(setting.helpers);
    std::filesystem::remove_all(folder);

    const Figures open = Of(opens, &Sample::wallMs), base = Of(floors, &Sample::wallMs);
    std::printf(
        "first CreateMutexA, %s: p50 %.3f ms, p99 %.3f ms; floor p50 %.4f ms, p99 %.4f ms\n",
        scenario.what(options).c_str(), open.p50, open.p99, base.p50, base.p99);
    std::printf("RESULT {\"scenario\": \"%s\", \"samples\": %zu, %s, %s}\n", scenario.key,
                opens.size(), JsonFigures("open", opens).c_str(),
                JsonFigures("floor", floors).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--crowd") == 0) {
        return Crowd(std::strtol(argv[2], nullptr, 10), argc >= 4 ? argv[3] : nullptr);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--locker") == 0) {
        return Locker(std::strtol(argv[2], nullptr, 10));
    }
    Options options{Option(argc, argv, "fds", 24000),
                    std::max(1L, Option(argc, argv, "processes", 3)),
                    std::max(0L, Option(argc, argv, "names", 0)),
                    Option(argc, argv, "locks", 100000),
                    {},
                    {}};
    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Scenario& scenario : kScenarios) {
            std::printf("%s\t%s\n", scenario.key, scenario.what(options).c_str());
        }
        return 0;
    }
    const std::string prefix = "--scenario=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        for (const Scenario& scenario : kScenarios) {
            if (argv[i] + prefix.size() == std::string(scenario.key)) {
                return RunScenario(scenario, options);
            }
        }
        std::fprintf(stderr, "name_bench: no scenario %s (see --list)\n", argv[i] + prefix.size());
        return 2;
    }
    std::fprintf(stderr,
                 "usage: name_bench --list | --scenario=KEY [--names=N] [--fds=N] "
                 "[--processes=N] [--locks=N]\n");
    return 2;
}
