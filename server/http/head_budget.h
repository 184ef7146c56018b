// A byte budget for each request's head (request line and header lines) on the connections the
// service accepts, and the end of a connection after a refusal. The HTTP library reads a line
// until its end with no limit of its own, so the budget sits under it, in the recv() it calls:
// past the budget, or once a refusal is written, the connection reads as closed.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vt::server::head_budget {

// Request line and headers together; the library's own limits are 8 KiB per line.
inline constexpr size_t kHeadLimit = 64u << 10;

// Connections accepted on this local port are counted (0: none). Every other socket of the
// process (the database's, the object store's) is left alone.
void ServePort(int port);
// On the thread serving a connection: its current request's head has been read (the body that
// follows is not counted), and the next request's head begins (after a response).
void HeadDone();
void NextHead();
// On the thread serving a connection: it ends once the response being written is out.
void CloseAfterResponse();

// recv() with the budget; the service's executable puts it in the place of the C library's
// recv() (recv_hook.cpp).
ssize_t BudgetedRecv(int fd, void* buf, size_t len, int flags);

}  // namespace vt::server::head_budget
