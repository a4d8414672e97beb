// Private to the win32 layer: where a user's named objects live.
//
// A user's named objects live in a folder that only the user may enter. There
// are several such folders, because none is there on every machine at every
// moment: the runtime folder comes and goes with the user's sessions, the
// shared-memory file system may be read-only or have a folder of our name
// taken by another user, and a home may be missing or shared. Every process
// of the user must find the same object whatever the moment's state, so an
// opener looks in every folder before it makes anything (see mutex_file.cpp).
#pragma once

#include <string>
#include <vector>

#include "win32.h"

namespace win32_internal {

// The folders, most preferred first: the user's runtime folder
// (/run/user/<uid>), a folder in the shared-memory file system
// (/dev/shm/win32-<uid>), and a folder in the user's home as the user
// database has it (~/.win32-objects; only if that home is the user's own and
// nobody else may write to it). WIN32_OBJECTS_DIR replaces them all.
struct ObjectFolder {
    std::string path;
    // The layer's own folder: made when missing, and its mode kept at 0700.
    // The runtime folder is the system's and WIN32_OBJECTS_DIR the user's:
    // their modes are never changed.
    bool layersOwn;
    // Named by WIN32_OBJECTS_DIR, which a message about it then names too.
    bool fromEnvironment = false;
};
std::vector<ObjectFolder> ObjectFolders();

// What the folders stand for, the same for every process of the user that
// shares objects with this one however it spells WIN32_OBJECTS_DIR: the
// folder's real path, or one value for the default folders.
std::string ObjectFoldersKey();

// Why a folder could not be used: a Win32 code, and a sentence for the user
// that names the folder (see SetLastErrorDetail).
struct FolderError {
    DWORD code = ERROR_SUCCESS;
    std::string text;
};

// "the folder <path>", and the variable that chose it.
std::string DescribeFolder(const ObjectFolder& folder);

// A descriptor of the folder, or -1 and a Win32 code in `error`: the folder is
// missing (ERROR_PATH_NOT_FOUND), not a real folder of the user's own, or
// others may write to it (ERROR_ACCESS_DENIED), or it cannot be opened (the
// code for errno). With `make`, a folder of the layer's own that is missing is
// made first, and its mode is set to 0700 when it is anything else: others
// are kept out, and a folder a strict umask left unusable is repaired.
int OpenObjectFolder(const ObjectFolder& folder, bool make, FolderError& error);

}  // namespace win32_internal
