// A library that the end-to-end tests preload into the service to make chosen system calls fail,
// so that start-up failures can be provoked in the sandbox with the unmodified binary. The
// environment variable VIZIVE_E2E_REFUSE names what to refuse, separated by commas:
//
//   netlink-socket  socket(AF_NETLINK, ...) fails with EACCES: the interface watcher cannot start.
//   pipe            pipe() fails with EMFILE, as when descriptors have run out. Only the runtime's
//                   signal listener makes its pipe with pipe(); the service's own pipes (the
//                   watcher's stop pipe, the captured output of commands) use pipe2().
//
// Every other call goes to the C library. While loading, the library takes itself and its
// variable out of the environment, so the commands that the service starts run unaffected.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

bool refuse_netlink_socket = false;
bool refuse_pipe = false;

__attribute__((constructor)) void read_refusals() {
  if (const char* list = std::getenv("VIZIVE_E2E_REFUSE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(','));
      rest.remove_prefix(item.size() < rest.size() ? item.size() + 1 : rest.size());
      if (item == "netlink-socket") refuse_netlink_socket = true;
      if (item == "pipe") refuse_pipe = true;
    }
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("VIZIVE_E2E_REFUSE");
}

template <class Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept {
  if (refuse_netlink_socket && domain == AF_NETLINK) {
    errno = EACCES;
    return -1;
  }
  static const auto real = next_definition<int (*)(int, int, int)>("socket");
  return real(domain, type, protocol);
}

extern "C" int pipe(int fds[2]) noexcept {
  if (refuse_pipe) {
    errno = EMFILE;
    return -1;
  }
  static const auto real = next_definition<int (*)(int*)>("pipe");
  return real(fds);
}
