// Copies out of a file mapping that survive the file being shortened by
// another process: touching a mapped page past the file's end raises
// SIGBUS, and the handler here takes the thread back out of the copy, which
// then reports failure so that the read is retried with pread (and comes out
// short, as it would have without the mapping).
//
// The handler serves only faults inside the copy the faulting thread is
// making; any other SIGBUS goes on to the handler that was in place before,
// or ends the process as it would have without this one. It runs with
// SA_NODEFER, so that leaving it by siglongjmp leaves SIGBUS unblocked
// without the system call a mask-restoring jump would cost on every copy.
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/views.h"

namespace {

struct Copy {
  sigjmp_buf back;
  const unsigned char *from;
  size_t count;
};

// The copy this thread is making, or null.
thread_local Copy *copying = nullptr;

struct sigaction before_ours;

void pass_on(int sig, siginfo_t *info, void *context) {
  if ((before_ours.sa_flags & SA_SIGINFO) != 0) {
    if (before_ours.sa_sigaction != nullptr) {
      before_ours.sa_sigaction(sig, info, context);
      return;
    }
  } else if (before_ours.sa_handler != SIG_DFL && before_ours.sa_handler != SIG_IGN) {
    before_ours.sa_handler(sig);
    return;
  }
  // The default: restore it and let the fault happen again, or, for a signal
  // that was sent rather than raised by a fault, send it again.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void on_bus(int sig, siginfo_t *info, void *context) {
  Copy *c = copying;
  if (c != nullptr && info != nullptr) {
    const auto *at = static_cast<const unsigned char *>(info->si_addr);
    if (at >= c->from && at < c->from + c->count) {
      copying = nullptr;
      siglongjmp(c->back, 1);
    }
  }
  pass_on(sig, info, context);
}

}  // namespace

namespace platform {

bool guard_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ready = ::sigaction(SIGBUS, &sa, &before_ours) == 0;
  });
  return ready;
}

bool guarded_copy(void *buffer, const unsigned char *from, size_t count) {
  Copy c;
  c.from = from;
  c.count = count;
  if (sigsetjmp(c.back, 0) != 0) return false;
  // The fences keep the compiler from moving the marks across the copy,
  // which it may otherwise treat as touching nothing the handler reads.
  copying = &c;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(buffer, from, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copying = nullptr;
  return true;
}

}  // namespace platform
