// The service's executable only: every recv() of the process goes through the head budget (the
// HTTP library is a shared library that calls recv() by name). Sockets other than the service's
// own connections pass straight through.
#include "server/http/head_budget.h"

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return vt::server::head_budget::BudgetedRecv(fd, buf, len, flags);
}
