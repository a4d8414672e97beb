// The file behind a named mutex: found, shared and given up by processes that
// never wait on one another (see mutex_file.h).
#include "mutex_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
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

// The longest name a file can tell; CreateMutexA accepts shorter ones only.
constexpr std::size_t kNameField = 256;

// The file's contents. `magic` is written last, before the file is
// published, so a file that passes for a mutex is a whole one. The file says
// whose it is (name, PID namespace, places), so that one removed from under
// its holders is still told apart from every other by what it holds.
struct SharedMutexFile {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t nameLength;
    std::uint64_t pidNamespace;  // whose thread ids the mutex records
    std::uint64_t scope;         // a hash of PlacesScope() of its maker
    char name[kNameField];
    pthread_mutex_t mutex;
    WaitCounts counts;
};

constexpr std::uint64_t kMagic = 0x5845'5455'4d32'3357;  // "W32MUTEX"
constexpr std::uint32_t kLayout = 5u << 16 | sizeof(pthread_mutex_t);

// Who the file belongs to, as its header must say.
struct Identity {
    std::string name;
    std::uint64_t pidNamespace;
    std::uint64_t scope;
};

// Byte 0 of the file, as an open-file-description lock: held shared by every
// process with a live handle; held exclusively only to remove the name of a
// file that nobody holds any more.
constexpr off_t kLiveLock = 0;

// Byte 1, held shared by every process that has a thread waiting on the
// mutex just now. A releaser asks whether another process holds it; the
// kernel drops it with its holder, so a process that ended inside a wait is
// never counted.
constexpr off_t kWaitingLock = 1;

// How long an opener keeps trying while another process removes the name.
// That takes two system calls; only a stopped or hostile process holds the
// lock longer, and then the opener fails rather than hang its caller.
constexpr DWORD kPatienceMs = 500;

// Far past the file's end, one byte for each name (by a hash of it), held
// shared by every process with a live handle beside a shared flock on the
// whole file. /proc/locks shows both with the file's device and inode, and
// the flock with its holder's process id: that is how an opener finds the
// holders of a file that no place names any more without looking through
// every process.
constexpr off_t kNameLocks = off_t{1} << 40;

// And one byte for the number of the holder's descriptor of the file, so
// that the opener tries that descriptor of each holder instead of looking
// through all of them.
constexpr off_t kDescriptorLocks = off_t{1} << 42;
constexpr off_t kDescriptorLocksEnd = kDescriptorLocks + (off_t{1} << 31);

// Takes or drops a lock on one byte without waiting: 0, or an errno value
// (EAGAIN or EACCES when another process's lock is in the way).
int TryLock(int fd, short type, off_t at = kLiveLock) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    while (fcntl(fd, F_OFD_SETLK, &range) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Whether a lock was refused because another open file description holds
// a conflicting one.
bool LockHeldByAnother(int error) {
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

std::uint64_t Hash(std::string_view text, std::uint64_t hash = 0xcbf2'9ce4'8422'2325) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100'0000'01b3;
    }
    return hash;
}

// The byte of kNameLocks that the holders of `fileName` (which carries the
// PID namespace) in places of `scope` hold.
off_t NameLockOf(std::uint64_t scope, const std::string& fileName) {
    return kNameLocks + static_cast<off_t>(Hash(fileName, scope) % (std::uint64_t{1} << 40));
}

DWORD CheckOurs(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_CANT_ACCESS_FILE;
    if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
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

// Takes the locks by which openers find a file no place names any more (see
// kNameLocks). Taken once the file is published or found, never before: a
// file that a maker has yet to publish is not anyone's survivor.
DWORD TakeNameLocks(int fd, off_t nameLock) {
    if (const int e = TryLock(fd, F_RDLCK, nameLock); e != 0) return ErrorFromErrno(e);
    if (const int e = TryLock(fd, F_RDLCK, kDescriptorLocks + fd); e != 0) {
        return ErrorFromErrno(e);
    }
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

class FileMutex;

// Every named mutex this process holds, for the end of the process (see
// RemoveNamesHeldLastAtProcessEnd). Never destroyed: threads may still close
// handles while the process ends.
struct HeldFiles {
    std::mutex lock;
    std::vector<FileMutex*> files;
};

HeldFiles& Files() {
    static auto* files = new HeldFiles;
    return *files;
}

// The last handle anywhere takes the name with it, as a Win32 object goes
// with its last handle. Never waits: when any other process holds the file,
// or is opening it just now, the name stays.
void RemoveNameIfLastHolder(int file, int place, const std::string& name) {
    if (place >= 0 && TryLock(file, F_WRLCK) == 0 && SameFile(file, place, name)) {
        unlinkat(place, name.c_str(), 0);
    }
}

class FileMutex final : public MutexMemory {
  public:
    // `place` is where `name` names the file, or none for a file that no
    // place names any more.
    FileMutex(Fd place, std::string name, Held held)
        : place_(std::move(place)), name_(std::move(name)), held_(std::move(held)) {
        mutex_ = &held_.shared->mutex;
        counts_ = &held_.shared->counts;
        std::lock_guard guard(Files().lock);
        Files().files.push_back(this);
    }
    ~FileMutex() override {
        {
            std::lock_guard guard(Files().lock);
            auto& files = Files().files;
            files.erase(std::find(files.begin(), files.end(), this));
        }
        Unmap(held_.shared);
        RemoveNameIfLastHolder(held_.file.get(), place_.get(), name_);
    }  // closing the file drops this process's locks

    void SetThisProcessWaiting(bool waiting) override {
        // Refused only for want of memory: then other processes do not step
        // back for this one's waiters, which costs turn-taking, never
        // exclusion.
        TryLock(held_.file.get(), waiting ? F_RDLCK : F_UNLCK, kWaitingLock);
    }

    bool OthersWaiting() const override {
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = kWaitingLock;
        range.l_len = 1;
        // This process's own lock never conflicts with the query.
        return fcntl(held_.file.get(), F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    }

    void RemoveNameIfLastHolderLocked() const {
        RemoveNameIfLastHolder(held_.file.get(), place_.get(), name_);
    }

  private:
    Fd place_;
    std::string name_;
    Held held_;
};

bool NamesItself(const SharedMutexFile& shared, const std::string& name) {
    return shared.nameLength == name.size() && name.size() <= kNameField &&
           std::memcmp(shared.name, name.data(), name.size()) == 0;
}

// Maps a file that a live handle holds, if it is a whole mutex of this layer
// for this name and PID namespace (and for this scope when `checkScope`: a
// named file is in a place of ours whatever its maker called the place).
DWORD Attach(const Identity& identity, bool checkScope, Held& held) {
    struct stat st {};
    if (fstat(held.file.get(), &st) != 0) return ErrorFromErrno(errno);
    if (st.st_size < static_cast<off_t>(sizeof(SharedMutexFile))) return ERROR_FILE_CORRUPT;
    held.shared = Map(held.file.get());
    if (held.shared == nullptr) return ErrorFromErrno(errno);
    if (std::atomic_ref(held.shared->magic).load(std::memory_order_acquire) != kMagic ||
        held.shared->layout != kLayout || held.shared->pidNamespace != identity.pidNamespace ||
        !NamesItself(*held.shared, identity.name) ||
        (checkScope && held.shared->scope != identity.scope)) {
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
Look LookIn(int place, const std::string& fileName, const Identity& identity, off_t nameLock,
            Held& held, DWORD& error) {
    Fd fd(OpenInPlace(place, fileName));
    if (!fd) {
        if (errno == ENOENT) return Look::kAbsent;
        error = ErrorFromErrno(errno);
        return Look::kFailed;
    }
    if (error = CheckOurs(fd.get()); error != ERROR_SUCCESS) return Look::kFailed;
    if (const int e = TryLock(fd.get(), F_WRLCK); e == 0) {
        if (SameFile(fd.get(), place, fileName)) unlinkat(place, fileName.c_str(), 0);
        return Look::kAbsent;
    } else if (!LockHeldByAnother(e)) {
        error = ErrorFromErrno(e);
        return Look::kFailed;
    }
    // Held by others. If the shared lock is refused, or the name has gone
    // meanwhile, the last holder is removing it just now: look again.
    if (TryLock(fd.get(), F_RDLCK) != 0 || !SameFile(fd.get(), place, fileName)) return Look::kBusy;
    held.file = std::move(fd);
    if (error = Attach(identity, false, held); error != ERROR_SUCCESS) return Look::kFailed;
    if (error = TakeNameLocks(held.file.get(), nameLock); error != ERROR_SUCCESS) {
        Unmap(held.shared);
        return Look::kFailed;
    }
    return Look::kLive;
}

// A file as /proc/locks names it: the device's major and minor number and
// the inode.
struct LockedFile {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    bool operator==(const LockedFile&) const = default;
};

// The files whose byte `nameLock` is locked, and the processes holding a
// flock on them (process id and file), from one read of /proc/locks.
struct NameHolders {
    std::vector<LockedFile> files;
    std::vector<std::pair<pid_t, LockedFile>> flocks;
    std::vector<std::pair<int, LockedFile>> descriptors;  // see kDescriptorLocks
};

bool ReadAll(const char* path, std::string& text) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Lines such as "2: OFDLCK ADVISORY READ -1 00:1b:2 1099511640121 1099511640121"
// and "1: FLOCK ADVISORY READ 17027 00:1b:2 0 EOF"; a blocked request's line
// has "->" after the number and holds nothing.
NameHolders ReadNameHolders(off_t nameLock) {
    NameHolders found;
    std::string text;
    if (!ReadAll("/proc/locks", text)) return found;
    const std::string at = std::to_string(nameLock);
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        long pid = 0;
        LockedFile file;
        char from[32] = {};
        char to[32] = {};
        const char* fields = std::strchr(line.c_str(), ':');
        if (fields == nullptr || line.find("->") != std::string::npos ||
            std::sscanf(fields + 1, "%15s %15s %15s %ld %x:%x:%lu %31s %31s", kind, mode, access,
                        &pid, &file.major, &file.minor, &file.inode, from, to) != 9) {
            continue;
        }
        const long long start = std::strtoll(from, nullptr, 10);
        if (std::strcmp(kind, "OFDLCK") == 0 && at == from && at == to) {
            found.files.push_back(file);
        } else if (std::strcmp(kind, "OFDLCK") == 0 && start >= kDescriptorLocks &&
                   start < kDescriptorLocksEnd && std::strcmp(from, to) == 0) {
            found.descriptors.emplace_back(static_cast<int>(start - kDescriptorLocks), file);
        } else if (std::strcmp(kind, "FLOCK") == 0 && pid > 0) {
            found.flocks.emplace_back(static_cast<pid_t>(pid), file);
        }
    }
    return found;
}

// The effective user of a process, from its status (readable even where its
// descriptors are not).
std::optional<uid_t> UserOf(pid_t pid) {
    std::string status;
    if (!ReadAll(("/proc/" + std::to_string(pid) + "/status").c_str(), status)) return std::nullopt;
    const std::size_t at = status.find("\nUid:");
    unsigned long real = 0;
    unsigned long effective = 0;
    if (at == std::string::npos ||
        std::sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) {
        return std::nullopt;
    }
    return static_cast<uid_t>(effective);
}

enum class Survivor { kFound, kNone, kUnreachable };

LockedFile FileOf(const struct stat& st) {
    return {major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino)};
}

// Opens the descriptor `entry` of the process folder `fds` if it is a live
// removed mutex that says it is `identity`'s, and holds it in `held`.
Survivor TryDescriptor(int fds, const char* entry, const Identity& identity, off_t nameLock,
                       Held& held) {
    Held candidate{Fd(openat(fds, entry, O_RDWR | O_NONBLOCK | O_CLOEXEC))};
    if (!candidate.file) {
        return errno == EACCES || errno == EPERM ? Survivor::kUnreachable : Survivor::kNone;
    }
    // Ours, still removed, and live only while another process holds it.
    struct stat opened {};
    if (CheckOurs(candidate.file.get()) != ERROR_SUCCESS ||
        fstat(candidate.file.get(), &opened) != 0 || opened.st_nlink != 0 ||
        TryLock(candidate.file.get(), F_WRLCK) == 0 ||
        TryLock(candidate.file.get(), F_RDLCK) != 0 ||
        Attach(identity, true, candidate) != ERROR_SUCCESS) {
        return Survivor::kNone;
    }
    if (TakeNameLocks(candidate.file.get(), nameLock) != ERROR_SUCCESS) {
        Unmap(candidate.shared);
        return Survivor::kNone;
    }
    held = std::move(candidate);
    return Survivor::kFound;
}

// Whether the descriptors of `pid` reach a live removed mutex that says it is
// `identity`'s, among `files`; if so it is held in `held`. The descriptors
// the holders' locks name are tried first; only when none of them is one of
// the files (a holder that took its locks differently) are all looked at.
Survivor LookThrough(pid_t pid, const NameHolders& holders, const Identity& identity,
                     off_t nameLock, Held& held) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    Fd fds(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) {
        // A process of ours that is not dumpable hides its descriptors.
        const bool ours = (errno == EACCES || errno == EPERM) && UserOf(pid) == geteuid();
        return ours ? Survivor::kUnreachable : Survivor::kNone;
    }
    const auto isCandidate = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_nlink == 0 &&
               std::find(holders.files.begin(), holders.files.end(), FileOf(st)) !=
                   holders.files.end();
    };
    Survivor result = Survivor::kNone;
    bool hinted = false;
    for (const auto& [number, file] : holders.descriptors) {
        const std::string entry = std::to_string(number);
        struct stat st {};
        if (std::find(holders.files.begin(), holders.files.end(), file) == holders.files.end() ||
            fstatat(fds.get(), entry.c_str(), &st, 0) != 0 || FileOf(st) != file ||
            !isCandidate(st)) {
            continue;
        }
        hinted = true;
        const Survivor tried = TryDescriptor(fds.get(), entry.c_str(), identity, nameLock, held);
        if (tried == Survivor::kFound) return tried;
        if (tried == Survivor::kUnreachable) result = tried;
    }
    if (hinted) return result;
    DIR* list = fdopendir(fds.get());
    if (list == nullptr) return result;
    fds.release();
    while (const dirent* entry = readdir(list)) {
        struct stat st {};
        if (entry->d_name[0] == '.' || fstatat(dirfd(list), entry->d_name, &st, 0) != 0 ||
            !isCandidate(st)) {
            continue;
        }
        const Survivor tried = TryDescriptor(dirfd(list), entry->d_name, identity, nameLock, held);
        if (tried == Survivor::kFound) {
            result = tried;
            break;
        }
        if (tried == Survivor::kUnreachable) result = tried;
    }
    closedir(list);
    return result;
}

// A live mutex of this name that no place names any more: its file was
// removed from under the processes that hold it (by the clean-up at logout,
// or by hand). Their open descriptors are the only way left to reach it, so
// that a new opener shares with them instead of making a second mutex of the
// name. /proc/locks names the files and their holders (see kNameLocks); the
// file's own header decides whether it is this mutex.
Survivor FindSurvivor(const Identity& identity, off_t nameLock, Held& held) {
    const NameHolders holders = ReadNameHolders(nameLock);
    if (holders.files.empty()) return Survivor::kNone;
    const pid_t self = getpid();
    std::vector<pid_t> looked;
    bool unreachable = false;
    for (const auto& [pid, file] : holders.flocks) {
        if (pid == self || std::find(looked.begin(), looked.end(), pid) != looked.end() ||
            std::find(holders.files.begin(), holders.files.end(), file) == holders.files.end()) {
            continue;
        }
        looked.push_back(pid);
        const Survivor survivor = LookThrough(pid, holders, identity, nameLock, held);
        if (survivor == Survivor::kFound) return survivor;
        unreachable = unreachable || survivor == Survivor::kUnreachable;
    }
    return unreachable ? Survivor::kUnreachable : Survivor::kNone;
}

// Sets up the mutex in a private file that nobody else can reach yet.
DWORD SetUp(const Identity& identity, Held& held) {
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
    held.shared->pidNamespace = identity.pidNamespace;
    held.shared->scope = identity.scope;
    held.shared->nameLength = static_cast<std::uint32_t>(identity.name.size());
    std::memcpy(held.shared->name, identity.name.data(), identity.name.size());
    held.shared->layout = kLayout;
    std::atomic_ref(held.shared->magic).store(kMagic, std::memory_order_release);
    return ERROR_SUCCESS;
}

enum class Made { kPublished, kLost, kFailed };

// Makes the mutex in private and publishes it whole, as `fileName` in
// `place`, with one link; it is held by this process (and locked by the
// calling thread when `lock`) before anyone else can open it. kLost: another
// process published the name first.
Made Make(int place, const std::string& fileName, const Identity& identity, off_t nameLock,
          bool lock, Held& held, DWORD& error) {
    static std::atomic<unsigned> made{0};
    std::string temporary;
    held.file.reset(openat(place, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!held.file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a named one nobody looks for.
        temporary = fileName + ".new-" + std::to_string(getpid()) + "-" + std::to_string(made++);
        held.file.reset(openat(place, temporary.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!held.file) {
        error = ErrorFromErrno(errno);
        return Made::kFailed;
    }
    error = SetUp(identity, held);
    if (error == ERROR_SUCCESS && lock) pthread_mutex_lock(&held.shared->mutex);
    bool lost = false;
    if (error == ERROR_SUCCESS) {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(held.file.get());
        const int linked =
            temporary.empty()
                ? linkat(AT_FDCWD, unnamed.c_str(), place, fileName.c_str(), AT_SYMLINK_FOLLOW)
                : linkat(place, temporary.c_str(), place, fileName.c_str(), 0);
        lost = linked != 0 && errno == EEXIST;
        if (linked != 0) error = ErrorFromErrno(errno);
    }
    if (!temporary.empty()) unlinkat(place, temporary.c_str(), 0);
    if (error == ERROR_SUCCESS) {
        error = TakeNameLocks(held.file.get(), nameLock);
        // Published, but not findable once removed: given up, with its name.
        if (error != ERROR_SUCCESS && TryLock(held.file.get(), F_WRLCK) == 0 &&
            SameFile(held.file.get(), place, fileName)) {
            unlinkat(place, fileName.c_str(), 0);
        }
    }
    if (error == ERROR_SUCCESS) return Made::kPublished;
    // A robust mutex stays on the locking thread's list until it is unlocked:
    // unlock it before its memory goes.
    if (held.shared != nullptr && lock) pthread_mutex_unlock(&held.shared->mutex);
    Unmap(held.shared);
    held.file.reset();
    return lost ? Made::kLost : Made::kFailed;
}

// Of the codes the places gave, the one that says most about why none could
// be used: a missing place says nothing when another one failed.
void KeepTellingError(DWORD candidate, DWORD& kept) {
    if (kept == ERROR_SUCCESS || kept == ERROR_PATH_NOT_FOUND) kept = candidate;
}

}  // namespace

std::unique_ptr<MutexMemory> OpenNamedMutex(const std::string& name, bool lockIfCreated,
                                            bool& created, DWORD& error) {
    const std::optional<std::uint64_t> pidNamespace = PidNamespace();
    if (!pidNamespace) {
        error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    if (name.size() > kNameField) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    const std::string fileName = "mutex.pid-" + std::to_string(*pidNamespace) + "." + name;
    const Identity identity{name, *pidNamespace, Hash(PlacesScope())};
    const off_t nameLock = NameLockOf(identity.scope, fileName);
    const std::vector<UserPlace> places = UserPlaces();
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, kPatienceMs);
    int unreachableLooks = 0;
    for (long pauseNs = 100'000;; pauseNs = std::min(pauseNs * 2, 20'000'000L)) {
        // A live mutex of the name wherever the user's objects may live, so
        // that copies started before and after a login or a logout share.
        bool busy = false;
        bool unreachable = false;
        DWORD placeError = ERROR_SUCCESS;
        for (const UserPlace& candidate : places) {
            DWORD opened = ERROR_SUCCESS;
            Fd place(OpenUserPlace(candidate, false, opened));
            if (!place) {
                KeepTellingError(opened, placeError);
                continue;
            }
            Held held;
            const Look look = LookIn(place.get(), fileName, identity, nameLock, held, error);
            if (look == Look::kFailed) return nullptr;
            if (look == Look::kLive) {
                created = false;
                return std::make_unique<FileMutex>(std::move(place), fileName, std::move(held));
            }
            busy = busy || look == Look::kBusy;
        }
        // No place could even be looked in for want of descriptors: that is
        // the cause, whatever making would say.
        if (placeError == ERROR_TOO_MANY_OPEN_FILES) {
            error = placeError;
            return nullptr;
        }
        if (!busy) {
            Held held;
            const Survivor survivor = FindSurvivor(identity, nameLock, held);
            if (survivor == Survivor::kFound) {
                created = false;
                return std::make_unique<FileMutex>(Fd(), fileName, std::move(held));
            }
            // Holders take the name's locks only once the file is published,
            // so one we cannot reach holds a file that was named: looked for
            // by its name once more, in case we looked between its link and
            // our look at the places, then given up on; never made anew.
            unreachable = survivor == Survivor::kUnreachable;
            if (unreachable && ++unreachableLooks > 1) {
                error = ERROR_SHARING_VIOLATION;
                return nullptr;
            }
        }
        if (!busy && !unreachable) {
            // None: made in the first place that takes it.
            DWORD firstError = ERROR_SUCCESS;
            bool lost = false;
            for (const UserPlace& candidate : places) {
                DWORD opened = ERROR_SUCCESS;
                Fd place(OpenUserPlace(candidate, true, opened));
                if (!place) {
                    KeepTellingError(opened, firstError);
                    continue;
                }
                Held held;
                const Made made =
                    Make(place.get(), fileName, identity, nameLock, lockIfCreated, held, error);
                if (made == Made::kPublished) {
                    created = true;
                    return std::make_unique<FileMutex>(std::move(place), fileName, std::move(held));
                }
                if (made == Made::kLost) {
                    lost = true;
                    break;
                }
                KeepTellingError(error, firstError);
            }
            if (!lost) {
                error = firstError == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : firstError;
                return nullptr;
            }
        }
        if (DeadlinePassed(deadline)) {
            error = unreachable ? ERROR_SHARING_VIOLATION : ERROR_BUSY;
            return nullptr;
        }
        const timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
    }
}

void RemoveNamesHeldLastAtProcessEnd() {
    HeldFiles& files = Files();
    // Kept locked: no handle is closed, and no file unmapped, from here to
    // the end of the process.
    files.lock.lock();
    for (const FileMutex* file : files.files) file->RemoveNameIfLastHolderLocked();
}

}  // namespace win32_internal
