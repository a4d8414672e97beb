// Private to the win32 layer: how an opener reaches the holders of a named
// mutex whose file no folder names any more (removed by hand, or by the
// clean-up at a logout), so that it shares their mutex instead of making a
// second one of the name.
//
// When it runs: only when no folder of the user names the file. Even then
// the ordinary case (a lone copy's start: nobody holds the name) costs a
// fixed number of connect() calls that the kernel refuses at once, whatever
// the user runs: every holder keeps sockets bound at one of a few addresses
// of the name in the abstract namespace, which no file clean-up removes and
// the kernel unbinds with the holder's last descriptor of them. No address
// of the name taken: nobody holds it. A taken one names, by its listener's
// peer credentials, the one process to look at.
//
// What is never done: open or stat another process's descriptor before
// /proc/<pid>/fdinfo, which the kernel answers without touching the file,
// shows a file on the mount of one of the user's object folders; a
// descriptor into a hung network or FUSE file system is never touched.
//
// The narrower cases, each found another way or stated:
// - a holder forked without exec shares its parent's socket, whose
//   credentials name the parent; once the parent has ended, the user's own
//   processes are searched one by one (bounded by what each shows);
// - a holder past the first kHolderAddresses of one name at one time gets no
//   socket of its own: it is found while one of those still holds the name;
// - a holder in another network namespace binds its socket there; it is
//   found while a folder names the file;
// - a holder whose removed file lay on a mount that is no longer a mount of
//   any object folder (the runtime folder unmounted at the last logout) is
//   not opened: nothing the kernel says of it without touching it tells a
//   tmpfs from a hung FUSE mount; the name is made afresh;
// - a process that is not dumpable hides its descriptors: as the last holder
//   of a removed file, it is not found, and the name is made afresh.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "object_folders.h"
#include "unix_file.h"

namespace win32_internal {

// Whose mutex a file is: its name, the PID namespace whose thread ids it
// records, and a hash of ObjectFoldersKey() of its maker.
struct MutexIdentity {
    std::string name;
    std::uint64_t pidNamespace;
    std::uint64_t foldersKey;
};

// How a holder tells an opener the number of its descriptor of the file: it
// maps, without access, the page of the file at DescriptorNumberOffset(fd)
// (one page per number, past the file's end), which its maps show.
// DescriptorNumberAt reads the number back from such a page's offset, or -1
// when the offset is no such page's.
std::size_t PageSize();
off_t DescriptorNumberOffset(int fd);
int DescriptorNumberAt(unsigned long long offset);

// A 64-bit hash of `text` (FNV-1a), the same in every process.
std::uint64_t TextHash(std::string_view text);

// How many listening sockets one name can have, so how many connect() calls
// an opener that finds no file makes.
inline constexpr int kHolderAddresses = 16;

// What a holder keeps bound at one of the name's holder addresses: a
// datagram socket, which tells an opener at the cost of a lookup that the
// address is taken, and a listening socket, whose peer credentials name the
// holder. The datagram socket is bound last and closed first (members go
// in reverse order), so that an opener that sees it finds the listener.
struct HolderSockets {
    Fd listener{};
    Fd presence{};
};

// For a process that holds the mutex `identity`: its sockets at the first
// free holder address of the name, or none when every one is taken (then the
// process is found through the others). Keep them for as long as the
// process holds the mutex. 0, or the errno value that kept a socket from
// being made or bound (no descriptor left, say): then the process could not
// be found once the file is removed.
int ListenAsHolder(const MutexIdentity& identity, HolderSockets& sockets);

enum class HolderSearch { kFound, kNone, kUnreachable, kFailed };

// What the caller makes of a descriptor `file` that a holder has of a
// removed file `inode` on a mount of an object folder: kFound when it is
// the mutex and this process now holds it, kNone when it is not, or
// kUnreachable when it could be but cannot be decided now.
using TryRemovedFile = std::function<HolderSearch(Fd file, unsigned long inode)>;

// Looks for a holder of `identity` whose file no folder names any more, and
// hands each candidate descriptor to `tryFile` until one is kFound. Call it
// only once no folder in `folders` names the file. kUnreachable: a holder
// was seen but could not be looked at just now (look again, make nothing).
// kFailed: the search could not be made (no descriptor left); errno says why.
HolderSearch FindHolderOfRemovedFile(const MutexIdentity& identity,
                                     const std::vector<ObjectFolder>& folders,
                                     const TryRemovedFile& tryFile);

}  // namespace win32_internal
