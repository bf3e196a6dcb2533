/*
 * lwIP's OS layer on Win32: semaphores, mutexes, mailboxes, the stack's
 * thread, the clock and the lightweight protection, with slim reader/writer
 * locks and condition variables.
 *
 * Every wait is measured on the performance counter (monotonic). A timeout
 * of 0 means "wait forever", as lwIP defines it. The stack's own thread
 * lives for the whole process.
 */
#include <windows.h>
#include <bcrypt.h>
#include <stdlib.h>

#include "lwip/opt.h"
#include "lwip/sys.h"

struct tw_sys_sem {
  SRWLOCK mu;
  CONDITION_VARIABLE cond;
  unsigned count;
};

struct tw_sys_mutex {
  SRWLOCK mu;
};

struct tw_sys_mbox {
  SRWLOCK mu;
  CONDITION_VARIABLE not_empty;
  CONDITION_VARIABLE not_full;
  void **ring;
  unsigned size;
  unsigned head;
  unsigned count;
};

static u64_t now_us(void) {
  static LARGE_INTEGER freq;
  LARGE_INTEGER now;
  if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&now);
  return (u64_t)(now.QuadPart / freq.QuadPart) * 1000000u +
         (u64_t)(now.QuadPart % freq.QuadPart) * 1000000u / (u64_t)freq.QuadPart;
}

static u64_t now_ms(void) { return now_us() / 1000u; }

/* Waits on cond (mu held) until woken or timeout ms after start have passed
 * (0: forever); returns 0, or 1 when the time is up. */
static int cond_wait_until(CONDITION_VARIABLE *c, SRWLOCK *mu, u32_t timeout, u64_t start) {
  if (timeout == 0) {
    SleepConditionVariableSRW(c, mu, INFINITE, 0);
    return 0;
  }
  u64_t waited = now_ms() - start;
  if (waited >= timeout) return 1;
  if (!SleepConditionVariableSRW(c, mu, (DWORD)(timeout - waited), 0) && GetLastError() == ERROR_TIMEOUT) {
    return now_ms() - start >= timeout;
  }
  return 0;
}

void sys_init(void) {}

u32_t sys_now(void) { return (u32_t)now_ms(); }

u32_t sys_now_us(void) { return (u32_t)now_us(); }

u32_t sys_jiffies(void) { return (u32_t)now_ms(); }

uint32_t tw_lwip_rand(void) {
  uint32_t v = 0;
  if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, (PUCHAR)&v, sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    v = (uint32_t)now_us() * 2654435761u;
  }
  return v;
}

/* ---- semaphores ---- */

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  struct tw_sys_sem *s = calloc(1, sizeof *s);
  if (s == NULL) {
    return ERR_MEM;
  }
  InitializeSRWLock(&s->mu);
  InitializeConditionVariable(&s->cond);
  s->count = count;
  *sem = s;
  return ERR_OK;
}

void sys_sem_free(sys_sem_t *sem) {
  if (*sem == NULL) {
    return;
  }
  free(*sem);
  *sem = NULL;
}

void sys_sem_signal(sys_sem_t *sem) {
  struct tw_sys_sem *s = *sem;
  AcquireSRWLockExclusive(&s->mu);
  s->count++;
  WakeConditionVariable(&s->cond);
  ReleaseSRWLockExclusive(&s->mu);
}

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  struct tw_sys_sem *s = *sem;
  u64_t start = now_ms();
  AcquireSRWLockExclusive(&s->mu);
  while (s->count == 0) {
    if (cond_wait_until(&s->cond, &s->mu, timeout, start) && s->count == 0) {
      ReleaseSRWLockExclusive(&s->mu);
      return SYS_ARCH_TIMEOUT;
    }
  }
  s->count--;
  ReleaseSRWLockExclusive(&s->mu);
  u64_t waited = now_ms() - start;
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

/* ---- mutexes ---- */

err_t sys_mutex_new(sys_mutex_t *mutex) {
  struct tw_sys_mutex *m = calloc(1, sizeof *m);
  if (m == NULL) {
    return ERR_MEM;
  }
  InitializeSRWLock(&m->mu);
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_free(sys_mutex_t *mutex) {
  if (*mutex == NULL) {
    return;
  }
  free(*mutex);
  *mutex = NULL;
}

void sys_mutex_lock(sys_mutex_t *mutex) { AcquireSRWLockExclusive(&(*mutex)->mu); }

void sys_mutex_unlock(sys_mutex_t *mutex) { ReleaseSRWLockExclusive(&(*mutex)->mu); }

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
  InitializeSRWLock(&b->mu);
  InitializeConditionVariable(&b->not_empty);
  InitializeConditionVariable(&b->not_full);
  *mbox = b;
  return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox) {
  struct tw_sys_mbox *b = *mbox;
  if (b == NULL) {
    return;
  }
  free(b->ring);
  free(b);
  *mbox = NULL;
}

static void mbox_push_locked(struct tw_sys_mbox *b, void *msg) {
  b->ring[(b->head + b->count) % b->size] = msg;
  b->count++;
  WakeConditionVariable(&b->not_empty);
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  struct tw_sys_mbox *b = *mbox;
  AcquireSRWLockExclusive(&b->mu);
  while (b->count == b->size) {
    SleepConditionVariableSRW(&b->not_full, &b->mu, INFINITE, 0);
  }
  mbox_push_locked(b, msg);
  ReleaseSRWLockExclusive(&b->mu);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  struct tw_sys_mbox *b = *mbox;
  err_t err = ERR_OK;
  AcquireSRWLockExclusive(&b->mu);
  if (b->count == b->size) {
    err = ERR_MEM;
  } else {
    mbox_push_locked(b, msg);
  }
  ReleaseSRWLockExclusive(&b->mu);
  return err;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

static void *mbox_pop_locked(struct tw_sys_mbox *b) {
  void *msg = b->ring[b->head];
  b->head = (b->head + 1) % b->size;
  b->count--;
  WakeConditionVariable(&b->not_full);
  return msg;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  struct tw_sys_mbox *b = *mbox;
  u64_t start = now_ms();
  AcquireSRWLockExclusive(&b->mu);
  while (b->count == 0) {
    if (cond_wait_until(&b->not_empty, &b->mu, timeout, start) && b->count == 0) {
      ReleaseSRWLockExclusive(&b->mu);
      if (msg != NULL) {
        *msg = NULL;
      }
      return SYS_ARCH_TIMEOUT;
    }
  }
  void *m = mbox_pop_locked(b);
  ReleaseSRWLockExclusive(&b->mu);
  if (msg != NULL) {
    *msg = m;
  }
  u64_t waited = now_ms() - start;
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  struct tw_sys_mbox *b = *mbox;
  AcquireSRWLockExclusive(&b->mu);
  if (b->count == 0) {
    ReleaseSRWLockExclusive(&b->mu);
    return SYS_MBOX_EMPTY;
  }
  void *m = mbox_pop_locked(b);
  ReleaseSRWLockExclusive(&b->mu);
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

static DWORD WINAPI thread_main(LPVOID p) {
  struct thread_start start = *(struct thread_start *)p;
  free(p);
  start.fn(start.arg);
  return 0;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn function, void *arg, int stacksize,
                            int prio) {
  (void)name;
  (void)stacksize;
  (void)prio;
  struct thread_start *start = malloc(sizeof *start);
  LWIP_ASSERT("out of memory", start != NULL);
  start->fn = function;
  start->arg = arg;
  DWORD id = 0;
  HANDLE h = CreateThread(NULL, 0, thread_main, start, 0, &id);
  LWIP_ASSERT("CreateThread failed", h != NULL);
  CloseHandle(h);
  return (sys_thread_t)id;
}

/* ---- lightweight protection: one process-wide recursive lock ---- */

static INIT_ONCE protect_once = INIT_ONCE_STATIC_INIT;
static CRITICAL_SECTION protect_cs;

static BOOL CALLBACK protect_init(PINIT_ONCE once, PVOID param, PVOID *ctx) {
  (void)once;
  (void)param;
  (void)ctx;
  InitializeCriticalSection(&protect_cs);
  return TRUE;
}

sys_prot_t sys_arch_protect(void) {
  InitOnceExecuteOnce(&protect_once, protect_init, NULL, NULL);
  EnterCriticalSection(&protect_cs);
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  LeaveCriticalSection(&protect_cs);
}
