// Reaching the holders of a named mutex whose file no folder names any more
// (see removed_file_holders.h). Runs only when no folder names the file.
#include "removed_file_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace win32_internal {
namespace {

// The most of one process's maps an opener reads: a holder of ours shows
// its descriptor's number within its first few thousand mappings; a
// process that shows more is not looked at further, whatever it holds.
constexpr std::size_t kMapsReadBound = 1 << 20;

// The abstract address number `index` of the name's holders: per user, PID
// namespace, folders and name (by its hash, as an address holds 107 bytes).
// Another user may bind one first; its credentials then say so, and it is
// passed over.
socklen_t HolderAddress(const MutexIdentity& identity, int index, sockaddr_un& address,
                        uid_t user) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace, not a file.
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                     "win32-mutex/%u/%" PRIu64 "/%016" PRIx64 "/%016" PRIx64 "/%d",
                                     static_cast<unsigned>(user), identity.pidNamespace,
                                     identity.foldersKey, TextHash(identity.name), index);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

Fd UnixSocket(int type) {
    return Fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// What /proc says of an open file without touching it.
struct FdInfo {
    int mountId = -1;
    unsigned long inode = 0;
    bool operator==(const FdInfo&) const = default;
};

// 0 and `info`, or the errno value of the failed read.
int ReadFdInfo(const std::string& path, FdInfo& info) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    char text[512];
    ssize_t got = 0;
    do {
        got = read(fd.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    text[got] = '\0';
    const char* mount = std::strstr(text, "\nmnt_id:");
    const char* inode = std::strstr(text, "\nino:");
    if (mount == nullptr || inode == nullptr) return ENOENT;
    info.mountId = std::atoi(mount + 8);
    info.inode = std::strtoul(inode + 5, nullptr, 10);
    return 0;
}

// The mounts the object folders are on, or their nearest existing parents
// are (a folder removed with its file is gone; its parent's mount is not).
std::set<int> MountsOfFolders(const std::vector<ObjectFolder>& folders) {
    std::set<int> mounts;
    for (const ObjectFolder& folder : folders) {
        std::string path = folder.path;
        while (!path.empty()) {
            struct statx st {};
            if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &st) == 0 &&
                (st.stx_mask & STATX_MNT_ID) != 0) {
                mounts.insert(static_cast<int>(st.stx_mnt_id));
                break;
            }
            const std::size_t slash = path.find_last_of('/', path.size() - 1);
            if (slash == std::string::npos) break;
            path = slash == 0 ? (path == "/" ? std::string() : std::string("/"))
                              : path.substr(0, slash);
        }
    }
    return mounts;
}

// Opens the descriptor `number` of process `pid` for reading and writing if
// the kernel says, before anything touches the file, that it is the file
// `inode` on one of `mounts`. Through a path-only descriptor first (which
// resolves /proc's link without opening anything on the file system),
// checked again, so that a holder that swaps its descriptor meanwhile gains
// nothing.
HolderSearch OpenHolderDescriptor(pid_t pid, int number, unsigned long inode,
                                  const std::set<int>& mounts, Fd& file) {
    const std::string proc = "/proc/" + std::to_string(pid);
    FdInfo told;
    if (const int e = ReadFdInfo(proc + "/fdinfo/" + std::to_string(number), told); e != 0) {
        // Closed, or the process ended, since its maps were read: no holder.
        // Hidden since (no longer dumpable): looked for again.
        return e == EACCES || e == EPERM ? HolderSearch::kUnreachable : HolderSearch::kNone;
    }
    if (told.inode != inode || mounts.count(told.mountId) == 0) return HolderSearch::kNone;
    Fd path(open((proc + "/fd/" + std::to_string(number)).c_str(), O_PATH | O_CLOEXEC));
    if (!path) {
        return errno == EACCES || errno == EPERM ? HolderSearch::kUnreachable : HolderSearch::kNone;
    }
    const std::string own = "/proc/self/fd/" + std::to_string(path.get());
    FdInfo held;
    if (ReadFdInfo("/proc/self/fdinfo/" + std::to_string(path.get()), held) != 0 || held != told) {
        return HolderSearch::kNone;
    }
    file.reset(open(own.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    return file ? HolderSearch::kFound : HolderSearch::kNone;
}

// A line of /proc/<pid>/maps that could be a holder's descriptor number: a
// shared mapping without access of a removed file, at a page that
// DescriptorNumberOffset gives.
struct DescriptorNumberLine {
    int number;
    unsigned long inode;
};

std::optional<DescriptorNumberLine> ParseMapsLine(std::string_view line) {
    // "7f..-7f.. ---s 00003000 00:1b 42  /run/user/1000/mutex.pid-... (deleted)".
    // Not the file's name: a maker's file is its unnamed first file, shown as
    // "#<inode> (deleted)" even while a folder names it.
    constexpr std::string_view kRemoved = " (deleted)";
    if (line.size() < kRemoved.size() || line.substr(line.size() - kRemoved.size()) != kRemoved) {
        return std::nullopt;
    }
    const std::string text(line);
    char access[8] = {};
    unsigned long long offset = 0;
    unsigned long inode = 0;
    if (std::sscanf(text.c_str(), "%*x-%*x %7s %llx %*x:%*x %lu", access, &offset, &inode) != 3 ||
        std::strcmp(access, "---s") != 0) {
        return std::nullopt;
    }
    const int number = DescriptorNumberAt(offset);
    if (number < 0) return std::nullopt;
    return DescriptorNumberLine{number, inode};
}

// How a look at one process ended, beside what it found.
struct ProcessLook {
    HolderSearch result = HolderSearch::kNone;
    bool ended = false;  // no such process (any more)
};

// Tries every removed file that process `pid` shows as a holder of ours
// would, reading at most kMapsReadBound of its maps.
ProcessLook LookAtProcess(pid_t pid, const std::set<int>& mounts, const TryRemovedFile& tryFile) {
    ProcessLook look;
    Fd maps(open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (!maps) {
        // Hidden (not dumpable): never looked at; ended: nothing to see.
        look.ended = errno == ENOENT || errno == ESRCH;
        return look;
    }
    std::string text;
    char buffer[16384];
    while (text.size() < kMapsReadBound) {
        const ssize_t got = read(maps.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            look.ended = errno == ESRCH;
            return look;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) break;  // a line cut at the bound
        const auto line = ParseMapsLine(std::string_view(text).substr(begin, end - begin));
        begin = end + 1;
        if (!line) continue;
        Fd file;
        HolderSearch tried = OpenHolderDescriptor(pid, line->number, line->inode, mounts, file);
        if (tried == HolderSearch::kFound) tried = tryFile(std::move(file), line->inode);
        if (tried == HolderSearch::kFound) return {tried, false};
        if (tried == HolderSearch::kUnreachable) look.result = tried;
    }
    return look;
}

// The slow way, for a holder whose socket names a process that has ended
// (a holder forked from it shares the socket): every process of the user,
// one by one.
HolderSearch LookAtEveryProcessOfTheUser(const std::set<int>& mounts,
                                         const TryRemovedFile& tryFile) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return HolderSearch::kNone;
    const pid_t self = getpid();
    const uid_t user = geteuid();
    HolderSearch result = HolderSearch::kNone;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        struct stat st {};
        if (*end != '\0' || pid <= 0 || pid == self ||
            fstatat(dirfd(proc), entry->d_name, &st, 0) != 0 || st.st_uid != user) {
            continue;
        }
        const ProcessLook look = LookAtProcess(static_cast<pid_t>(pid), mounts, tryFile);
        if (look.result == HolderSearch::kFound) {
            result = look.result;
            break;
        }
        if (look.result == HolderSearch::kUnreachable) result = look.result;
    }
    closedir(proc);
    return result;
}

}  // namespace

std::size_t PageSize() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

off_t DescriptorNumberOffset(int fd) {
    return (static_cast<off_t>(fd) + 1) * static_cast<off_t>(PageSize());
}

int DescriptorNumberAt(unsigned long long offset) {
    if (offset == 0 || offset % PageSize() != 0) return -1;
    const unsigned long long number = offset / PageSize() - 1;
    return number > static_cast<unsigned long long>(INT32_MAX) ? -1 : static_cast<int>(number);
}

std::uint64_t TextHash(std::string_view text) {
    std::uint64_t hash = 0xcbf2'9ce4'8422'2325;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100'0000'01b3;
    }
    return hash;
}

int ListenAsHolder(const MutexIdentity& identity, HolderSockets& sockets) {
    const uid_t user = geteuid();
    sockets = {};
    for (int index = 0; index < kHolderAddresses; ++index) {
        sockaddr_un address;
        const socklen_t length = HolderAddress(identity, index, address, user);
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        // The listener first: whoever sees the datagram socket finds it.
        HolderSockets taken{UnixSocket(SOCK_STREAM), Fd()};
        if (!taken.listener) return errno;
        if (bind(taken.listener.get(), at, length) != 0) {
            if (errno == EADDRINUSE) continue;
            return errno;
        }
        // Connections are never accepted: an opener only asks the kernel who
        // listens, and a listening socket answers that unattended.
        if (listen(taken.listener.get(), SOMAXCONN) != 0) return errno;
        taken.presence = UnixSocket(SOCK_DGRAM);
        if (!taken.presence) return errno;
        if (bind(taken.presence.get(), at, length) == 0) {
            sockets = std::move(taken);
            return 0;
        }
        if (errno != EADDRINUSE) return errno;
    }
    return 0;
}

HolderSearch FindHolderOfRemovedFile(const MutexIdentity& identity,
                                     const std::vector<ObjectFolder>& folders,
                                     const TryRemovedFile& tryFile) {
    std::optional<std::set<int>> mounts;  // looked up only once a holder is seen
    HolderSearch result = HolderSearch::kNone;
    bool listenerEnded = false;
    const uid_t user = geteuid();
    const pid_t self = getpid();
    // Whether an address is taken, asked of the datagram socket there: its
    // connect only looks the address up (a stream connect makes a socket
    // for the connection first, at every address refused).
    const Fd probe = UnixSocket(SOCK_DGRAM);
    if (!probe) return HolderSearch::kFailed;
    for (int index = 0; index < kHolderAddresses; ++index) {
        sockaddr_un address;
        const socklen_t length = HolderAddress(identity, index, address, user);
        const auto* at = reinterpret_cast<const sockaddr*>(&address);
        if (connect(probe.get(), at, length) != 0) continue;  // nobody there
        const Fd connected = UnixSocket(SOCK_STREAM);
        if (!connected) return HolderSearch::kFailed;
        if (connect(connected.get(), at, length) != 0) {
            // Bound, but its queue of connections is full: whose it is stays
            // unknown, so every process of the user is looked at. Refused: a
            // datagram socket alone, never a holder's (a holder listens
            // before it binds the other).
            if (errno == EAGAIN) listenerEnded = true;
            continue;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(connected.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != user || peer.pid == self) {
            continue;  // another user's: never a holder of ours
        }
        if (!mounts) mounts = MountsOfFolders(folders);
        const ProcessLook look = LookAtProcess(peer.pid, *mounts, tryFile);
        if (look.result == HolderSearch::kFound) return look.result;
        if (look.result == HolderSearch::kUnreachable) result = look.result;
        listenerEnded = listenerEnded || look.ended;
    }
    if (listenerEnded) {
        if (!mounts) mounts = MountsOfFolders(folders);
        const HolderSearch slow = LookAtEveryProcessOfTheUser(*mounts, tryFile);
        if (slow != HolderSearch::kNone) return slow;
    }
    return result;
}

}  // namespace win32_internal
