/*
 * Options of the user-space TCP/IP stack (lwIP), compiled into tw_netstack.
 *
 * The stack carries the tunnel's TCP connections: IPv4 only, one virtual
 * interface per tunnel with no link layer (whole IP packets in and out),
 * MTU 1420, so MSS 1380. Input is processed under the core lock by the
 * thread that hands in the packets (no input queue that could drop), and
 * every API call takes the core lock instead of messaging the stack's
 * thread. All memory comes from malloc, on demand: an idle stack costs a
 * few KiB, buffers exist only while data is in flight.
 *
 * Buffer sizing
 * -------------
 * The window is 4 MiB (window scaling, shift 7): the bandwidth-delay
 * product of one stream at ~330 Mbit/s and a round trip of up to ~100 ms
 * (330e6/8 * 0.1 = 4.1 MB), which is where the WireGuard path on this
 * class of machine tops out. The send buffer is 6 MiB: the sender keeps
 * about two bandwidth-delay products in flight (TCP_BBR), and on a lossy
 * path the buffer also holds what the peer reported holding above a hole
 * until the hole is filled: a lost retransmission keeps it there for three
 * round trips or so. With 4 MiB, a 22 ms path with 1 % loss stalled on a
 * full buffer at ~420 Mbit/s and a 100 ms path at ~250 Mbit/s; with 6 MiB
 * they reach 650-800 and ~400. The buffer also bounds how far start-up
 * (2.885 times the bandwidth-delay product in flight) overshoots a short
 * fast path, whose peer's receive buffer then overflows: on a 20 ms path
 * at ~1 Gbit/s, uploads ranged from 950 to 1110 Mbit/s with 4 MiB, from
 * 700 to 1380 with 6 MiB (medians ~1020 and ~1080), and from 410 to 1360
 * with 8 MiB. A blocking writer keeps at most 256 KiB of it waiting unsent
 * (lwIP patch 91); the rest is in flight.
 *
 * Worst case per connection (a peer that stops reading and an application
 * that stops reading at the same time):
 *   send side:    TCP_SND_BUF = 6 MiB of queued/unacked data, in segments of
 *                 at most one MSS, each with ~110 B of pbuf + segment +
 *                 header overhead:                      ~6.48 MiB
 *   receive side: data received but not yet read by the application plus
 *                 the out-of-order queue never exceed the advertised window
 *                 (the window closes as data queues up; out-of-order data is
 *                 trimmed to it) = TCP_WND = 4 MiB, one pbuf per packet
 *                 (~40 B of header overhead each):      ~4.12 MiB
 *   receive mailbox: DEFAULT_TCP_RECVMBOX_SIZE pointers:     32 KiB
 *   => about 10.6 MiB per connection at most; a few hundred bytes when idle.
 * The forwarder adds one copy buffer per direction on top (see the tunnel).
 */
#ifndef TW_LWIPOPTS_H
#define TW_LWIPOPTS_H

/* ---- OS integration: threads, core lock, memory ---- */
#define NO_SYS                          0
#define SYS_LIGHTWEIGHT_PROT            1
#define LWIP_TCPIP_CORE_LOCKING         1
#define LWIP_TCPIP_CORE_LOCKING_INPUT   1
#define LWIP_TCPIP_TIMEOUT              0
#define LWIP_NETCONN_SEM_PER_THREAD     0
#define LWIP_NETCONN_FULLDUPLEX         0
#define TCPIP_THREAD_NAME               "lwip"
#define TCPIP_THREAD_STACKSIZE          0
#define TCPIP_THREAD_PRIO               0
#define TCPIP_MBOX_SIZE                 256
#define DEFAULT_THREAD_STACKSIZE        0
#define DEFAULT_THREAD_PRIO             0
/* more than a full window's packets (4 MiB / MSS = 3040) */
#define DEFAULT_TCP_RECVMBOX_SIZE       4096
/* Connections waiting to be accepted: the listen backlog below keeps the
 * accept mailbox from ever overflowing (an overflow resets a connection
 * that its client already counts as established). */
#define DEFAULT_ACCEPTMBOX_SIZE         256

#define MEM_LIBC_MALLOC                 1
#define MEMP_MEM_MALLOC                 1
#define MEM_ALIGNMENT                   8
#define MEM_SIZE                        (1024 * 1024)  /* unused with malloc */
#define PBUF_POOL_SIZE                  64             /* unused with malloc */

/* ---- protocols: IPv4 and TCP only ---- */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       0
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_ICMP                       1
#define LWIP_RAW                        0
#define LWIP_UDP                        0
#define LWIP_TCP                        1
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_IGMP                       0
#define LWIP_DNS                        0
#define IP_FORWARD                      0
#define IP_REASSEMBLY                   0
#define IP_FRAG                         0
#define LWIP_SINGLE_NETIF               0
#define LWIP_HAVE_LOOPIF                0
#define LWIP_NETIF_LOOPBACK             0
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0
#define LWIP_NETIF_TX_SINGLE_PBUF       1

/* ---- APIs: netconn only (our own connection type sits on it) ---- */
#define LWIP_NETCONN                    1
#define LWIP_SOCKET                     0
#define LWIP_COMPAT_SOCKETS             0
#define LWIP_NETIF_API                  0
#define LWIP_SO_RCVTIMEO                0
#define LWIP_SO_SNDTIMEO                0
#define LWIP_SO_RCVBUF                  0
#define LWIP_TCP_KEEPALIVE              0

/* ---- TCP ---- */
#define TCP_MSS                         1380   /* MTU 1420 - 20 (IP) - 20 (TCP) */
#define LWIP_WND_SCALE                  1
#define TCP_RCV_SCALE                   7
#define TCP_WND                         (4 * 1024 * 1024)
#define TCP_SND_BUF                     (6 * 1024 * 1024)
#define TCP_SND_QUEUELEN                ((4 * TCP_SND_BUF) / TCP_MSS)
/* a blocked writer resumes once this much send buffer is free (lwIP caps it below 64 KiB) */
#define TCP_SNDLOWAT                    (0xFFFF - (4 * TCP_MSS) - 1)
#define TCP_QUEUE_OOSEQ                 1
/* Local ports of dialled connections and how long a closed one keeps its
 * port (TIME-WAIT, 2 * TCP_MSL): Linux's, 32768-60999 and 60 s. lwIP's
 * (49152-65535 and 120 s) let a client that dials one service over and
 * over open at most ~136 connections a second, sustained; past that every
 * port was in TIME-WAIT and the dial failed. Now ~470 a second. Each
 * TIME-WAIT connection keeps its pcb, a few hundred bytes. The stack's
 * address is its own: no other program takes ports from this range. */
#define TCP_MSL                         30000UL
#define TCP_LOCAL_PORT_RANGE_START      32768
#define TCP_LOCAL_PORT_RANGE_END        60999
#define TCP_ENSURE_LOCAL_PORT_RANGE(port) \
  ((u16_t)(TCP_LOCAL_PORT_RANGE_START + (u16_t)(port) % (TCP_LOCAL_PORT_RANGE_END - TCP_LOCAL_PORT_RANGE_START + 1)))
/* congestion control: the model-based one (pace at the measured bottleneck
   bandwidth; a loss is not read as congestion), not CUBIC */
#define TCP_BBR                         1
#define LWIP_TCP_SACK_OUT               1
#define LWIP_TCP_MAX_SACK_NUM           4
#define LWIP_TCP_TIMESTAMPS             0
/* At most this many connections per listener between SYN and accept; a
 * SYN beyond it is dropped and its client tries again later, as with the
 * kernel's listen queue (at most 255: lwIP keeps the backlog in a byte). */
#define TCP_LISTEN_BACKLOG              1
#define TCP_DEFAULT_LISTEN_BACKLOG      255
#define LWIP_TCP_PCB_NUM_EXT_ARGS       0
#define TCP_OVERSIZE                    TCP_MSS
#define LWIP_CHECKSUM_ON_COPY           1
/* Timer granularity: the fast timer (delayed ACKs) every 10 ms, the slow
 * timer (retransmission time-outs, measured in its ticks) every 20 ms.
 * lwIP's default of 250/500 ms makes every time-out stall a stream for
 * seconds on a path with a round trip of a few milliseconds. */
#define TCP_TMR_INTERVAL                10

/* Packets reach the stack only after the tunnel authenticated them
 * (AEAD), so checksums are generated but not checked on input. */
#define CHECKSUM_GEN_IP                 1
#define CHECKSUM_GEN_TCP                1
#define CHECKSUM_GEN_ICMP               1
#define CHECKSUM_CHECK_IP               0
#define CHECKSUM_CHECK_TCP              0
#define CHECKSUM_CHECK_ICMP             0

/* Hooks into the core (tw_hooks.h): a listener may hold connection
 * attempts (SYNs) unanswered until its owner decides (netstack/admission.h);
 * without such a listener the hook does nothing. A pacing timer set on
 * another thread than the stack's wakes the stack's thread. */
#define LWIP_HOOK_FILENAME              "tw_hooks.h"
/* The stack's thread marks itself, so that the pacing timer's hook can tell
 * it from the others (tw_hooks.c). */
#ifdef __cplusplus
extern "C"
#endif
void tw_mark_stack_thread(void);
#define LWIP_MARK_TCPIP_THREAD()        tw_mark_stack_thread()

/* ---- no statistics, no debug output ---- */
#define LWIP_STATS                      0
#define LWIP_STATS_DISPLAY              0
#define LWIP_DEBUG                      0

#endif /* TW_LWIPOPTS_H */
