// Private to the win32 layer: the file behind a named mutex, and how
// processes make, publish, open, hold and remove it.
//
// The file holds the pthread mutex and lives in one of the user's object
// folders (object_folders.h) under a name that carries the caller's PID
// namespace: a robust mutex records the owner's thread id, which means
// another thread, or none, in another PID namespace, so processes of
// different PID namespaces never share one. Each process that has a handle
// to the mutex holds a shared lock on the file for as long as it maps it;
// that is how an opener tells a live object from one that every handle has
// left, which it starts afresh.
//
// A file removed from under its holders (by hand, or by the clean-up at a
// logout) stays their mutex: each holder maps, beside the file's contents,
// one page of it whose offset in the file tells the number of its
// descriptor, and listens at one of the name's holder addresses, so that an
// opener that finds no file reaches a holder without looking at anyone else
// (removed_file_holders.h). A file is accepted only when its own header
// names this name, PID namespace and folders, so that two names never merge.
//
// Nothing here waits on a lock that another process holds: a file is made
// and set up in private and published whole with one link, and the only
// exclusive lock, taken to remove a name nobody holds any more, is held for
// two system calls. An opener that meets it longer than a bound fails with
// ERROR_BUSY.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "mutex_memory.h"

namespace win32_internal {

// The longest name CreateMutexA takes: the file's header holds it whole.
inline constexpr std::size_t kLongestMutexName = 200;

// The named mutex `name`, opened (`created` false) if a live handle to it
// exists in any process of the user in this PID namespace, else made afresh
// (`created` true; then locked by the calling thread when `lockIfCreated`,
// before any other process can reach it). On failure: null and a Win32 error
// code in `error`.
std::unique_ptr<MutexMemory> OpenNamedMutex(const std::string& name, bool lockIfCreated,
                                            bool& created, DWORD& error);

// At the end of the process, as its handles close on the original system:
// removes the name of every mutex whose last holder is this process. Memory
// is left mapped, as other threads may still use it; from this call on no
// handle to a named mutex is closed. Call it once, just before the process
// ends.
void RemoveNamesHeldLastAtProcessEnd();

// A fork, in three steps run by the handle table's fork handlers (see
// win32.h): before it, in the parent after it, in the child after it. The
// child keeps every handle of the parent and holds each named mutex as a
// process of its own, through a description of the file that the parent
// does not share, so that neither one's end or last close removes a name the
// other still holds.
void PrepareFilesForFork();
void FinishForkInParent();
void FinishForkInChild();

}  // namespace win32_internal
