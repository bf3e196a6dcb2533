/*
 * What each system gives lwIP's OS layer (sys_arch.c): a lock, a condition
 * variable, a monotonic clock in microseconds. sys_arch_linux.c builds them
 * on POSIX threads, sys_arch_windows.c on Win32; each also holds the
 * stack's thread, the random source and the lightweight protection.
 */
#ifndef TW_LWIP_SYS_ARCH_OS_H
#define TW_LWIP_SYS_ARCH_OS_H

#include "lwip/arch.h"

typedef struct tw_os_lock tw_os_lock;
typedef struct tw_os_cond tw_os_cond;

/* NULL when out of memory. */
tw_os_lock *tw_os_lock_new(void);
void tw_os_lock_free(tw_os_lock *l);
void tw_os_lock_take(tw_os_lock *l);
void tw_os_lock_give(tw_os_lock *l);

/* NULL when out of memory. */
tw_os_cond *tw_os_cond_new(void);
void tw_os_cond_free(tw_os_cond *c);
void tw_os_cond_signal(tw_os_cond *c);
/* Waits with l held until signalled, or at most ms milliseconds (0: no
 * limit). May return early: the caller looks again. */
void tw_os_cond_wait(tw_os_cond *c, tw_os_lock *l, u32_t ms);

/* A monotonic clock. */
u64_t tw_os_now_us(void);

#endif /* TW_LWIP_SYS_ARCH_OS_H */
