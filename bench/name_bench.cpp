// name_bench — what a first CreateMutexA of a name costs the thread that
// calls it (the start button's handler calls it on the UI thread), with no
// descriptor open in the user's other processes and with many open: a fresh
// name, and a name whose file was removed while a crowded process holds it;
// and a fresh name while another user (nobody, where the bench runs as root;
// else another process) holds many file locks of its own.
//
//   name_bench [--fds=24000] [--processes=3] [--rounds=5] [--names=10]
//              [--locks=100000]
//
// Each round measures the three cases in turn, the crowd started afresh for
// it, so that the machine's noise falls on all of them alike. It prints the
// samples' median and p99 per case and a last line "RESULT {json}".
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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

    // A folder of the run's own, so that nothing else shares its names.
    char folder[] = "/tmp/mutexlamp-name-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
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
    std::printf("RESULT %s}\n", json.c_str());
    return 0;
}
