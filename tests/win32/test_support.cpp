#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "win32.h"

extern char** environ;

namespace w32test {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string UniqueName() {
    static std::atomic<int> counter{0};
    return "t-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Helper::Helper(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
    out_ = fds[0];

    std::vector<std::string> all{WIN32_HELPER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extraEnv) replaced = replaced || x.rfind(key, 0) == 0;
        if (!replaced) envStore.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        errno = rc;
        Fail("posix_spawn " + all[0]);
    }
}

// A helper process that cannot be ended here ends the test run
// (std::terminate) rather than leave a stray process behind.
// NOLINTNEXTLINE(bugprone-exception-escape)
Helper::~Helper() {
    if (!status_) {
        Kill(SIGKILL);
        try {
            Wait(kProcessBound);
        } catch (...) {
            // Nothing may leave a destructor; a helper not reaped here is
            // reaped by the test process's end.
        }
    }
    close(out_);
}

std::optional<std::string> Helper::ReadLine(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[256];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of output: a last line without a line break still counts.
            if (pending_.empty()) return std::nullopt;
            return std::exchange(pending_, {});
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> Helper::Wait(std::chrono::milliseconds bound) {
    if (status_) return status_;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 && errno != EINTR) Fail("waitpid");
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

void Helper::Kill(int signal) {
    if (!status_) kill(pid_, signal);
}

std::optional<int> RunHelper(const std::vector<std::string>& args,
                             std::chrono::milliseconds bound) {
    Helper helper(args);
    return helper.Wait(bound);
}

std::ostream& operator<<(std::ostream& os, const Opened& o) {
    return os << "handle " << o.handle << " error " << o.error << " wait " << o.wait;
}

std::optional<Opened> ReadOpened(Helper& helper) {
    const auto line = helper.ReadLine();
    if (!line) {
        helper.Kill(SIGKILL);
        return std::nullopt;
    }
    Opened o;
    const int fields =
        std::sscanf(line->c_str(), "handle %d error %u wait %u", &o.handle, &o.error, &o.wait);
    EXPECT_TRUE(fields == 3 || (fields == 2 && o.handle == 0)) << *line;
    return o;
}

Opened OpenInHelper(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv) {
    Helper helper(args, extraEnv);
    const std::optional<Opened> o = ReadOpened(helper);
    EXPECT_TRUE(o.has_value()) << "the helper said nothing";
    EXPECT_EQ(helper.Wait(), 0);
    return o.value_or(Opened{});
}

ObjectPlace FindObjectPlace() {
    const std::string probe = UniqueName() + "-probe";
    HANDLE h = CreateMutexA(nullptr, FALSE, probe.c_str());
    if (!h) return {};
    std::vector<std::string> candidates;
    if (const char* dir = std::getenv("WIN32_OBJECTS_DIR"); dir && *dir) candidates.push_back(dir);
    const std::string uid = std::to_string(geteuid());
    candidates.push_back("/run/user/" + uid);
    candidates.push_back("/dev/shm/win32-" + uid);
    if (const passwd* user = getpwuid(geteuid()); user != nullptr && user->pw_dir != nullptr) {
        candidates.push_back(std::string(user->pw_dir) + "/.win32-objects");
    }
    ObjectPlace found;
    for (const auto& dir : candidates) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string file = entry.path().filename().string();
            if (file.size() > probe.size() &&
                file.compare(file.size() - probe.size(), probe.size(), probe) == 0) {
                found = {dir, file.substr(0, file.size() - probe.size())};
                break;
            }
        }
        if (!found.dir.empty()) break;
    }
    CloseHandle(h);
    if (!found.dir.empty()) std::filesystem::remove(found.PathOf(probe));
    return found;
}

void RemoveObjectFilesOfThisRun() {
    const ObjectPlace place = FindObjectPlace();
    if (place.dir.empty()) return;
    const std::string ours = "t-" + std::to_string(getpid()) + "-";
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(place.dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(place.prefix + ours, 0) == 0) doomed.push_back(entry.path());
    }
    for (const auto& path : doomed) std::filesystem::remove(path, ec);
}

SharedFile::SharedFile(size_t size) : size_(size) {
    char templ[] = "/tmp/mutexlamp-test-XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0) Fail("mkstemp");
    path_ = templ;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) Fail("ftruncate");
    data_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (data_ == MAP_FAILED) Fail("mmap");
}

SharedFile::~SharedFile() {
    munmap(data_, size_);
    unlink(path_.c_str());
}

}  // namespace w32test
