// Where a mutex's pthread mutex lives: process memory, or a file shared by
// every process of the user.
#include "mutex_memory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace win32_internal {
namespace {

// The file behind a named mutex. `magic` is written last, once the mutex is
// set up, so a file cut short by a crash never passes for a mutex.
struct SharedMutexFile {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t reserved;
    pthread_mutex_t mutex;
};

constexpr std::uint64_t kMagic = 0x5845'5455'4d32'3357;  // "W32MUTEX"
constexpr std::uint32_t kLayout = 1u << 16 | sizeof(pthread_mutex_t);

// Byte ranges of the file used as open-file-description locks.
constexpr off_t kSetupLock = 0;  // held exclusively while a process sets up or opens
constexpr off_t kLiveLock = 1;   // held shared by every process with a live handle

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:  // EACCES, EPERM, EROFS, ELOOP (a link in our place), ...
            return ERROR_ACCESS_DENIED;
    }
}

// A descriptor closed when it goes out of scope unless released.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

int Lock(int fd, short type, off_t at, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// A directory descriptor, if `path` is a real directory (not a link) that
// belongs to the user and that nobody else may enter.
int OpenPrivateDirectory(const std::string& path) {
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return -1;
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return -1;
    return dir.release();
}

// The folder for named objects in the user's home, as the user database
// has it (not $HOME: every process of the user must find the same one), or
// empty when the user has no home of their own.
std::string HomePlace(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    struct stat st {};
    if (stat(found->pw_dir, &st) != 0 || st.st_uid != uid || (st.st_mode & 022) != 0) return {};
    return std::string(found->pw_dir) + "/.win32-objects";
}

// The per-user place for named objects: the user's runtime directory, else
// a private folder in the shared-memory file system. WIN32_OBJECTS_DIR
// replaces both (it must be private to the user as well).
//
// Anyone may make a folder in the shared-memory file system, so another user
// may take "win32-<uid>" before this user ever does. Then the place is a
// private folder in the user's home, where nobody else can make anything.
// Once that folder exists it comes before making the shared-memory one, so
// that every process of the user keeps agreeing on the place even after the
// other user's folder has gone.
int OpenUserPlace() {
    if (const char* dir = std::getenv("WIN32_OBJECTS_DIR"); dir != nullptr && *dir != '\0') {
        return OpenPrivateDirectory(dir);
    }
    const uid_t user = geteuid();
    const std::string uid = std::to_string(user);
    if (const int fd = OpenPrivateDirectory("/run/user/" + uid); fd >= 0) return fd;
    const std::string shm = "/dev/shm/win32-" + uid;
    if (const int fd = OpenPrivateDirectory(shm); fd >= 0) return fd;
    const std::string home = HomePlace(user);
    if (!home.empty()) {
        if (const int fd = OpenPrivateDirectory(home); fd >= 0) return fd;
    }
    mkdir(shm.c_str(), 0700);  // fails harmlessly when it exists; checked below
    if (const int fd = OpenPrivateDirectory(shm); fd >= 0) return fd;
    struct stat st {};
    if (home.empty() || lstat(shm.c_str(), &st) != 0 || st.st_uid == user) return -1;
    mkdir(home.c_str(), 0700);
    return OpenPrivateDirectory(home);
}

bool SameFile(int fd, int place, const std::string& name) {
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 &&
           fstatat(place, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

class FileMutex final : public MutexMemory {
  public:
    FileMutex(int place, std::string name, int fd, SharedMutexFile* file)
        : place_(place), name_(std::move(name)), fd_(fd), file_(file) {
        mutex_ = &file->mutex;
    }
    ~FileMutex() override {
        munmap(file_, sizeof(SharedMutexFile));
        // The last handle anywhere takes the name with it, as on the original
        // system. Never waits: if another process is opening the name just
        // now, the file stays for it.
        if (Lock(fd_, F_WRLCK, kSetupLock, false) == 0 &&
            Lock(fd_, F_WRLCK, kLiveLock, false) == 0 && SameFile(fd_, place_, name_)) {
            unlinkat(place_, name_.c_str(), 0);
        }
        close(fd_);  // drops this process's locks
        close(place_);
    }

  private:
    int place_;
    std::string name_;
    int fd_;
    SharedMutexFile* file_;
};

class ProcessMutex final : public MutexMemory {
  public:
    ProcessMutex() { mutex_ = &storage_; }
    ~ProcessMutex() override { pthread_mutex_destroy(&storage_); }

  private:
    pthread_mutex_t storage_{};
};

SharedMutexFile* Map(int fd) {
    void* at = mmap(nullptr, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<SharedMutexFile*>(at);
}

// Under the setup lock, with the live lock held exclusively: nobody else has
// the file, so whatever it holds is thrown away.
DWORD SetUp(int fd, SharedMutexFile*& file) {
    if (ftruncate(fd, 0) != 0) return ErrorFromErrno(errno);
    // Reserve the pages now: a full file system must fail here, not with a
    // fault when the mapping is first touched.
    if (int error = posix_fallocate(fd, 0, sizeof(SharedMutexFile)); error != 0) {
        if (error != EOPNOTSUPP && error != EINVAL) return ErrorFromErrno(error);
        if (ftruncate(fd, sizeof(SharedMutexFile)) != 0) return ErrorFromErrno(errno);
    }
    file = Map(fd);
    if (file == nullptr) return ErrorFromErrno(errno);
    if (int error = InitRobustRecursiveMutex(&file->mutex, true); error != 0) {
        munmap(file, sizeof(SharedMutexFile));
        return ErrorFromErrno(error);
    }
    file->layout = kLayout;
    std::atomic_ref(file->magic).store(kMagic, std::memory_order_release);
    return ERROR_SUCCESS;
}

// Under the setup lock, with a live lock of another process on the file.
DWORD Attach(int fd, SharedMutexFile*& file) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (st.st_size < static_cast<off_t>(sizeof(SharedMutexFile))) return ERROR_FILE_CORRUPT;
    file = Map(fd);
    if (file == nullptr) return ErrorFromErrno(errno);
    if (std::atomic_ref(file->magic).load(std::memory_order_acquire) != kMagic ||
        file->layout != kLayout) {
        munmap(file, sizeof(SharedMutexFile));
        return ERROR_FILE_CORRUPT;
    }
    return ERROR_SUCCESS;
}

}  // namespace

int InitRobustRecursiveMutex(pthread_mutex_t* mutex, bool shared) {
    pthread_mutexattr_t attr;
    if (int error = pthread_mutexattr_init(&attr); error != 0) return error;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Priority inheritance makes the kernel hand a released mutex straight to
    // the longest waiter, so a thread that releases and waits again at once
    // queues behind the others instead of taking the mutex back.
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    int error = pthread_mutex_init(mutex, &attr);
    if (error == ENOTSUP) {  // no priority-inheriting futexes on this kernel
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
        error = pthread_mutex_init(mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return error;
}

std::unique_ptr<MutexMemory> MakeProcessMutex(DWORD& error) {
    auto memory = std::make_unique<ProcessMutex>();
    if (int e = InitRobustRecursiveMutex(memory->Mutex(), false); e != 0) {
        error = ErrorFromErrno(e);
        return nullptr;
    }
    return memory;
}

std::unique_ptr<MutexMemory> OpenNamedMutex(const std::string& name, bool lockIfCreated,
                                            bool& created, DWORD& error) {
    Fd place(OpenUserPlace());
    if (place.get() < 0) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    const std::string file_name = "mutex." + name;
    // The last closer may unlink the name between our open and our setup
    // lock; then the file we hold is no longer the name's, and we open again.
    int named = -1;
    struct stat st {};
    for (int attempt = 0; named < 0; ++attempt) {
        Fd opened(openat(place.get(), file_name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (opened.get() < 0) {
            error = ErrorFromErrno(errno);
            return nullptr;
        }
        if (fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (int e = Lock(opened.get(), F_WRLCK, kSetupLock, true); e != 0) {
            error = ErrorFromErrno(e);
            return nullptr;
        }
        if (SameFile(opened.get(), place.get(), file_name)) {
            named = opened.release();
        } else if (attempt == 16) {
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
    }
    Fd fd(named);
    SharedMutexFile* file = nullptr;
    created = Lock(fd.get(), F_WRLCK, kLiveLock, false) == 0;
    if (created) {
        if ((st.st_mode & 077) != 0) fchmod(fd.get(), 0600);
        error = SetUp(fd.get(), file);
        if (error == ERROR_SUCCESS && lockIfCreated) pthread_mutex_lock(&file->mutex);
    } else {
        // Only a process under the setup lock ever holds the live lock
        // exclusively, so the shared one is granted at once.
        error = Attach(fd.get(), file);
    }
    // Turning an exclusive live lock into a shared one is atomic for
    // open-file-description locks.
    if (error == ERROR_SUCCESS) {
        if (int e = Lock(fd.get(), F_RDLCK, kLiveLock, false); e != 0) {
            munmap(file, sizeof(SharedMutexFile));
            error = ErrorFromErrno(e);
        }
    }
    Lock(fd.get(), F_UNLCK, kSetupLock, false);
    if (error != ERROR_SUCCESS) return nullptr;
    return std::make_unique<FileMutex>(place.release(), file_name, fd.release(), file);
}

}  // namespace win32_internal
