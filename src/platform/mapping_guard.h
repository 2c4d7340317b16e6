// The guard over a file mapping whose file may shrink, or whose medium may
// fail, while it is read: sys_mapping_guard_start / _faults / _read_errors /
// _stop of platform_common.cpp, which the device implementation and the fake
// kernel both link.
//
// A read of a page the file no longer holds raises SIGBUS, and so does a
// read of a page the kernel could not read from the medium (a failing card).
// While the guard is on, the handler maps pages of zeros over every page of
// the guarded range that lies beyond the file's end (as fstat on its
// descriptor tells) and counts the fault. A fault inside what the file still
// holds is a read error: the handler maps zeros over the page the fault names
// and the one before it (qemu's user mode reports an address one page too
// high), and counts it as a fault and a read error. The read is then repeated
// and sees zeros, so the reader runs to its end and its caller, seeing the
// counts, refuses what it read. The fault's own address only decides whether
// the fault is the guard's (it must lie in the range or the page after it);
// a fault that leaves no new page to replace goes on to the handler that was
// there before (or the default action, which ends the process), as does any
// other fault.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace mapping_guard {

struct State {
  std::atomic<uintptr_t> begin{0}, end{0};  // the guarded range; empty when off
  std::atomic<uintptr_t> zeros_from{0};     // pages from here to `end` hold zeros
  int fd = -1;                              // the mapped file
  std::atomic<long> faults{0};
  std::atomic<long> read_errors{0};
  std::atomic<uintptr_t> last_error_page{0};  // of the last read error, or 0
  uintptr_t page_size = 4096;
  struct sigaction previous;
  bool on = false;
};
inline State g_state;

inline void on_bus_error(int signal_number, siginfo_t* info, void* context) {
  uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t begin = g_state.begin.load(), end = g_state.end.load();
  uintptr_t page = g_state.page_size;
  struct stat st;
  if (begin < end && at >= begin && at - begin < end - begin + page && fstat(g_state.fd, &st) == 0) {
    uintptr_t kept = st.st_size > 0 ? uintptr_t(st.st_size) : 0;
    uintptr_t lost = kept >= end - begin ? end : begin + ((kept + page - 1) & ~(page - 1));
    uintptr_t zeros_from = g_state.zeros_from.load();
    if (lost < zeros_from) {
      void* zeros = mmap(reinterpret_cast<void*>(lost), zeros_from - lost, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        g_state.zeros_from.store(lost);
        g_state.faults.fetch_add(1);
        return;
      }
    } else {
      // Nothing lost: the medium failed under a page the file holds. A
      // second fault on a page already replaced is not the medium's.
      uintptr_t named = at & ~(page - 1);
      uintptr_t from = named > begin ? named - page : begin;
      uintptr_t to = named + page < end ? named + page : end;
      if (named != g_state.last_error_page.load() && from < to) {
        void* zeros = mmap(reinterpret_cast<void*>(from), to - from, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
          g_state.last_error_page.store(named);
          g_state.read_errors.fetch_add(1);
          g_state.faults.fetch_add(1);
          return;
        }
      }
    }
  }
  const struct sigaction& before = g_state.previous;
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(signal_number, info, context);
    return;
  }
  if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(signal_number);
    return;
  }
  // Returning repeats the access, which now takes the default action.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof(fallback));
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
}

inline int start(int fd, const void* addr, size_t length) {
  if (g_state.on) {
    errno = EBUSY;
    return -1;
  }
  long page = sysconf(_SC_PAGESIZE);
  g_state.page_size = page > 0 ? uintptr_t(page) : 4096;
  g_state.faults.store(0);
  g_state.read_errors.store(0);
  g_state.last_error_page.store(0);
  uintptr_t begin = reinterpret_cast<uintptr_t>(addr);
  uintptr_t end = begin + ((length + g_state.page_size - 1) & ~(g_state.page_size - 1));
  g_state.fd = fd;
  g_state.begin.store(begin);
  g_state.end.store(end);
  g_state.zeros_from.store(end);
  struct sigaction handler;
  memset(&handler, 0, sizeof(handler));
  handler.sa_sigaction = on_bus_error;
  handler.sa_flags = SA_SIGINFO;
  sigemptyset(&handler.sa_mask);
  if (sigaction(SIGBUS, &handler, &g_state.previous) != 0) {
    g_state.begin.store(0);
    g_state.end.store(0);
    return -1;
  }
  g_state.on = true;
  return 0;
}

inline long faults() { return g_state.faults.load(); }
inline long read_errors() { return g_state.read_errors.load(); }

inline long stop() {
  if (!g_state.on) return 0;
  sigaction(SIGBUS, &g_state.previous, nullptr);
  g_state.begin.store(0);
  g_state.end.store(0);
  g_state.on = false;
  g_state.read_errors.store(0);
  return g_state.faults.exchange(0);
}

}  // namespace mapping_guard
