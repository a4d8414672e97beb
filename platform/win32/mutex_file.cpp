// The file behind a named mutex: made, published, opened, held and removed by
// processes that never wait on one another (see mutex_file.h). How an opener
// reaches a file that no folder names any more is removed_file_holders.cpp.
#include "mutex_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"
#include "object_folders.h"
#include "removed_file_holders.h"
#include "unix_file.h"

namespace win32_internal {
namespace {

// The file's contents. `magic` is written last, before the file is
// published, so a file that passes for a mutex is a whole one. The file says
// whose it is (name, PID namespace, folders), so that one removed from under
// its holders is still told apart from every other by what it holds.
struct SharedMutexFile {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t nameLength;
    std::uint64_t pidNamespace;  // whose thread ids the mutex records
    std::uint64_t foldersKey;    // a hash of ObjectFoldersKey() of its maker
    char name[kLongestMutexName];
    WaiterQueue queue;
};

constexpr std::uint64_t kMagic = 0x5845'5455'4d32'3357;  // "W32MUTEX"
constexpr std::uint32_t kLayout = 7u << 16 | sizeof(WaiterQueue);

// Byte 0 of the file, as an open-file-description lock: held shared by every
// process with a live handle; held exclusively only to remove the name of a
// file that nobody holds any more.
constexpr off_t kLiveLock = 0;

// How long an opener keeps trying while another process removes the name.
// That takes two system calls; only a stopped or hostile process holds the
// lock longer, and then the opener fails rather than hang its caller.
constexpr DWORD kRemovalWaitBoundMs = 500;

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

bool SameFile(int fd, int folder, const std::string& name) {
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 &&
           fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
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

// ERROR_SUCCESS for a regular file of this process's user, else why not:
// the one check of what an opener finds, by name or through a holder.
DWORD OwnRegularFileError(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return ERROR_CANT_ACCESS_FILE;
    if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

SharedMutexFile* Map(int fd) {
    void* at = mmap(nullptr, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<SharedMutexFile*>(at);
}

// A file of ours, mapped, with what this process maps to say it holds it.
struct MappedFile {
    Fd file{};
    SharedMutexFile* shared = nullptr;
    void* descriptorNumber = nullptr;  // see MapDescriptorNumber
    HolderSockets holderSockets{};     // see ListenAsHolder
};

void Unmap(MappedFile& mapped) {
    if (mapped.shared != nullptr) munmap(mapped.shared, sizeof(SharedMutexFile));
    if (mapped.descriptorNumber != nullptr) munmap(mapped.descriptorNumber, PageSize());
    mapped.shared = nullptr;
    mapped.descriptorNumber = nullptr;
}

// Makes this process a holder that an opener can find once no folder names
// the file: a second mapping of the file, one page that is never touched, at
// the page whose number is the descriptor's plus one. /proc/<pid>/maps of the
// holder then shows the file's inode, " (deleted)" once it is removed, and
// where to open it (/proc/<pid>/fd/<number>), to the user's own processes
// only. Mapping past a file's end is allowed; only touching it would fault.
// Done once the file is published or found, never before: a file that a
// maker has yet to publish is nobody's survivor.
DWORD MapDescriptorNumber(MappedFile& mapped) {
    void* at = mmap(nullptr, PageSize(), PROT_NONE, MAP_SHARED, mapped.file.get(),
                    DescriptorNumberOffset(mapped.file.get()));
    if (at == MAP_FAILED) return ErrorFromErrno(errno);
    mapped.descriptorNumber = at;
    return ERROR_SUCCESS;
}

// The last handle anywhere takes the name with it, as a Win32 object goes
// with its last handle. Never waits: when any other process holds the file,
// or is opening it just now, the name stays. 0 when nobody else holds the
// file (then its name is removed, if `folder` still names it so), else the
// errno value of the refused exclusive lock.
int RemoveNameIfNobodyElseHolds(int file, int folder, const std::string& name) {
    const int refused = TryLock(file, F_WRLCK);
    if (refused == 0 && folder >= 0 && SameFile(file, folder, name)) {
        unlinkat(folder, name.c_str(), 0);
    }
    return refused;
}

class FileMutex;

// Every named mutex this process holds, for the end of the process (see
// RemoveNamesHeldLastAtProcessEnd) and for a fork (see HoldFilesInForkedChild).
// Never destroyed: threads may still close handles while the process ends.
struct OpenFiles {
    std::mutex lock;
    std::vector<FileMutex*> files;
    // Between the two halves of a fork: for each file, a description of its
    // own for the child (see PrepareFilesForFork), or -1.
    std::vector<int> forChild;
};

OpenFiles& Files() {
    static auto* files = new OpenFiles;
    return *files;
}

class FileMutex final : public MutexMemory {
  public:
    // `folder` is where `fileName` names the file, or none for a file that
    // no folder names any more.
    FileMutex(Fd folder, std::string fileName, const MutexIdentity& identity, MappedFile mapped)
        : folder_(std::move(folder)),
          fileName_(std::move(fileName)),
          identity_(identity),
          mapped_(std::move(mapped)) {
        queue_ = &mapped_.shared->queue;
        std::lock_guard guard(Files().lock);
        Files().files.push_back(this);
    }
    ~FileMutex() override {
        {
            std::lock_guard guard(Files().lock);
            auto& files = Files().files;
            files.erase(std::find(files.begin(), files.end(), this));
        }
        Unmap(mapped_);
        if (mapped_.file) RemoveNameIfNobodyElseHolds(mapped_.file.get(), folder_.get(), fileName_);
    }  // closing the file drops this process's locks

    // At the end of the process, with the list of files kept locked.
    void RemoveNameIfNobodyElseHoldsAtEnd() const {
        if (mapped_.file) RemoveNameIfNobodyElseHolds(mapped_.file.get(), folder_.get(), fileName_);
    }

    int Descriptor() const { return mapped_.file.get(); }

    // In a forked child, whose descriptor now names a description of its
    // own: the mappings, which still use the parent's and would keep its
    // locks alive as long as the child lives, are made again through it, at
    // the same addresses, so that every pointer into them stays valid.
    bool RemapAfterFork() {
        const int fd = mapped_.file.get();
        if (mmap(mapped_.shared, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
            return false;
        }
        return mapped_.descriptorNumber == nullptr ||
               mmap(mapped_.descriptorNumber, PageSize(), PROT_NONE, MAP_SHARED | MAP_FIXED, fd,
                    DescriptorNumberOffset(fd)) != MAP_FAILED;
    }

    // In a child made by fork: the sockets it shares with its parent name
    // the parent, so the child listens at an address of its own.
    // Refused (no descriptor left), the child is found through its parent
    // while the parent holds the name.
    void ListenAgainAsHolder() {
        HolderSockets own;
        if (ListenAsHolder(identity_, own) == 0) mapped_.holderSockets = std::move(own);
    }

    // In a forked child that could not get a description of its own: the
    // parent's stays the parent's. The child lets go of it, mappings and
    // sockets included (plain memory takes the mappings' place, so that
    // nothing points nowhere), and its uses of the mutex fail.
    void GiveUpAfterFork() {
        // Should plain memory be refused, the inherited mappings stay: they
        // keep the parent's description open longer, and nothing else.
        (void)mmap(mapped_.shared, sizeof(SharedMutexFile), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (mapped_.descriptorNumber != nullptr) {
            (void)mmap(mapped_.descriptorNumber, PageSize(), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        }
        mapped_.holderSockets = HolderSockets{};  // the child's copies; the parent's stay bound
        mapped_.file.reset();  // closes only the child's descriptor: the locks stay the parent's
        unusable_ = ERROR_TOO_MANY_OPEN_FILES;
    }

  private:
    Fd folder_;
    std::string fileName_;
    MutexIdentity identity_;
    MappedFile mapped_;
};

bool HeaderHasName(const SharedMutexFile& shared, const std::string& name) {
    return shared.nameLength == name.size() && name.size() <= kLongestMutexName &&
           std::memcmp(shared.name, name.data(), name.size()) == 0;
}

// Maps a file that a live handle holds, if it is a whole mutex of this layer
// for this name and PID namespace (and for this scope when `checkScope`: a
// named file is in a folder of ours whatever its maker called the folder).
DWORD MapIfMutexOf(const MutexIdentity& identity, bool checkFolders, MappedFile& mapped) {
    struct stat st {};
    if (fstat(mapped.file.get(), &st) != 0) return ErrorFromErrno(errno);
    if (const DWORD error = OwnRegularFileError(st); error != ERROR_SUCCESS) return error;
    if (st.st_size < static_cast<off_t>(sizeof(SharedMutexFile))) return ERROR_FILE_CORRUPT;
    mapped.shared = Map(mapped.file.get());
    if (mapped.shared == nullptr) return ErrorFromErrno(errno);
    if (std::atomic_ref(mapped.shared->magic).load(std::memory_order_acquire) != kMagic ||
        mapped.shared->layout != kLayout || mapped.shared->pidNamespace != identity.pidNamespace ||
        !HeaderHasName(*mapped.shared, identity.name) ||
        (checkFolders && mapped.shared->foldersKey != identity.foldersKey)) {
        Unmap(mapped);
        return ERROR_FILE_CORRUPT;
    }
    return ERROR_SUCCESS;
}

// Opens the file `fileName` in `folder` if it is a regular file of this
// user's; else -1 with `error` set. A copy under a strict umask may have
// left a file of ours that we may not open; the folder is ours, so it is
// repaired.
int OpenOwnFileInFolder(int folder, const std::string& fileName, DWORD& error) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fd(openat(folder, fileName.c_str(), kFlags));
    struct stat st {};
    if (!fd && errno == EACCES) {
        if (fstatat(folder, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = ErrorFromErrno(errno);
            return -1;
        }
        if (error = OwnRegularFileError(st); error != ERROR_SUCCESS) return -1;
        if (fchmodat(folder, fileName.c_str(), 0600, 0) != 0) {
            error = ErrorFromErrno(EACCES);
            return -1;
        }
        fd.reset(openat(folder, fileName.c_str(), kFlags));
    }
    if (!fd) {
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
        return -1;
    }
    if (fstat(fd.get(), &st) != 0) {
        error = ErrorFromErrno(errno);
        return -1;
    }
    if (error = OwnRegularFileError(st); error != ERROR_SUCCESS) return -1;
    return fd.release();
}

// Makes this process a holder that an opener finds once no folder names the
// file: the page that tells the descriptor's number, and a listening socket
// at one of the name's holder addresses (see removed_file_holders.h). No
// free address is no failure: the other holders find the file; no socket to
// be had (no descriptor left) is.
DWORD BecomeFindable(const MutexIdentity& identity, MappedFile& mapped) {
    if (const DWORD error = MapDescriptorNumber(mapped); error != ERROR_SUCCESS) return error;
    if (const int error = ListenAsHolder(identity, mapped.holderSockets); error != 0) {
        return ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

enum class Found { kLive, kAbsent, kBusy, kFailed };

// Looks for a live mutex `fileName` in `folder`. A file that nobody holds any
// more is left by handles that are all gone, closed or killed: its name is
// removed, so that the mutex is made afresh.
Found FindInFolder(int folder, const std::string& fileName, const MutexIdentity& identity,
                   MappedFile& mapped, DWORD& error) {
    Fd fd(OpenOwnFileInFolder(folder, fileName, error));
    if (!fd && error == ERROR_FILE_NOT_FOUND) {
        error = ERROR_SUCCESS;
        return Found::kAbsent;
    }
    if (!fd) return Found::kFailed;
    if (const int e = RemoveNameIfNobodyElseHolds(fd.get(), folder, fileName); e == 0) {
        return Found::kAbsent;
    } else if (!LockHeldByAnother(e)) {
        error = ErrorFromErrno(e);
        return Found::kFailed;
    }
    // Held by others. If the shared lock is refused, the last holder is
    // removing the name just now: look again.
    if (TryLock(fd.get(), F_RDLCK) != 0) return Found::kBusy;
    mapped.file = std::move(fd);
    if (error = MapIfMutexOf(identity, false, mapped); error != ERROR_SUCCESS)
        return Found::kFailed;
    if (error = BecomeFindable(identity, mapped); error != ERROR_SUCCESS) {
        Unmap(mapped);
        return Found::kFailed;
    }
    // Findable before the name is checked once more: a file removed from
    // here on, as its other holders end, still has this process as holder
    // where openers look. A name gone meanwhile: look again.
    if (!SameFile(mapped.file.get(), folder, fileName)) {
        Unmap(mapped);
        mapped = MappedFile{};
        return Found::kBusy;
    }
    return Found::kLive;
}

// Holds `file`, a descriptor that a holder has of the removed file `inode`,
// in `mapped` if it is a live mutex that says it is `identity`'s. The inode
// alone, never the device: stat's device of a btrfs file is its
// subvolume's, not the one /proc shows.
HolderSearch HoldRemovedFile(Fd file, unsigned long inode, const MutexIdentity& identity,
                             MappedFile& mapped) {
    MappedFile candidate{std::move(file)};
    struct stat opened {};
    if (fstat(candidate.file.get(), &opened) != 0 || opened.st_ino != inode ||
        opened.st_nlink != 0 || MapIfMutexOf(identity, true, candidate) != ERROR_SUCCESS) {
        return HolderSearch::kNone;
    }
    // Findable first, then live: a last other holder that ends from here on
    // leaves this process holding it, where a concurrent opener finds it.
    if (BecomeFindable(identity, candidate) != ERROR_SUCCESS) {
        Unmap(candidate);
        return HolderSearch::kUnreachable;
    }
    // Refused: another process holds it exclusively, having found nobody
    // else holding it (an opener that found it dead, or its last holder at
    // its end, stopped there perhaps): no holder, whatever that one does next.
    if (TryLock(candidate.file.get(), F_RDLCK) != 0) {
        Unmap(candidate);
        return HolderSearch::kNone;
    }
    // Our own shared lock turns exclusive only when nobody else holds one.
    if (TryLock(candidate.file.get(), F_WRLCK) == 0) {
        Unmap(candidate);
        return HolderSearch::kNone;
    }
    mapped = std::move(candidate);
    return HolderSearch::kFound;
}

// Sets up the mutex in a private file that nobody else can reach yet.
DWORD SetUp(const MutexIdentity& identity, MappedFile& mapped) {
    const int fd = mapped.file.get();
    // Whatever the umask made of it.
    if (fchmod(fd, 0600) != 0 || TryLock(fd, F_RDLCK) != 0) return ErrorFromErrno(errno);
    // Reserve the pages now: a full file system must fail here, not with a
    // fault when the mapping is first touched.
    if (int error = posix_fallocate(fd, 0, sizeof(SharedMutexFile)); error != 0) {
        if (error != EOPNOTSUPP && error != EINVAL) return ErrorFromErrno(error);
        if (ftruncate(fd, sizeof(SharedMutexFile)) != 0) return ErrorFromErrno(errno);
    }
    mapped.shared = Map(fd);
    if (mapped.shared == nullptr) return ErrorFromErrno(errno);
    if (int error = InitWaiterQueue(mapped.shared->queue, true); error != 0) {
        Unmap(mapped);
        return ErrorFromErrno(error);
    }
    mapped.shared->pidNamespace = identity.pidNamespace;
    mapped.shared->foldersKey = identity.foldersKey;
    mapped.shared->nameLength = static_cast<std::uint32_t>(identity.name.size());
    std::memcpy(mapped.shared->name, identity.name.data(), identity.name.size());
    mapped.shared->layout = kLayout;
    std::atomic_ref(mapped.shared->magic).store(kMagic, std::memory_order_release);
    return ERROR_SUCCESS;
}

enum class Made { kPublished, kLost, kFailed };

// Makes the mutex in private and publishes it whole, as `fileName` in
// `folder`, with one link; it is held by this process (and locked by the
// calling thread when `lock`) before anyone else can open it. kLost: another
// process published the name first.
Made Make(int folder, const std::string& fileName, const MutexIdentity& identity, bool lock,
          MappedFile& mapped, DWORD& error) {
    static std::atomic<unsigned> made{0};
    std::string temporary;
    mapped.file.reset(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!mapped.file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a named one nobody looks for.
        temporary = fileName + ".new-" + std::to_string(getpid()) + "-" + std::to_string(made++);
        mapped.file.reset(openat(folder, temporary.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!mapped.file) {
        error = ErrorFromErrno(errno);
        return Made::kFailed;
    }
    error = SetUp(identity, mapped);
    // Nobody else can reach the file yet: taken at once.
    if (error == ERROR_SUCCESS && lock) AcquireQueued(mapped.shared->queue, INFINITE);
    bool lost = false;
    if (error == ERROR_SUCCESS) {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(mapped.file.get());
        const int linked =
            temporary.empty()
                ? linkat(AT_FDCWD, unnamed.c_str(), folder, fileName.c_str(), AT_SYMLINK_FOLLOW)
                : linkat(folder, temporary.c_str(), folder, fileName.c_str(), 0);
        lost = linked != 0 && errno == EEXIST;
        if (linked != 0) error = ErrorFromErrno(errno);
    }
    if (!temporary.empty()) unlinkat(folder, temporary.c_str(), 0);
    if (error == ERROR_SUCCESS) {
        error = BecomeFindable(identity, mapped);
        // Published, but not findable once removed: given up, with its name.
        if (error != ERROR_SUCCESS)
            RemoveNameIfNobodyElseHolds(mapped.file.get(), folder, fileName);
    }
    if (error == ERROR_SUCCESS) return Made::kPublished;
    // A robust mutex stays on the locking thread's list until it is unlocked:
    // released before its memory goes.
    if (mapped.shared != nullptr && lock) ReleaseQueued(mapped.shared->queue);
    Unmap(mapped);
    mapped = MappedFile{};
    return lost ? Made::kLost : Made::kFailed;
}

// Of the errors the folders gave, the one that says most about why none could
// be used: a missing folder says nothing when another one failed.
void KeepMostTellingError(FolderError candidate, FolderError& kept) {
    if (kept.code == ERROR_SUCCESS || kept.code == ERROR_PATH_NOT_FOUND) {
        kept = std::move(candidate);
    }
}

// Fails an open with `error`, which the user reads with its folder named.
std::unique_ptr<MutexMemory> FailAt(const FolderError& why, DWORD& error) {
    error = why.code;
    SetLastErrorDetail(why.code, why.text);
    return nullptr;
}

}  // namespace

std::unique_ptr<MutexMemory> OpenNamedMutex(const std::string& name, bool lockIfCreated,
                                            bool& created, DWORD& error) {
    const std::optional<std::uint64_t> pidNamespace = PidNamespace();
    if (!pidNamespace) {
        error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    if (name.size() > kLongestMutexName) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    const std::string fileName = "mutex.pid-" + std::to_string(*pidNamespace) + "." + name;
    const MutexIdentity identity{name, *pidNamespace, TextHash(ObjectFoldersKey())};
    const std::vector<ObjectFolder> folders = ObjectFolders();
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, kRemovalWaitBoundMs);
    for (long pauseNs = 100'000;; pauseNs = std::min(pauseNs * 2, 20'000'000L)) {
        // A live mutex of the name wherever the user's objects may live, so
        // that copies started before and after a login or a logout share.
        bool busy = false;
        bool unreachable = false;
        FolderError folderError;
        // Kept for making the mutex, should no folder have it.
        std::vector<Fd> opened(folders.size());
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const ObjectFolder& candidate = folders[i];
            FolderError why;
            opened[i].reset(OpenObjectFolder(candidate, false, why));
            if (!opened[i]) {
                KeepMostTellingError(std::move(why), folderError);
                continue;
            }
            const Fd& folder = opened[i];
            MappedFile mapped;
            const Found found = FindInFolder(folder.get(), fileName, identity, mapped, error);
            if (found == Found::kFailed) {
                return FailAt(
                    {error, "The file is " + fileName + " in " + DescribeFolder(candidate) + "."},
                    error);
            }
            if (found == Found::kLive) {
                created = false;
                return std::make_unique<FileMutex>(std::move(opened[i]), fileName, identity,
                                                   std::move(mapped));
            }
            busy = busy || found == Found::kBusy;
        }
        // No folder could even be looked in for want of descriptors: that is
        // the cause, whatever making would say.
        if (folderError.code == ERROR_TOO_MANY_OPEN_FILES) return FailAt(folderError, error);
        if (!busy) {
            MappedFile mapped;
            const HolderSearch holder =
                FindHolderOfRemovedFile(identity, folders, [&](Fd file, unsigned long inode) {
                    return HoldRemovedFile(std::move(file), inode, identity, mapped);
                });
            if (holder == HolderSearch::kFailed) {
                const DWORD why = ErrorFromErrno(errno);
                return FailAt({why, "It was looking for the processes that hold " + fileName + "."},
                              error);
            }
            if (holder == HolderSearch::kFound) {
                created = false;
                return std::make_unique<FileMutex>(Fd(), fileName, identity, std::move(mapped));
            }
            // A holder was seen but not reached: it is ending, closing, or
            // another opener is deciding about the file just now. Looked for
            // again, never made anew meanwhile.
            unreachable = holder == HolderSearch::kUnreachable;
        }
        if (!busy && !unreachable) {
            // None: made in the first folder that takes it.
            FolderError firstError;
            bool lost = false;
            for (std::size_t i = 0; i < folders.size(); ++i) {
                const ObjectFolder& candidate = folders[i];
                FolderError why;
                Fd folder =
                    opened[i] ? std::move(opened[i]) : Fd(OpenObjectFolder(candidate, true, why));
                if (!folder) {
                    KeepMostTellingError(std::move(why), firstError);
                    continue;
                }
                MappedFile mapped;
                const Made made =
                    Make(folder.get(), fileName, identity, lockIfCreated, mapped, error);
                if (made == Made::kPublished) {
                    created = true;
                    return std::make_unique<FileMutex>(std::move(folder), fileName, identity,
                                                       std::move(mapped));
                }
                if (made == Made::kLost) {
                    lost = true;
                    break;
                }
                KeepMostTellingError({error, "In " + DescribeFolder(candidate) + "."}, firstError);
            }
            if (!lost) {
                if (firstError.code == ERROR_SUCCESS) firstError.code = ERROR_ACCESS_DENIED;
                return FailAt(firstError, error);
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
    OpenFiles& files = Files();
    // Kept locked: no handle is closed, and no file unmapped, from here to
    // the end of the process.
    files.lock.lock();
    for (const FileMutex* file : files.files) file->RemoveNameIfNobodyElseHoldsAtEnd();
}

void PrepareFilesForFork() {
    OpenFiles& files = Files();
    files.lock.lock();
    files.forChild.clear();
    for (const FileMutex* file : files.files) {
        // A description of the child's own, locked before the fork: the
        // parent's last close, or its end, then sees the child as another
        // holder from the first moment.
        const std::string self = "/proc/self/fd/" + std::to_string(file->Descriptor());
        Fd own(open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (own && TryLock(own.get(), F_RDLCK) != 0) own.reset();
        files.forChild.push_back(own.release());
    }
}

void FinishForkInParent() {
    OpenFiles& files = Files();
    for (const int own : files.forChild) {
        if (own >= 0) close(own);
    }
    files.forChild.clear();
    files.lock.unlock();
}

void FinishForkInChild() {
    OpenFiles& files = Files();
    for (std::size_t i = 0; i < files.files.size(); ++i) {
        FileMutex& file = *files.files[i];
        const int own = files.forChild[i];
        // The child's descriptor, at the number its maps tell, now names its
        // own description; the parent's stays the parent's.
        if (own < 0 || dup3(own, file.Descriptor(), O_CLOEXEC) < 0) {
            if (own >= 0) close(own);
            file.GiveUpAfterFork();
            continue;
        }
        close(own);
        if (file.RemapAfterFork()) {
            file.ListenAgainAsHolder();
        } else {
            file.GiveUpAfterFork();
        }
    }
    files.forChild.clear();
    files.lock.unlock();
}

}  // namespace win32_internal
