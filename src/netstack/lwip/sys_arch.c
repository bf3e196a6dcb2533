/*
 * lwIP's OS layer, the same on every system: semaphores, mutexes, mailboxes
 * and the clock, over the system's lock, condition variable and monotonic
 * clock (sys_arch_os.h). A timeout of 0 means "wait forever", as lwIP
 * defines it.
 */
#include <stdlib.h>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "sys_arch_os.h"

/* Semaphores, mutexes and mailboxes are heap objects behind lwIP's handles, each with its own
   lock. Once an object is shared, its count changes only under that lock. A thread that has to
   wait sleeps on a condition variable, which gives up the lock meanwhile, and tests count again in
   a loop after waking. Timed waits are measured from one start time, so early wake-ups do not
   lengthen them. */
struct tw_sys_sem {
  tw_os_lock *mu;
  tw_os_cond *cond;
  unsigned count;
};

struct tw_sys_mutex {
  tw_os_lock *mu;
};

struct tw_sys_mbox {
  tw_os_lock *mu;
  tw_os_cond *not_empty;
  tw_os_cond *not_full;
  void **ring;
  unsigned size;
  unsigned head;
  unsigned count;
};

static u64_t now_ms(void) { return tw_os_now_us() / 1000u; }

/* Waits on c (mu held) until woken or timeout ms after start have passed
 * (0: forever); returns 1 when the time is up. */
static int wait_until(tw_os_cond *c, tw_os_lock *mu, u32_t timeout, u64_t start) {
  u32_t left = 0;
  if (timeout != 0) {
    u64_t waited = now_ms() - start;
    if (waited >= timeout) {
      return 1;
    }
    /* waited is below timeout here, so left is at least 1 and cannot become the 0 that means no
       limit. With a timeout of 100 and 30 ms gone, 70 remain. */
    left = timeout - (u32_t)waited;
  }
  tw_os_cond_wait(c, mu, left);
  /* Tells only that the wait ended, perhaps early or by its limit; the caller's loop tests count
     and, if needed, comes back to find the time up. */
  return 0;
}

/* The time a wait took, as lwIP wants it (never SYS_ARCH_TIMEOUT). */
static u32_t waited_since(u64_t start) {
  u64_t waited = now_ms() - start;
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

void sys_init(void) {}

u32_t sys_now(void) { return (u32_t)now_ms(); }

/* Wraps to 0 after 2^32 microseconds, about 71.6 minutes, so only differences between two readings
   are meaningful. */
u32_t sys_now_us(void) { return (u32_t)tw_os_now_us(); }

u32_t sys_jiffies(void) { return (u32_t)now_ms(); }

/* ---- semaphores ---- */

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  struct tw_sys_sem *s = calloc(1, sizeof *s);
  if (s == NULL) {
    return ERR_MEM;
  }
  s->mu = tw_os_lock_new();
  s->cond = tw_os_cond_new();
  /* Either allocation may have failed; the free functions accept NULL, so both can be called. The
     caller's handle is written only on success. */
  if (s->mu == NULL || s->cond == NULL) {
    tw_os_lock_free(s->mu);
    tw_os_cond_free(s->cond);
    free(s);
    return ERR_MEM;
  }
  s->count = count;
  *sem = s;
  return ERR_OK;
}

void sys_sem_free(sys_sem_t *sem) {
  struct tw_sys_sem *s = *sem;
  if (s == NULL) {
    return;
  }
  /* No thread may still be using or waiting on the semaphore. Clearing the handle below makes a
     second free do nothing and sys_sem_valid report false. */
  tw_os_cond_free(s->cond);
  tw_os_lock_free(s->mu);
  free(s);
  *sem = NULL;
}

void sys_sem_signal(sys_sem_t *sem) {
  struct tw_sys_sem *s = *sem;
  tw_os_lock_take(s->mu);
  s->count++;
  tw_os_cond_signal(s->cond);
  tw_os_lock_give(s->mu);
}

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  struct tw_sys_sem *s = *sem;
  u64_t start = now_ms();
  tw_os_lock_take(s->mu);
  while (s->count == 0) {
    /* A signal that arrived by the time the limit is noticed still counts: time-out is reported
       only while count is 0. */
    if (wait_until(s->cond, s->mu, timeout, start) && s->count == 0) {
      tw_os_lock_give(s->mu);
      return SYS_ARCH_TIMEOUT;
    }
  }
  s->count--;
  tw_os_lock_give(s->mu);
  return waited_since(start);
}

/* ---- mutexes ---- */

err_t sys_mutex_new(sys_mutex_t *mutex) {
  struct tw_sys_mutex *m = calloc(1, sizeof *m);
  if (m == NULL) {
    return ERR_MEM;
  }
  m->mu = tw_os_lock_new();
  if (m->mu == NULL) {
    free(m);
    return ERR_MEM;
  }
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_free(sys_mutex_t *mutex) {
  struct tw_sys_mutex *m = *mutex;
  if (m == NULL) {
    return;
  }
  tw_os_lock_free(m->mu);
  free(m);
  *mutex = NULL;
}

void sys_mutex_lock(sys_mutex_t *mutex) { tw_os_lock_take((*mutex)->mu); }

void sys_mutex_unlock(sys_mutex_t *mutex) { tw_os_lock_give((*mutex)->mu); }

/* ---- mailboxes: bounded rings of pointers ---- */

err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  struct tw_sys_mbox *b = calloc(1, sizeof *b);
  if (b == NULL) {
    return ERR_MEM;
  }
  /* lwIP may pass 0 for a default size; a ring of size 0 would also break the modulo arithmetic
     below. */
  if (size <= 0) {
    size = 64;
  }
  b->ring = calloc((size_t)size, sizeof(void *));
  b->mu = tw_os_lock_new();
  b->not_empty = tw_os_cond_new();
  b->not_full = tw_os_cond_new();
  if (b->ring == NULL || b->mu == NULL || b->not_empty == NULL || b->not_full == NULL) {
    tw_os_cond_free(b->not_full);
    tw_os_cond_free(b->not_empty);
    tw_os_lock_free(b->mu);
    free(b->ring);
    free(b);
    return ERR_MEM;
  }
  b->size = (unsigned)size;
  *mbox = b;
  return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox) {
  struct tw_sys_mbox *b = *mbox;
  if (b == NULL) {
    return;
  }
  /* Frees the ring but not the messages its pointers refer to, so the mailbox should be drained
     first. */
  tw_os_cond_free(b->not_empty);
  tw_os_cond_free(b->not_full);
  tw_os_lock_free(b->mu);
  free(b->ring);
  free(b);
  *mbox = NULL;
}

static void mbox_push_locked(struct tw_sys_mbox *b, void *msg) {
  /* The first free slot lies count places after head, wrapping round: with size 4, head 3 and
     count 2 it is slot 1. The caller must have checked that count is below size, or the oldest
     message would be overwritten. */
  b->ring[(b->head + b->count) % b->size] = msg;
  b->count++;
  tw_os_cond_signal(b->not_empty);
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  struct tw_sys_mbox *b = *mbox;
  tw_os_lock_take(b->mu);
  /* Blocks without limit until a fetch frees a slot; the loop is needed because another poster may
     take that slot first. */
  while (b->count == b->size) {
    tw_os_cond_wait(b->not_full, b->mu, 0);
  }
  mbox_push_locked(b, msg);
  tw_os_lock_give(b->mu);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  struct tw_sys_mbox *b = *mbox;
  err_t err = ERR_OK;
  tw_os_lock_take(b->mu);
  if (b->count == b->size) {
    /* A full ring refuses the message at once; it stays with the caller, who must dispose of it or
       try again. */
    err = ERR_MEM;
  } else {
    mbox_push_locked(b, msg);
  }
  tw_os_lock_give(b->mu);
  return err;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

static void *mbox_pop_locked(struct tw_sys_mbox *b) {
  /* The caller holds the lock and has checked that count is not 0. Taking from head while pushes
     go behind the last entry keeps messages in order of arrival. */
  void *msg = b->ring[b->head];
  b->head = (b->head + 1) % b->size;
  b->count--;
  tw_os_cond_signal(b->not_full);
  return msg;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  struct tw_sys_mbox *b = *mbox;
  u64_t start = now_ms();
  tw_os_lock_take(b->mu);
  while (b->count == 0) {
    if (wait_until(b->not_empty, b->mu, timeout, start) && b->count == 0) {
      tw_os_lock_give(b->mu);
      if (msg != NULL) {
        *msg = NULL;
      }
      return SYS_ARCH_TIMEOUT;
    }
  }
  void *m = mbox_pop_locked(b);
  tw_os_lock_give(b->mu);
  /* With a null msg the message has still been removed from the ring and is dropped. */
  if (msg != NULL) {
    *msg = m;
  }
  return waited_since(start);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  struct tw_sys_mbox *b = *mbox;
  tw_os_lock_take(b->mu);
  /* Never waits for a message: an empty ring gives SYS_MBOX_EMPTY and leaves *msg as it was. */
  if (b->count == 0) {
    tw_os_lock_give(b->mu);
    return SYS_MBOX_EMPTY;
  }
  void *m = mbox_pop_locked(b);
  tw_os_lock_give(b->mu);
  if (msg != NULL) {
    *msg = m;
  }
  return 0;
}
