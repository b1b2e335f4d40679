// One running copy of the program per user session.
#pragma once

#include <string>

namespace fk::platform {

// The lock file: $XDG_RUNTIME_DIR/ZorvanFennik.lock, else /tmp/ZorvanFennik-<uid>.lock.
std::string instance_lock_path();
// Takes the program's exclusive lock, held until the process ends, unless another process
// holds it already; answers whether one does. Any other failure counts as no other instance.
bool another_instance_running();
// Where the running instance listens for a second start: beside the lock file.
std::string instance_socket_path();
// Makes room at `path` for the window's socket: removes what a window that ended without
// cleaning up left there, a socket, and nothing else. False when anything else stands there (a
// user's file of that name stays, and the window does not listen there).
bool clear_left_socket(const std::string& path);
// Whether the process at the other end of the connected local socket `fd` runs as this
// process's user; false when that cannot be told.
bool peer_is_this_user(int fd);

}  // namespace fk::platform
