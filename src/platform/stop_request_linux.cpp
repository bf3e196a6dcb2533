/*
 * Turns stop signals into something a thread can wait for: the constructor blocks them, and Wait
 * takes a pending one with sigwait, so no handler runs.
 */
#include <pthread.h>
#include <signal.h>

#include "platform/stop_request.h"

namespace tw::platform {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopRequest::StopRequest() {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void StopRequest::Wait() {
  const sigset_t stop = StopSignals();
  int sig = 0;
  sigwait(&stop, &sig);
}

}  // namespace tw::platform
