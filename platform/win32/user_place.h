// Private to the win32 layer: where a user's named objects live.
//
// A user's named objects live in a folder that only the user may enter. There
// are several such places, because none is there on every machine at every
// moment: the runtime folder comes and goes with the user's sessions, the
// shared-memory file system may be read-only or have a folder of our name
// taken by another user, and a home may be missing or shared. Every process
// of the user must find the same object whatever the moment's state, so an
// opener looks in every place before it makes anything (see mutex_file.cpp).
#pragma once

#include <string>
#include <vector>

namespace win32_internal {

// The places, most preferred first: the user's runtime folder
// (/run/user/<uid>), a folder in the shared-memory file system
// (/dev/shm/win32-<uid>), and a folder in the user's home as the user
// database has it (~/.win32-objects; only if that home is the user's own and
// nobody else may write to it). WIN32_OBJECTS_DIR replaces them all.
struct UserPlace {
    std::string path;
    bool makeable;  // ours to make when missing (the runtime folder is the system's)
};
std::vector<UserPlace> UserPlaces();

// A descriptor of the place, or -1 if it is not a real folder of the user's
// own that nobody else may write to. With `make`, a makeable place that is
// missing is made first. Its mode is set to 0700 when it is anything else: a
// place that others may read is closed to them, and one that a strict umask
// left unusable is repaired.
int OpenUserPlace(const UserPlace& place, bool make);

}  // namespace win32_internal
