#include "tw/common/broken_pipes.hpp"

#include <signal.h>

namespace tw::common {

namespace {

void ignore_signal(int) {}

}  // namespace

void survive_broken_pipes() {
  // A handler that does nothing rather than SIG_IGN: an ignored signal stays ignored across exec,
  // and the programs this one starts (coturn, shells, the installer) should keep their default.
  // SIGPIPE goes to the thread whose write raised it, and that write then fails with EPIPE.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tw::common
