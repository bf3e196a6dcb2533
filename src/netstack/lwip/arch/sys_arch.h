/* lwIP's OS types (sys_arch.c, over sys_arch_linux.c on POSIX threads or
 * sys_arch_windows.c on Win32). The objects are opaque. */
#ifndef TW_LWIP_ARCH_SYS_ARCH_H
#define TW_LWIP_ARCH_SYS_ARCH_H

#include <stdint.h>

struct tw_sys_sem;
struct tw_sys_mutex;
struct tw_sys_mbox;

typedef struct tw_sys_sem *sys_sem_t;
typedef struct tw_sys_mutex *sys_mutex_t;
typedef struct tw_sys_mbox *sys_mbox_t;
typedef uintptr_t sys_thread_t;
typedef int sys_prot_t;

#define sys_sem_valid(s)          ((s) != NULL && *(s) != NULL)
#define sys_sem_set_invalid(s)    do { if ((s) != NULL) *(s) = NULL; } while (0)
#define sys_mutex_valid(m)        ((m) != NULL && *(m) != NULL)
#define sys_mutex_set_invalid(m)  do { if ((m) != NULL) *(m) = NULL; } while (0)
#define sys_mbox_valid(b)         ((b) != NULL && *(b) != NULL)
#define sys_mbox_set_invalid(b)   do { if ((b) != NULL) *(b) = NULL; } while (0)

#endif /* TW_LWIP_ARCH_SYS_ARCH_H */
