#include "netstack/stack.h"

#include <condition_variable>
#include <mutex>

#include "lwip/init.h"

namespace tw::netstack {

namespace {

struct InitWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void OnStackUp(void* arg) {
  auto* w = static_cast<InitWait*>(arg);
  std::lock_guard lock(w->mu);
  w->done = true;
  w->cv.notify_all();
}

void Noop(void*) {}

}  // namespace

void EnsureStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitWait w;
    tcpip_init(OnStackUp, &w);
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.done; });
  });
}

void StackBarrier() {
  InitWait w;
  // tcpip_callback blocks until the message is queued; the callback runs on
  // the stack's thread after everything queued before it.
  if (tcpip_callback(OnStackUp, &w) != ERR_OK) return;
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.done; });
}

void WakeStack() { tcpip_try_callback(Noop, nullptr); }

}  // namespace tw::netstack
