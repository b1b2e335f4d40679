// The system asking the program to end from outside (on Linux the signals SIGTERM and SIGHUP:
// a shutdown without a session manager, `kill`, a closed terminal), turned into something the
// window's event loop can wait on: the handler itself only writes one byte.
#pragma once

namespace fk::platform {

// Installs the handlers once per process and returns a descriptor that becomes readable when
// such a request has come; -1 when it cannot be set up (the requests then end the program as
// the system's default does). Later calls return the same descriptor.
int end_request_fd();
// Reads what has come on the descriptor without waiting; true when a request was among it.
bool take_end_requests(int fd);

}  // namespace fk::platform
