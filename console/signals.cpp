// The handler of the ending signals; it uses async-signal-safe calls only.
#include "console/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "console/plainout.h"
#include "console/terminal.h"

namespace console::signals {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
bool installed = false;

void on_signal(int sig) {
  const int saved_errno = errno;
  plain::flush_from_signal();
  term::restore();
  // Die of the same signal once the handler returns (it is held until then).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

void install() {
  if (installed) return;
  installed = true;
  for (int sig : kSignals) {
    struct sigaction before;
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace console::signals
