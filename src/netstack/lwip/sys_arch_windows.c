/*
 * The system's part of lwIP's OS layer on Win32 (sys_arch_os.h): a slim
 * reader/writer lock, a condition variable, the performance counter as the
 * clock; and the stack's thread, the random source and the lightweight
 * protection. The stack's own thread lives for the whole process.
 */
#include <windows.h>
#include <bcrypt.h>
#include <stdlib.h>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "sys_arch_os.h"

struct tw_os_lock {
  SRWLOCK mu;
};

struct tw_os_cond {
  CONDITION_VARIABLE cond;
};

tw_os_lock *tw_os_lock_new(void) {
  tw_os_lock *l = calloc(1, sizeof *l);
  if (l != NULL) {
    InitializeSRWLock(&l->mu);
  }
  return l;
}

void tw_os_lock_free(tw_os_lock *l) { free(l); }

void tw_os_lock_take(tw_os_lock *l) { AcquireSRWLockExclusive(&l->mu); }

void tw_os_lock_give(tw_os_lock *l) { ReleaseSRWLockExclusive(&l->mu); }

tw_os_cond *tw_os_cond_new(void) {
  tw_os_cond *c = calloc(1, sizeof *c);
  if (c != NULL) {
    InitializeConditionVariable(&c->cond);
  }
  return c;
}

void tw_os_cond_free(tw_os_cond *c) { free(c); }

void tw_os_cond_signal(tw_os_cond *c) { WakeConditionVariable(&c->cond); }

void tw_os_cond_wait(tw_os_cond *c, tw_os_lock *l, u32_t ms) {
  SleepConditionVariableSRW(&c->cond, &l->mu, ms == 0 ? INFINITE : (DWORD)ms, 0);
}

u64_t tw_os_now_us(void) {
  static LARGE_INTEGER freq;
  LARGE_INTEGER now;
  if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&now);
  return (u64_t)(now.QuadPart / freq.QuadPart) * 1000000u +
         (u64_t)(now.QuadPart % freq.QuadPart) * 1000000u / (u64_t)freq.QuadPart;
}

uint32_t tw_lwip_rand(void) {
  uint32_t v = 0;
  if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, (PUCHAR)&v, sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    v = (uint32_t)tw_os_now_us() * 2654435761u;
  }
  return v;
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
