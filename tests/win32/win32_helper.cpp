// win32_helper — another process at the win32 layer's objects, like a second
// copy of the program: for the layer's multi-process tests and for the
// reliability scripts, which start it as any user and kill it at any moment.
// It takes a verb and its arguments; its exit code is the verdict, and what a
// test must wait for ("locked") comes on stdout.
//
//   hold-for <name> <ms>       wait, print "locked" (or "abandoned" when the
//                              wait said so), hold ms, release; 0 if all went
//                              well. Killed while holding, it abandons the mutex.
//   hold-until-released <name> wait, print "locked" (or "abandoned"), hold
//                              until stdin ends or says "release", then
//                              release and close; 0 if all went well.
//   hold-until-signalled <name>
//                              wait, print "locked", hold until a signal ends
//                              the process.
//   hold-unflushed <name>      wait, print "locked", leave 256 KiB unwritten
//                              in the standard output's buffer and return from
//                              WinMain owning the mutex.
//   lock-and-exit <name>       wait, print "locked", return from WinMain
//                              owning it: the process ends without a release.
//   open-and-wait <name> <ms>  open, wait ms (0: only try), print "handle
//                              <0|1> error <code>" and, with a handle, " wait
//                              <result>"; end without a release.
//   exists <name>              0 if CreateMutexA said ERROR_ALREADY_EXISTS,
//                              1 if it said 0, 2 if it failed.
//   keep <name> <ms>           open without waiting, print "kept", keep the
//                              handle for ms, close it; 0 if all went well.
//   tell <name>                open; print "error <code> <its message text>"
//                              and end.
//   turns <name> <n> <file>    two threads take the mutex n times each and
//                              keep the invariant of the shared block in file
//                              (see shared_turns.h); 3 if it broke, 4 if the
//                              other process never came to the start line.
//   alternate <name> <n> <file>
//                              one thread takes the mutex n times, holding it
//                              10 ms each time and waiting again at once; it
//                              keeps the shared block as turns does and counts
//                              the turns that passed from the other process.
//   holder <name> <file> <hold-ms>
//                              print "ready", then take turns of hold-ms
//                              until the block in file says stop, keeping its
//                              exclusion invariant (see Exclusion); 3 if it
//                              saw a violation.
//   fork-keep <name> <ms>      open, fork a child that keeps the handle for ms
//                              (no exec), print "forked <child pid>" and
//                              return from WinMain.
//   fork-keep-close <name> <ms>
//                              as fork-keep, but the parent closes its handle
//                              and lives on for ms.
//   idle <ms>                  sleep and end, touching nothing.
//   ready <ms>                 print "ready", sleep and end, touching nothing.
//   exit-with-thread <code>    start a thread that never ends, print "bye"
//                              without a line break, return code.
//   as <uid> <gid> <verb> ...  switch to that user, then do the verb.
//   after-file <path> <verb> ...
//                              print "waiting", wait until path exists, then
//                              do the verb.
//   undumpable <verb> ...      make the process not dumpable (its descriptors
//                              hidden from the user's other processes), then
//                              do the verb.
// and the verbs of the line of waiters and of a fork (helper_line_verbs.h).
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper_line_verbs.h"
#include "helper_support.h"
#include "shared_turns.h"
#include "win32.h"
#include "win32_layer.h"

namespace {

int Usage() {
    std::fprintf(stderr, "win32_helper: bad arguments\n");
    return 64;
}

// Creates and waits; prints what the wait said. Null on failure.
HANDLE CreateAndTake(const char* name) {
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) {
        std::fprintf(stderr, "CreateMutexA failed: %u\n", GetLastError());
        return nullptr;
    }
    DWORD r = WaitForSingleObject(h, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        std::fprintf(stderr, "wait returned %u, error %u\n", r, GetLastError());
        return nullptr;
    }
    Say(r == WAIT_ABANDONED ? "abandoned" : "locked");
    return h;
}

int HoldFor(const char* name, DWORD ms) {
    HANDLE h = CreateAndTake(name);
    if (!h) return 2;
    Sleep(ms);
    if (!ReleaseMutex(h)) return 3;
    return CloseHandle(h) ? 0 : 3;
}

int HoldUntilReleased(const char* name) {
    HANDLE h = CreateAndTake(name);
    if (!h) return 2;
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::strcmp(line, "release\n") != 0) {
    }
    if (!ReleaseMutex(h)) return 3;
    return CloseHandle(h) ? 0 : 3;
}

// Owns it until a signal ends the process. It waits in pause() rather than
// in Sleep: ThreadSanitizer holds a signal back while a thread is inside a
// call it does not intercept (clock_nanosleep), so a sleeping holder would
// end only when its sleep did.
int HoldUntilSignalled(const char* name) {
    if (!CreateAndTake(name)) return 2;
    for (;;) pause();
}

int LockAndExit(const char* name) {
    return CreateAndTake(name) ? 0 : 2;
}

int Exists(const char* name) {
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) return 2;
    return GetLastError() == ERROR_ALREADY_EXISTS ? 0 : GetLastError() == 0 ? 1 : 2;
}

struct TurnsArgs {
    HANDLE mutex;
    long count;
    SharedTurns* block;
};

DWORD WINAPI TakeTurns(LPVOID p) {
    auto* a = static_cast<TurnsArgs*>(p);
    SharedTurns* b = a->block;
    const int self = getpid();
    for (long i = 0; i < a->count; ++i) {
        if (WaitForSingleObject(a->mutex, INFINITE) != WAIT_OBJECT_0) {
            b->violations++;
            continue;
        }
        if (b->inside.fetch_add(1) != 0) b->violations++;
        long seen = b->counter.load(std::memory_order_relaxed);
        sched_yield();  // give an overlapping holder every chance to show up
        b->counter.store(seen + 1, std::memory_order_relaxed);
        if (b->last_pid.exchange(self) != self) b->crossings++;
        b->inside.fetch_sub(1);
        if (!ReleaseMutex(a->mutex)) b->violations++;
    }
    return 0;
}

// Both processes start together, or the test would prove nothing.
bool MeetAtStartLine(SharedTurns* block) {
    block->ready++;
    for (int waited = 0; block->ready.load() < 2; waited += 1) {
        if (waited > 60000) return false;
        Sleep(1);
    }
    return true;
}

int Turns(const char* name, long count, const char* path) {
    auto* block = MapShared<SharedTurns>(path);
    if (block == nullptr) return 2;
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) return 2;
    if (!MeetAtStartLine(block)) return 4;
    TurnsArgs args{h, count, block};
    HANDLE threads[2];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, TakeTurns, &args, 0, nullptr);
        if (!t) return 2;
    }
    for (HANDLE t : threads) {
        if (WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0) return 2;
        CloseHandle(t);
    }
    return block->violations.load() == 0 ? 0 : 3;
}

int Alternate(const char* name, long count, const char* path) {
    auto* block = MapShared<SharedTurns>(path);
    if (block == nullptr) return 2;
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) return 2;
    if (!MeetAtStartLine(block)) return 4;
    const int self = getpid();
    for (long i = 0; i < count; ++i) {
        if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 3;
        if (block->inside.fetch_add(1) != 0) block->violations++;
        const int last = block->last_pid.exchange(self);
        if (last != 0 && last != self) block->crossings++;
        Sleep(10);
        block->inside.fetch_sub(1);
        if (!ReleaseMutex(h)) return 3;
    }
    return block->violations.load() == 0 ? 0 : 3;
}

// The block every holder maps from one file. The reliability scripts read it
// at these offsets: owner 0, stop 4, turns 8, violations 16, abandoned 24,
// held_ns 32.
struct Exclusion {
    std::atomic<std::int32_t> owner;  // pid of the holder inside, or 0
    std::atomic<std::int32_t> stop;   // set by the test: finish the turn and end
    std::atomic<std::int64_t> turns;
    std::atomic<std::int64_t> violations;
    std::atomic<std::int64_t> abandoned;
    std::atomic<std::int64_t> heldNs;  // all holders' time inside, added up
};
static_assert(sizeof(Exclusion) == 40);

// Whoever enters writes its pid into owner and takes it out before it
// releases. A holder killed inside leaves its pid there, and whoever takes
// the mutex next finds it abandoned; that may be a worker of a copy, which
// knows nothing of this block, so a later holder may still find the dead
// pid. Any other pid found on entering is a holder that is inside too.
int Holder(const char* name, const char* path, DWORD holdMs) {
    auto* block = MapShared<Exclusion>(path);
    if (block == nullptr) return 2;
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (h == nullptr) {
        std::fprintf(stderr, "CreateMutexA failed: %u\n", GetLastError());
        return 2;
    }
    Say("ready");
    const std::int32_t self = getpid();
    bool violated = false;
    while (block->stop.load() == 0) {
        const DWORD result = WaitForSingleObject(h, INFINITE);
        if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
            std::fprintf(stderr, "wait returned %u, error %u\n", result, GetLastError());
            return 2;
        }
        const std::int64_t entered = NowNs();
        const std::int32_t before = block->owner.exchange(self);
        if (result == WAIT_ABANDONED) {
            block->abandoned++;
        } else if (before != 0 && !Gone(before)) {
            block->violations++;
            violated = true;
            std::fprintf(stderr, "holder %d: entered while %d was inside\n", self, before);
        }
        Sleep(holdMs);
        std::int32_t expected = self;
        if (!block->owner.compare_exchange_strong(expected, 0)) {
            block->violations++;
            violated = true;
            std::fprintf(stderr, "holder %d: %d came in meanwhile\n", self, expected);
        }
        block->heldNs += NowNs() - entered;
        block->turns++;
        if (!ReleaseMutex(h)) return 2;
        Sleep(1);  // give the copies' workers their turns too
    }
    CloseHandle(h);
    return violated ? 3 : 0;
}

bool SwitchUser(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        std::perror("switching user");
        return false;
    }
    return true;
}

int Keep(const char* name, DWORD ms) {
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) return 2;
    Say("kept");
    Sleep(ms);
    return CloseHandle(h) ? 0 : 3;
}

int OpenAndWait(const char* name, DWORD ms) {
    SetLastError(0);
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    const DWORD error = GetLastError();
    std::printf("handle %d error %u", h ? 1 : 0, error);
    if (h) std::printf(" wait %u", WaitForSingleObject(h, ms));
    std::printf("\n");
    return 0;
}

int Tell(const char* name) {
    SetLastError(0);
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    const DWORD error = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, error, 0,
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::printf("error %u %s\n", error, text != nullptr ? text : "");
    LocalFree(text);
    if (h) CloseHandle(h);
    return 0;
}

DWORD WINAPI Forever(LPVOID) {
    for (;;) Sleep(1000);
}

int ExitWithThread(int code) {
    if (!CreateThread(nullptr, 0, Forever, nullptr, 0, nullptr)) return 2;
    std::printf("bye");  // no line break and no flush: the layer's exit flushes
    return code;
}

int ForkKeep(const char* name, DWORD ms, bool parentCloses) {
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        Sleep(ms);
        _exit(CloseHandle(h) ? 0 : 3);
    }
    if (parentCloses && !CloseHandle(h)) return 3;
    std::printf("forked %d\n", static_cast<int>(child));
    std::fflush(stdout);
    if (parentCloses) Sleep(ms);
    return 0;
}

int HoldUnflushed(const char* name) {
    static char buffer[1 << 20];
    if (setvbuf(stdout, buffer, _IOFBF, sizeof buffer) != 0) return 2;
    if (!CreateAndTake(name)) return 2;
    const std::string filler(256 * 1024, 'x');
    std::fwrite(filler.data(), 1, filler.size(), stdout);
    return 0;
}

int Run(int argc, char** argv, int first) {
    argc -= first - 1;
    argv += first - 1;
    if (argc < 2) return Usage();
    const std::string verb = argv[1];
    auto arg = [&](int i) { return argv[i]; };
    auto num = [&](int i) { return std::strtol(argv[i], nullptr, 10); };

    if (verb == "hold-for" && argc == 4) return HoldFor(arg(2), static_cast<DWORD>(num(3)));
    if (verb == "hold-until-released" && argc == 3) return HoldUntilReleased(arg(2));
    if (verb == "hold-until-signalled" && argc == 3) return HoldUntilSignalled(arg(2));
    if (verb == "lock-and-exit" && argc == 3) return LockAndExit(arg(2));
    if (verb == "exists" && argc == 3) return Exists(arg(2));
    if (verb == "open-and-wait" && argc == 4)
        return OpenAndWait(arg(2), static_cast<DWORD>(num(3)));
    if (verb == "tell" && argc == 3) return Tell(arg(2));
    if (verb == "keep" && argc == 4) return Keep(arg(2), static_cast<DWORD>(num(3)));
    if (verb == "turns" && argc == 5) return Turns(arg(2), num(3), arg(4));
    if (verb == "alternate" && argc == 5) return Alternate(arg(2), num(3), arg(4));
    if (verb == "holder" && argc == 5) return Holder(arg(2), arg(3), static_cast<DWORD>(num(4)));
    if (verb == "as" && argc > 4) {
        if (!SwitchUser(static_cast<uid_t>(num(2)), static_cast<gid_t>(num(3)))) return 2;
        return Run(argc, argv, 4);
    }
    if (verb == "after-file" && argc > 3) {
        Say("waiting");
        while (access(arg(2), F_OK) != 0) Sleep(1);
        return Run(argc, argv, 3);
    }
    if (verb == "undumpable" && argc > 2) {
        if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
        return Run(argc, argv, 2);
    }
    if (verb == "idle" && argc == 3) {
        Sleep(static_cast<DWORD>(num(2)));
        return 0;
    }
    if (verb == "ready" && argc == 3) {
        Say("ready");
        Sleep(static_cast<DWORD>(num(2)));
        return 0;
    }
    if (verb == "fork-keep" && argc == 4) {
        return ForkKeep(arg(2), static_cast<DWORD>(num(3)), false);
    }
    if (verb == "fork-keep-close" && argc == 4) {
        return ForkKeep(arg(2), static_cast<DWORD>(num(3)), true);
    }
    if (verb == "hold-unflushed" && argc == 3) return HoldUnflushed(arg(2));
    if (verb == "exit-with-thread" && argc == 3) return ExitWithThread(static_cast<int>(num(2)));
    bool known = false;
    const int verdict = RunLineVerb(verb, argc, argv, known);
    return known ? verdict : Usage();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return Run(ProcessArgc(), ProcessArgv(), 1);
}
