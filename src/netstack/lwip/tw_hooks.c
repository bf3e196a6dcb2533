/* The hook pointers of tw_hooks.h: unset until the program sets them; and
 * the pacing timer's wake-up of the stack's thread. */
#include "tw_hooks.h"

#include <stddef.h>

#include "lwip/tcpip.h"

tw_tcp_inpacket_hook tw_tcp_inpacket_fn = NULL;

static _Thread_local int tw_on_stack_thread;

void tw_mark_stack_thread(void) { tw_on_stack_thread = 1; }

static void tw_noop(void *arg) { (void)arg; }

void tw_pace_timer_set(void) {
  /* the stack's thread looks at its timeouts again after any message */
  if (!tw_on_stack_thread) {
    tcpip_try_callback(tw_noop, NULL);
  }
}
