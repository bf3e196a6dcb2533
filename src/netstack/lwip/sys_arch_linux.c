/*
 * lwIP's OS layer on POSIX threads: semaphores, mutexes, mailboxes, the
 * stack's thread, the clock and the lightweight protection.
 *
 * Every wait uses CLOCK_MONOTONIC. A timeout of 0 means "wait forever", as
 * lwIP defines it. The stack's own thread lives for the whole process.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/opt.h"
#include "lwip/sys.h"

struct tw_sys_sem {
  pthread_mutex_t mu;
  pthread_cond_t cond;
  unsigned count;
};

struct tw_sys_mutex {
  pthread_mutex_t mu;
};

struct tw_sys_mbox {
  pthread_mutex_t mu;
  pthread_cond_t not_empty;
  pthread_cond_t not_full;
  void **ring;
  unsigned size;
  unsigned head;
  unsigned count;
};

static void cond_init_monotonic(pthread_cond_t *c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
}

static u64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u;
}

static struct timespec deadline_after(u32_t ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000u;
  ts.tv_nsec += (long)(ms % 1000u) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

/* Waits on cond (mu held) until woken or the deadline passed; returns 0 or ETIMEDOUT. */
static int cond_wait_until(pthread_cond_t *c, pthread_mutex_t *mu, u32_t timeout,
                           const struct timespec *deadline) {
  if (timeout == 0) {
    pthread_cond_wait(c, mu);
    return 0;
  }
  return pthread_cond_timedwait(c, mu, deadline);
}

void sys_init(void) {}

u32_t sys_now(void) { return (u32_t)now_ms(); }

u32_t sys_now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((u64_t)ts.tv_sec * 1000000u + (u64_t)ts.tv_nsec / 1000u);
}

u32_t sys_jiffies(void) { return (u32_t)now_ms(); }

uint32_t tw_lwip_rand(void) {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
    v = (uint32_t)now_ms() * 2654435761u;
  }
  return v;
}

/* ---- semaphores ---- */

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  struct tw_sys_sem *s = calloc(1, sizeof *s);
  if (s == NULL) {
    return ERR_MEM;
  }
  pthread_mutex_init(&s->mu, NULL);
  cond_init_monotonic(&s->cond);
  s->count = count;
  *sem = s;
  return ERR_OK;
}

void sys_sem_free(sys_sem_t *sem) {
  struct tw_sys_sem *s = *sem;
  if (s == NULL) {
    return;
  }
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mu);
  free(s);
  *sem = NULL;
}

void sys_sem_signal(sys_sem_t *sem) {
  struct tw_sys_sem *s = *sem;
  pthread_mutex_lock(&s->mu);
  s->count++;
  pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&s->mu);
}

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  struct tw_sys_sem *s = *sem;
  u64_t start = now_ms();
  struct timespec deadline = deadline_after(timeout);
  pthread_mutex_lock(&s->mu);
  while (s->count == 0) {
    if (cond_wait_until(&s->cond, &s->mu, timeout, &deadline) == ETIMEDOUT && s->count == 0) {
      pthread_mutex_unlock(&s->mu);
      return SYS_ARCH_TIMEOUT;
    }
  }
  s->count--;
  pthread_mutex_unlock(&s->mu);
  u64_t waited = now_ms() - start;
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

/* ---- mutexes ---- */

err_t sys_mutex_new(sys_mutex_t *mutex) {
  struct tw_sys_mutex *m = calloc(1, sizeof *m);
  if (m == NULL) {
    return ERR_MEM;
  }
  pthread_mutex_init(&m->mu, NULL);
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_free(sys_mutex_t *mutex) {
  struct tw_sys_mutex *m = *mutex;
  if (m == NULL) {
    return;
  }
  pthread_mutex_destroy(&m->mu);
  free(m);
  *mutex = NULL;
}

void sys_mutex_lock(sys_mutex_t *mutex) { pthread_mutex_lock(&(*mutex)->mu); }

void sys_mutex_unlock(sys_mutex_t *mutex) { pthread_mutex_unlock(&(*mutex)->mu); }

/* ---- mailboxes: bounded rings of pointers ---- */

err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  struct tw_sys_mbox *b = calloc(1, sizeof *b);
  if (b == NULL) {
    return ERR_MEM;
  }
  if (size <= 0) {
    size = 64;
  }
  b->ring = calloc((size_t)size, sizeof(void *));
  if (b->ring == NULL) {
    free(b);
    return ERR_MEM;
  }
  b->size = (unsigned)size;
  pthread_mutex_init(&b->mu, NULL);
  cond_init_monotonic(&b->not_empty);
  cond_init_monotonic(&b->not_full);
  *mbox = b;
  return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox) {
  struct tw_sys_mbox *b = *mbox;
  if (b == NULL) {
    return;
  }
  pthread_cond_destroy(&b->not_empty);
  pthread_cond_destroy(&b->not_full);
  pthread_mutex_destroy(&b->mu);
  free(b->ring);
  free(b);
  *mbox = NULL;
}

static void mbox_push_locked(struct tw_sys_mbox *b, void *msg) {
  b->ring[(b->head + b->count) % b->size] = msg;
  b->count++;
  pthread_cond_signal(&b->not_empty);
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  struct tw_sys_mbox *b = *mbox;
  pthread_mutex_lock(&b->mu);
  while (b->count == b->size) {
    pthread_cond_wait(&b->not_full, &b->mu);
  }
  mbox_push_locked(b, msg);
  pthread_mutex_unlock(&b->mu);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  struct tw_sys_mbox *b = *mbox;
  err_t err = ERR_OK;
  pthread_mutex_lock(&b->mu);
  if (b->count == b->size) {
    err = ERR_MEM;
  } else {
    mbox_push_locked(b, msg);
  }
  pthread_mutex_unlock(&b->mu);
  return err;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

static void *mbox_pop_locked(struct tw_sys_mbox *b) {
  void *msg = b->ring[b->head];
  b->head = (b->head + 1) % b->size;
  b->count--;
  pthread_cond_signal(&b->not_full);
  return msg;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  struct tw_sys_mbox *b = *mbox;
  u64_t start = now_ms();
  struct timespec deadline = deadline_after(timeout);
  pthread_mutex_lock(&b->mu);
  while (b->count == 0) {
    if (cond_wait_until(&b->not_empty, &b->mu, timeout, &deadline) == ETIMEDOUT && b->count == 0) {
      pthread_mutex_unlock(&b->mu);
      if (msg != NULL) {
        *msg = NULL;
      }
      return SYS_ARCH_TIMEOUT;
    }
  }
  void *m = mbox_pop_locked(b);
  pthread_mutex_unlock(&b->mu);
  if (msg != NULL) {
    *msg = m;
  }
  u64_t waited = now_ms() - start;
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  struct tw_sys_mbox *b = *mbox;
  pthread_mutex_lock(&b->mu);
  if (b->count == 0) {
    pthread_mutex_unlock(&b->mu);
    return SYS_MBOX_EMPTY;
  }
  void *m = mbox_pop_locked(b);
  pthread_mutex_unlock(&b->mu);
  if (msg != NULL) {
    *msg = m;
  }
  return 0;
}

/* ---- the stack's thread (lives for the whole process) ---- */

struct thread_start {
  lwip_thread_fn fn;
  void *arg;
};

static void *thread_main(void *p) {
  struct thread_start start = *(struct thread_start *)p;
  free(p);
  start.fn(start.arg);
  return NULL;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn function, void *arg, int stacksize,
                            int prio) {
  (void)stacksize;
  (void)prio;
  pthread_t tid;
  struct thread_start *start = malloc(sizeof *start);
  LWIP_ASSERT("out of memory", start != NULL);
  start->fn = function;
  start->arg = arg;
  int rc = pthread_create(&tid, NULL, thread_main, start);
  LWIP_ASSERT("pthread_create failed", rc == 0);
  pthread_detach(tid);
  if (name != NULL) {
    pthread_setname_np(tid, name);
  }
  return (sys_thread_t)tid;
}

/* ---- lightweight protection: one process-wide recursive lock ---- */

static pthread_mutex_t protect_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

sys_prot_t sys_arch_protect(void) {
  pthread_mutex_lock(&protect_mu);
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  pthread_mutex_unlock(&protect_mu);
}
