// The file behind a named mutex: found, shared and given up by processes that
// never wait on one another (see mutex_file.h).
#include "mutex_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"
#include "unix_file.h"
#include "user_place.h"

namespace win32_internal {
namespace {

// The file's contents. `magic` is written last, before the file is
// published, so a file that passes for a mutex is a whole one.
struct SharedMutexFile {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t reserved;
    std::uint64_t pidNamespace;  // whose thread ids the mutex records
    pthread_mutex_t mutex;
};

constexpr std::uint64_t kMagic = 0x5845'5455'4d32'3357;  // "W32MUTEX"
constexpr std::uint32_t kLayout = 2u << 16 | sizeof(pthread_mutex_t);

// Byte 0 of the file, as an open-file-description lock: held shared by every
// process with a live handle; held exclusively only to remove the name of a
// file that nobody holds any more.
constexpr off_t kLiveLock = 0;

// How long an opener keeps trying while another process removes the name.
// That takes two system calls; only a stopped or hostile process holds the
// lock longer, and then the opener fails rather than hang its caller.
constexpr DWORD kPatienceMs = 500;

// Takes or drops the lock without waiting: 0, or an errno value (EAGAIN or
// EACCES when another process's lock is in the way).
int TryLock(int fd, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kLiveLock;
    range.l_len = 1;
    while (fcntl(fd, F_OFD_SETLK, &range) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool InTheWay(int error) {
    return error == EAGAIN || error == EACCES;
}

bool SameFile(int fd, int place, const std::string& name) {
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 &&
           fstatat(place, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// This process's PID namespace, by its inode; nullopt where /proc is not
// there to tell. A process never changes its own.
std::optional<std::uint64_t> PidNamespace() {
    static const std::optional<std::uint64_t> id = []() -> std::optional<std::uint64_t> {
        struct stat st {};
        if (stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_ino);
    }();
    return id;
}

DWORD CheckOurs(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

SharedMutexFile* Map(int fd) {
    void* at = mmap(nullptr, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<SharedMutexFile*>(at);
}

void Unmap(SharedMutexFile*& shared) {
    if (shared != nullptr) munmap(shared, sizeof(SharedMutexFile));
    shared = nullptr;
}

// A mapped file and the lock that says this process holds it.
struct Held {
    Fd file;
    SharedMutexFile* shared = nullptr;
};

class FileMutex final : public MutexMemory {
  public:
    // `place` is where `name` names the file, or none for a file that no
    // place names any more.
    FileMutex(Fd place, std::string name, Held held)
        : place_(std::move(place)), name_(std::move(name)), held_(std::move(held)) {
        mutex_ = &held_.shared->mutex;
    }
    ~FileMutex() override {
        Unmap(held_.shared);
        // The last handle anywhere takes the name with it, as a Win32 object
        // goes with its last handle. Never waits: when any other process
        // holds the file, or is opening it just now, the name stays.
        if (place_ && TryLock(held_.file.get(), F_WRLCK) == 0 &&
            SameFile(held_.file.get(), place_.get(), name_)) {
            unlinkat(place_.get(), name_.c_str(), 0);
        }
    }  // closing the file drops this process's lock

  private:
    Fd place_;
    std::string name_;
    Held held_;
};

// Maps a file that a live handle holds, if it is a whole mutex of this layer
// for this PID namespace.
DWORD Attach(std::uint64_t pidNamespace, Held& held) {
    struct stat st {};
    if (fstat(held.file.get(), &st) != 0) return ErrorFromErrno(errno);
    if (st.st_size < static_cast<off_t>(sizeof(SharedMutexFile))) return ERROR_FILE_CORRUPT;
    held.shared = Map(held.file.get());
    if (held.shared == nullptr) return ErrorFromErrno(errno);
    if (std::atomic_ref(held.shared->magic).load(std::memory_order_acquire) != kMagic ||
        held.shared->layout != kLayout || held.shared->pidNamespace != pidNamespace) {
        Unmap(held.shared);
        return ERROR_FILE_CORRUPT;
    }
    return ERROR_SUCCESS;
}

// Opens the file `name` in `place`. A copy under a strict umask may have
// left a file of ours that we may not open; the place is ours, so it is
// repaired.
int OpenInPlace(int place, const std::string& name) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(place, name.c_str(), kFlags);
    if (fd < 0 && errno == EACCES) {
        struct stat st {};
        if (fstatat(place, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && fchmodat(place, name.c_str(), 0600, 0) == 0) {
            fd = openat(place, name.c_str(), kFlags);
        } else {
            errno = EACCES;
        }
    }
    return fd;
}

enum class Look { kLive, kAbsent, kBusy, kFailed };

// Looks for a live mutex `name` in `place`. A file that nobody holds any more
// is left by handles that are all gone, closed or killed: its name is
// removed, so that the mutex is made afresh.
Look LookIn(int place, const std::string& name, std::uint64_t pidNamespace, Held& held,
            DWORD& error) {
    Fd fd(OpenInPlace(place, name));
    if (!fd) {
        if (errno == ENOENT) return Look::kAbsent;
        error = ErrorFromErrno(errno);
        return Look::kFailed;
    }
    if (error = CheckOurs(fd.get()); error != ERROR_SUCCESS) return Look::kFailed;
    if (const int e = TryLock(fd.get(), F_WRLCK); e == 0) {
        if (SameFile(fd.get(), place, name)) unlinkat(place, name.c_str(), 0);
        return Look::kAbsent;
    } else if (!InTheWay(e)) {
        error = ErrorFromErrno(e);
        return Look::kFailed;
    }
    // Held by others. If the shared lock is refused, or the name has gone
    // meanwhile, the last holder is removing it just now: look again.
    if (TryLock(fd.get(), F_RDLCK) != 0 || !SameFile(fd.get(), place, name)) return Look::kBusy;
    held.file = std::move(fd);
    if (error = Attach(pidNamespace, held); error != ERROR_SUCCESS) return Look::kFailed;
    return Look::kLive;
}

// Whether the target of a descriptor's link is the file `name` in one of the
// places, named or removed.
bool NamesFile(std::string_view target, const std::vector<UserPlace>& places,
               const std::string& name) {
    constexpr std::string_view kRemoved = " (deleted)";
    if (target.size() >= kRemoved.size() &&
        target.substr(target.size() - kRemoved.size()) == kRemoved) {
        target.remove_suffix(kRemoved.size());
    }
    const std::size_t slash = target.rfind('/');
    if (slash == std::string_view::npos || target.substr(slash + 1) != name) return false;
    return std::any_of(places.begin(), places.end(), [&](const UserPlace& place) {
        return target.substr(0, slash) == place.path;
    });
}

// A live mutex `name` that no place names any more: its file was removed
// from under the processes that hold it (by the clean-up at logout, or by
// hand). Their open descriptors are the only way left to reach it, so that a
// new opener shares with them instead of making a second mutex of the name.
bool FindSurvivor(const std::vector<UserPlace>& places, const std::string& name,
                  std::uint64_t pidNamespace, Held& held) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    const std::string self = std::to_string(getpid());
    bool found = false;
    while (!found) {
        const dirent* process = readdir(proc);
        if (process == nullptr) break;
        if (std::isdigit(static_cast<unsigned char>(process->d_name[0])) == 0 ||
            self == process->d_name) {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(proc), process->d_name, &st, 0) != 0 || st.st_uid != geteuid()) continue;
        const int fds = openat(dirfd(proc), (std::string(process->d_name) + "/fd").c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* list = fds >= 0 ? fdopendir(fds) : nullptr;
        if (list == nullptr) {
            if (fds >= 0) close(fds);
            continue;
        }
        while (const dirent* entry = readdir(list)) {
            char target[PATH_MAX];
            const ssize_t length = readlinkat(dirfd(list), entry->d_name, target, sizeof target);
            if (length <= 0 || length == sizeof target ||
                !NamesFile({target, static_cast<std::size_t>(length)}, places, name)) {
                continue;
            }
            Held candidate{Fd(openat(dirfd(list), entry->d_name, O_RDWR | O_NONBLOCK | O_CLOEXEC))};
            if (!candidate.file || CheckOurs(candidate.file.get()) != ERROR_SUCCESS) continue;
            // Live only while another process holds it.
            if (TryLock(candidate.file.get(), F_WRLCK) == 0 ||
                TryLock(candidate.file.get(), F_RDLCK) != 0 ||
                Attach(pidNamespace, candidate) != ERROR_SUCCESS) {
                continue;
            }
            held = std::move(candidate);
            found = true;
            break;
        }
        closedir(list);
    }
    closedir(proc);
    return found;
}

// Sets up the mutex in a private file that nobody else can reach yet.
DWORD SetUp(std::uint64_t pidNamespace, Held& held) {
    const int fd = held.file.get();
    // Whatever the umask made of it.
    if (fchmod(fd, 0600) != 0 || TryLock(fd, F_RDLCK) != 0) return ErrorFromErrno(errno);
    // Reserve the pages now: a full file system must fail here, not with a
    // fault when the mapping is first touched.
    if (int error = posix_fallocate(fd, 0, sizeof(SharedMutexFile)); error != 0) {
        if (error != EOPNOTSUPP && error != EINVAL) return ErrorFromErrno(error);
        if (ftruncate(fd, sizeof(SharedMutexFile)) != 0) return ErrorFromErrno(errno);
    }
    held.shared = Map(fd);
    if (held.shared == nullptr) return ErrorFromErrno(errno);
    if (int error = InitRobustRecursiveMutex(&held.shared->mutex, true); error != 0) {
        Unmap(held.shared);
        return ErrorFromErrno(error);
    }
    held.shared->pidNamespace = pidNamespace;
    held.shared->layout = kLayout;
    std::atomic_ref(held.shared->magic).store(kMagic, std::memory_order_release);
    return ERROR_SUCCESS;
}

enum class Made { kPublished, kLost, kFailed };

// Makes the mutex in private and publishes it whole, as `name` in `place`,
// with one link; it is held by this process (and locked by the calling
// thread when `lock`) before anyone else can open it. kLost: another process
// published the name first.
Made Make(int place, const std::string& name, std::uint64_t pidNamespace, bool lock, Held& held,
          DWORD& error) {
    static std::atomic<unsigned> made{0};
    std::string temporary;
    held.file.reset(openat(place, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!held.file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a named one nobody looks for.
        temporary = name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(made++);
        held.file.reset(openat(place, temporary.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!held.file) {
        error = ErrorFromErrno(errno);
        return Made::kFailed;
    }
    error = SetUp(pidNamespace, held);
    if (error == ERROR_SUCCESS && lock) pthread_mutex_lock(&held.shared->mutex);
    bool lost = false;
    if (error == ERROR_SUCCESS) {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(held.file.get());
        const int linked =
            temporary.empty()
                ? linkat(AT_FDCWD, unnamed.c_str(), place, name.c_str(), AT_SYMLINK_FOLLOW)
                : linkat(place, temporary.c_str(), place, name.c_str(), 0);
        lost = linked != 0 && errno == EEXIST;
        if (linked != 0) error = ErrorFromErrno(errno);
    }
    if (!temporary.empty()) unlinkat(place, temporary.c_str(), 0);
    if (error == ERROR_SUCCESS) return Made::kPublished;
    // A robust mutex stays on the locking thread's list until it is unlocked:
    // unlock it before its memory goes.
    if (held.shared != nullptr && lock) pthread_mutex_unlock(&held.shared->mutex);
    Unmap(held.shared);
    held.file.reset();
    return lost ? Made::kLost : Made::kFailed;
}

bool Passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

std::unique_ptr<MutexMemory> OpenNamedMutex(const std::string& name, bool lockIfCreated,
                                            bool& created, DWORD& error) {
    const std::optional<std::uint64_t> pidNamespace = PidNamespace();
    if (!pidNamespace) {
        error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    const std::string fileName = "mutex.pid-" + std::to_string(*pidNamespace) + "." + name;
    const std::vector<UserPlace> places = UserPlaces();
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, kPatienceMs);
    for (long pauseNs = 100'000;; pauseNs = std::min(pauseNs * 2, 20'000'000L)) {
        // A live mutex of the name wherever the user's objects may live, so
        // that copies started before and after a login or a logout share.
        bool busy = false;
        for (const UserPlace& candidate : places) {
            Fd place(OpenUserPlace(candidate, false));
            if (!place) continue;
            Held held;
            const Look look = LookIn(place.get(), fileName, *pidNamespace, held, error);
            if (look == Look::kFailed) return nullptr;
            if (look == Look::kLive) {
                created = false;
                return std::make_unique<FileMutex>(std::move(place), fileName, std::move(held));
            }
            busy = busy || look == Look::kBusy;
        }
        if (!busy) {
            if (Held held; FindSurvivor(places, fileName, *pidNamespace, held)) {
                created = false;
                return std::make_unique<FileMutex>(Fd(), fileName, std::move(held));
            }
            // None: made in the first place that takes it.
            DWORD firstError = ERROR_ACCESS_DENIED;
            bool tried = false;
            bool lost = false;
            for (const UserPlace& candidate : places) {
                Fd place(OpenUserPlace(candidate, true));
                if (!place) continue;
                Held held;
                const Made made =
                    Make(place.get(), fileName, *pidNamespace, lockIfCreated, held, error);
                if (made == Made::kPublished) {
                    created = true;
                    return std::make_unique<FileMutex>(std::move(place), fileName, std::move(held));
                }
                if (made == Made::kLost) {
                    lost = true;
                    break;
                }
                if (!tried) firstError = error;
                tried = true;
            }
            if (!lost) {
                error = firstError;
                return nullptr;
            }
        }
        if (Passed(deadline)) {
            error = ERROR_BUSY;
            return nullptr;
        }
        const timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace win32_internal
