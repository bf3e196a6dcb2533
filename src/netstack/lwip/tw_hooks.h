/*
 * Our hooks into lwIP's core, included by the core's files that use hooks
 * (LWIP_HOOK_FILENAME).
 *
 * TCP input: every segment about to be handed to a connection or a listener
 * passes tw_tcp_inpacket_fn first when it is set (a listener that holds
 * connection attempts set it; see netstack/admission.h). Unset, as in a
 * process without such a listener, the hook costs one comparison. Any result
 * but ERR_OK drops the segment. Set and called under the core lock.
 *
 * The pacing timer: a connection sets it when its schedule runs ahead (see
 * tcp_out.c). API calls run on the caller's thread (core locking), and so
 * does the input the engine hands in; set there, the timer would wait for
 * the stack's thread to wake up for some later timeout, so
 * tw_pace_timer_set wakes it when called on any other thread.
 */
#ifndef TW_HOOKS_H
#define TW_HOOKS_H

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;
struct pbuf;

/* The segment's header is in host byte order; p's payload is its data.
 * pcb may be a struct tcp_pcb_listen (pcb->state == LISTEN). */
typedef err_t (*tw_tcp_inpacket_hook)(struct tcp_pcb *pcb, struct tcp_hdr *hdr, struct pbuf *p);
extern tw_tcp_inpacket_hook tw_tcp_inpacket_fn;

void tw_pace_timer_set(void);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  (tw_tcp_inpacket_fn != NULL ? tw_tcp_inpacket_fn((pcb), (hdr), (p)) : ERR_OK)

#define LWIP_HOOK_TCP_PACE_TIMER_SET(pcb) tw_pace_timer_set()

#endif /* TW_HOOKS_H */
