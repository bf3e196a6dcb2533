/*
 * The system's part of lwIP's OS layer on POSIX threads (sys_arch_os.h): a
 * lock, a condition variable on CLOCK_MONOTONIC, the clock; and the stack's
 * thread, the random source and the lightweight protection. The stack's own
 * thread lives for the whole process.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "sys_arch_os.h"

struct tw_os_lock {
  pthread_mutex_t mu;
};

struct tw_os_cond {
  pthread_cond_t cond;
};

tw_os_lock *tw_os_lock_new(void) {
  tw_os_lock *l = calloc(1, sizeof *l);
  if (l != NULL) {
    /* Default attributes give a non-recursive mutex: a thread that takes a lock it already holds
       blocks itself. */
    pthread_mutex_init(&l->mu, NULL);
  }
  return l;
}

void tw_os_lock_free(tw_os_lock *l) {
  if (l == NULL) {
    return;
  }
  pthread_mutex_destroy(&l->mu);
  free(l);
}

void tw_os_lock_take(tw_os_lock *l) { pthread_mutex_lock(&l->mu); }

void tw_os_lock_give(tw_os_lock *l) { pthread_mutex_unlock(&l->mu); }

tw_os_cond *tw_os_cond_new(void) {
  tw_os_cond *c = calloc(1, sizeof *c);
  if (c == NULL) {
    return NULL;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  /* Must be the same clock that tw_os_cond_wait reads for its deadline. Being monotonic, it keeps
     time-outs right when the system's date is changed. */
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
  return c;
}

void tw_os_cond_free(tw_os_cond *c) {
  if (c == NULL) {
    return;
  }
  pthread_cond_destroy(&c->cond);
  free(c);
}

/* Wakes at most one waiter, which is enough because each call announces a single new item or free
   slot. */
void tw_os_cond_signal(tw_os_cond *c) { pthread_cond_signal(&c->cond); }

void tw_os_cond_wait(tw_os_cond *c, tw_os_lock *l, u32_t ms) {
  if (ms == 0) {
    pthread_cond_wait(&c->cond, &l->mu);
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000u;
  /* pthread_cond_timedwait takes an absolute time, so ms is added to the present one. For 1500 ms
     at 0.7 s past a second, tv_sec grows by 1 and tv_nsec reaches 1200000000; the carry below
     makes that one more second and 200000000. Both parts are under a second, so one carry is
     enough. */
  ts.tv_nsec += (long)(ms % 1000u) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&c->cond, &l->mu, &ts);
}

u64_t tw_os_now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  /* Widened before multiplying, so the product does not overflow where time_t is 32 bits. */
  return (u64_t)ts.tv_sec * 1000000u + (u64_t)ts.tv_nsec / 1000u;
}

uint32_t tw_lwip_rand(void) {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
    v = (uint32_t)tw_os_now_us() * 2654435761u;
  }
  return v;
}

/* ---- the stack's thread (lives for the whole process) ---- */

struct thread_start {
  lwip_thread_fn fn;
  void *arg;
};

static void *thread_main(void *p) {
  struct thread_start start = *(struct thread_start *)p;
  /* The new thread owns the start block: it copies the contents, then frees it before entering fn,
     which may never return. */
  free(p);
  start.fn(start.arg);
  return NULL;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn function, void *arg, int stacksize,
                            int prio) {
  (void)stacksize;
  (void)prio;
  pthread_t tid;
  /* On the heap because sys_thread_new may return, ending its locals, before the new thread has
     read them. */
  struct thread_start *start = malloc(sizeof *start);
  LWIP_ASSERT("out of memory", start != NULL);
  start->fn = function;
  start->arg = arg;
  int rc = pthread_create(&tid, NULL, thread_main, start);
  LWIP_ASSERT("pthread_create failed", rc == 0);
  /* Nobody joins the thread; detached, it releases its resources by itself if it ends. */
  pthread_detach(tid);
  if (name != NULL) {
    pthread_setname_np(tid, name);
  }
  return (sys_thread_t)tid;
}

/* ---- lightweight protection: one process-wide recursive lock ---- */

static pthread_mutex_t protect_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

/* The mutex is recursive, so protected sections may nest within a thread. It counts the nesting
   itself, so the returned value carries nothing, but each call needs its own sys_arch_unprotect
   from the same thread. */
sys_prot_t sys_arch_protect(void) {
  pthread_mutex_lock(&protect_mu);
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  pthread_mutex_unlock(&protect_mu);
}
