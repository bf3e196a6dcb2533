#include "netstack/net.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "lwip/api.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "netstack/address.h"
#include "netstack/admission.h"
#include "netstack/stack.h"

namespace tw::netstack {

namespace {
// Outbound packets waiting for the engine. Beyond this the interface drops,
// as a NIC does; TCP retransmits.
constexpr size_t kMaxQueuedPackets = 8192;
// A departure further ahead is no pacing the stack means (see Output).
constexpr auto kPaceMaxLead = std::chrono::seconds(5);
// How often a pending dial looks at its cancel flag.
constexpr u32_t kCancelPollMs = 50;
}  // namespace

struct Net::Impl {
  using Clock = std::chrono::steady_clock;

  struct netif nif {};
  uint32_t addr = 0;  // host order
  int mtu = 0;
  std::vector<std::string> dns;
  bool removed = false;  // under the core lock

  // The interface's listeners, woken when it closes. Lock order:
  // listeners_mu, then a listener's own lock, then the core lock.
  std::mutex listeners_mu;
  std::vector<Listener*> listeners;

  // An outbound packet and when it may leave: the stack's TCP paces each
  // connection by giving its segments departure times (earliest departure
  // first, in the order sent among equals; packets without one leave at
  // once).
  struct Outbound {
    Clock::time_point departure;
    uint64_t order = 0;
    std::vector<uint8_t> bytes;
  };
  // The heap's order: the root is the packet due first.
  static bool LeavesLater(const Outbound& a, const Outbound& b) {
    if (a.departure != b.departure) return a.departure > b.departure;
    return a.order > b.order;
  }

  std::mutex mu;  // guards the fields below
  std::condition_variable readable;
  std::vector<Outbound> queue;  // a heap by LeavesLater
  uint64_t next_order = 0;
  size_t most_queued = 0;
  std::vector<std::vector<uint8_t>> spare;  // recycled packet buffers
  bool closed = false;

  static err_t Output(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    auto* im = static_cast<Impl*>(nif->state);
    // The departure time, from the stack's microsecond clock to ours.
    // A departure further ahead than kPaceMaxLead is no pacing the stack
    // means (the microsecond clock wraps): the packet leaves at once.
    Clock::time_point departure{};
    if (p->flags & PBUF_FLAG_TX_TIME) {
      auto ahead = std::chrono::microseconds(static_cast<int32_t>(p->tx_time_us - sys_now_us()));
      if (ahead.count() > 0 && ahead <= kPaceMaxLead) departure = Clock::now() + ahead;
    }
    std::vector<uint8_t> pkt;
    {
      std::lock_guard lock(im->mu);
      if (im->closed) return ERR_IF;
      if (im->queue.size() >= kMaxQueuedPackets) return ERR_OK;  // dropped
      if (!im->spare.empty()) {
        pkt = std::move(im->spare.back());
        im->spare.pop_back();
      }
    }
    pkt.resize(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    bool wake;
    {
      std::lock_guard lock(im->mu);
      if (im->closed) return ERR_IF;
      // Wake the reader when this packet is now the one due first.
      wake = im->queue.empty() || departure < im->queue.front().departure;
      im->queue.push_back(Outbound{departure, im->next_order++, std::move(pkt)});
      std::push_heap(im->queue.begin(), im->queue.end(), LeavesLater);
      im->most_queued = std::max(im->most_queued, im->queue.size());
    }
    if (wake) im->readable.notify_one();
    return ERR_OK;
  }

  static err_t Init(struct netif* nif) {
    auto* im = static_cast<Impl*>(nif->state);
    nif->name[0] = 't';
    nif->name[1] = 'w';
    nif->mtu = static_cast<u16_t>(im->mtu);
    nif->output = Output;
    nif->flags = 0;  // no link layer: no ARP, no broadcast
    return ERR_OK;
  }
};

Net::Net(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Net>> Net::Create(const std::vector<std::string>& addresses,
                                         const std::vector<std::string>& dns, int mtu) {
  if (addresses.size() != 1) {
    return Fail("exactly one interface address is supported, got " +
                std::to_string(addresses.size()));
  }
  auto addr = ParseIPv4(addresses[0]);
  if (!addr) return Fail("address \"" + addresses[0] + "\" is not an IPv4 address");
  if (mtu < 576 || mtu > 65535) return Fail("invalid MTU " + std::to_string(mtu));

  EnsureStack();
  auto im = std::make_unique<Impl>();
  im->addr = *addr;
  im->mtu = mtu;
  im->dns = dns;
  ip4_addr_t ip, mask, gw;
  ip4_addr_set_u32(&ip, lwip_htonl(*addr));
  ip4_addr_set_u32(&mask, lwip_htonl(0xffffffffu));
  ip4_addr_set_zero(&gw);
  {
    CoreLock lock;
    if (!netif_add(&im->nif, &ip, &mask, &gw, im.get(), Impl::Init, ip4_input)) {
      return Fail("cannot add interface");
    }
    netif_set_up(&im->nif);
    netif_set_link_up(&im->nif);
    netif_set_default(&im->nif);
  }
  return std::shared_ptr<Net>(new Net(std::move(im)));
}

Net::~Net() { Close(); }

std::string Net::Address() const { return FormatIPv4(impl_->addr); }

int Net::Mtu() const { return impl_->mtu; }

size_t Net::MostQueued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->most_queued;
}

void Net::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    CoreLock lock;
    // Aborts every connection on the interface's address: their blocked
    // reads, writes and dials return at once.
    netif_set_down(&impl_->nif);
    netif_remove(&impl_->nif);
    impl_->removed = true;
  }
  // The stack's thread may still be inside a callback that saw the
  // interface; wait for it before the interface's memory can go.
  StackBarrier();
  {
    std::lock_guard lock(impl_->listeners_mu);
    for (Listener* l : impl_->listeners) l->Close();
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->queue.clear();
    impl_->spare.clear();
  }
  impl_->readable.notify_all();
}

Result<size_t> Net::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  Impl& im = *impl_;
  std::unique_lock lock(im.mu);
  // Until the first packet is due (a new packet due earlier wakes us).
  // A departure is the earliest a packet may leave, never early: the stack
  // times its round trips and delivery rates from it, and an answer that
  // came before the departure it was sent at would be no sample at all (on
  // a path of a few hundred microseconds every one of them, so the sender's
  // model of the path would never grow). The packets that are due by then
  // leave together.
  for (;;) {
    if (im.closed) return Fail("netstack: interface closed");
    if (im.queue.empty()) {
      im.readable.wait(lock);
      continue;
    }
    auto due = im.queue.front().departure;
    if (due <= Impl::Clock::now()) break;
    im.readable.wait_until(lock, due);
  }

  size_t n = 0;
  size_t limit = std::min(bufs.size(), sizes.size());
  auto now = Impl::Clock::now();
  while (n < limit && !im.queue.empty() && im.queue.front().departure <= now) {
    std::pop_heap(im.queue.begin(), im.queue.end(), Impl::LeavesLater);
    std::vector<uint8_t> pkt = std::move(im.queue.back().bytes);
    im.queue.pop_back();
    if (pkt.size() <= bufs[n].size()) {
      std::memcpy(bufs[n].data(), pkt.data(), pkt.size());
      sizes[n] = pkt.size();
      n++;
    }  // else: larger than the engine's buffer, dropped
    if (im.spare.size() < 256) im.spare.push_back(std::move(pkt));
  }
  return n;
}

Error Net::Write(std::span<const std::span<const uint8_t>> packets) {
  if (Closed()) return Error::New("netstack: interface closed");
  // Allocate and fill outside the core lock, hand in under it: input is
  // processed right here, by the caller's thread, with no queue to drop from.
  struct pbuf* stackbuf[64];
  size_t done = 0;
  while (done < packets.size()) {
    size_t n = 0;
    for (; n < std::size(stackbuf) && done + n < packets.size(); n++) {
      auto pkt = packets[done + n];
      if (pkt.empty() || pkt.size() > 0xffff) {
        stackbuf[n] = nullptr;
        continue;
      }
      struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
      if (p) std::memcpy(p->payload, pkt.data(), pkt.size());
      stackbuf[n] = p;
    }
    bool timer_armed;
    {
      CoreLock lock;
      u32_t sleep_before = sys_timeouts_sleeptime();
      for (size_t i = 0; i < n; i++) {
        struct pbuf* p = stackbuf[i];
        if (!p) continue;
        if (impl_->removed) {
          pbuf_free(p);
          continue;
        }
        // A listener holding attempts keeps a SYN as it arrived.
        SetInputPacket(packets[done + i]);
        if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
        SetInputPacket({});
      }
      // A connection that arrived at an idle stack (a peer dialling one of
      // our listeners) started TCP's timer from this thread, while the
      // stack's thread sleeps with no timer (or a later one) to wait for:
      // wake it, or no retransmission, delayed ACK or close would ever be
      // timed.
      timer_armed = sys_timeouts_sleeptime() < sleep_before;
    }
    if (timer_armed) WakeStack();
    done += n;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Dial

namespace {

struct DialWatch {
  struct netconn* conn;
  DialContext ctx;
  enum { kNone, kTimeout, kCancelled } fired = kNone;
  bool syn_seen = false;  // the connect has started (TCP's timer is armed)
};

u32_t NextCheckMs(const DialContext& ctx) {
  using namespace std::chrono;
  auto left = duration_cast<milliseconds>(ctx.deadline - DialContext::Clock::now()).count();
  if (left < 1) left = 1;
  if (left > 3600 * 1000) left = 3600 * 1000;
  u32_t ms = static_cast<u32_t>(left);
  if (ctx.cancel) ms = std::min(ms, kCancelPollMs);
  return ms;
}

// Runs on the stack's thread under the core lock.
void DialCheck(void* arg) {
  auto* w = static_cast<DialWatch*>(arg);
  // The connect arms TCP's timer from the dialling thread while the stack's
  // thread may sleep until this check's (much later) time: until the
  // connect has started, look again every millisecond; the run after it
  // lets the stack's thread see the timer (SYN retransmission, and later
  // every time-out of the connection).
  if (!w->syn_seen) {
    w->syn_seen = w->conn->pcb.tcp && w->conn->pcb.tcp->state != CLOSED;
    if (!w->syn_seen && !w->ctx.Cancelled() && !w->ctx.Expired()) {
      sys_timeout(1, DialCheck, w);
      return;
    }
  }
  if (w->ctx.Cancelled() || w->ctx.Expired()) {
    w->fired = w->ctx.Cancelled() ? DialWatch::kCancelled : DialWatch::kTimeout;
    if (w->conn->pcb.tcp) tcp_abort(w->conn->pcb.tcp);  // wakes the connect with ERR_ABRT
    return;
  }
  sys_timeout(NextCheckMs(w->ctx), DialCheck, w);
}

}  // namespace

Result<std::unique_ptr<Conn>> Net::Dial(const DialContext& ctx, std::string_view network,
                                        std::string_view address) {
  std::string what = "dial " + std::string(network) + " " + std::string(address);
  auto fail = [&](std::string_view why) { return Fail(what + ": " + std::string(why)); };
  auto hp = ParseTcpAddress(network, address);
  if (!hp) return fail(hp.error().Text());
  const uint16_t port = hp->port;
  auto dst = ParseIPv4(hp->host);
  if (!dst) {
    if (IsIPLiteral(hp->host)) return fail("address family not supported");
    if (impl_->dns.empty()) return fail("lookup " + hp->host + ": no name servers configured");
    return fail("lookup " + hp->host + ": no such host");
  }
  if (ctx.Cancelled()) return fail("operation was canceled");
  if (ctx.Expired()) return fail("i/o timeout");

  struct netconn* conn = netconn_new(NETCONN_TCP);
  if (!conn) return fail("out of memory");
  ip_addr_t local, remote;
  ip_addr_set_ip4_u32_val(local, lwip_htonl(impl_->addr));
  ip_addr_set_ip4_u32_val(remote, lwip_htonl(*dst));
  DialWatch watch{conn, ctx};
  if (Closed()) {
    netconn_delete(conn);
    return fail("network is down");
  }
  // netconn_* calls take the core lock themselves.
  err_t err = netconn_bind_if(conn, netif_get_index(&impl_->nif));
  if (err == ERR_OK) err = netconn_bind(conn, &local, 0);
  if (err == ERR_OK) {
    {
      CoreLock lock;
      if (conn->pcb.tcp) tcp_nagle_disable(conn->pcb.tcp);
      sys_timeout(1, DialCheck, &watch);
    }
    WakeStack();
    err = netconn_connect(conn, &remote, port);
    CoreLock lock;
    sys_untimeout(DialCheck, &watch);
  }
  if (err != ERR_OK) {
    netconn_delete(conn);
    if (watch.fired == DialWatch::kTimeout) return fail("i/o timeout");
    if (watch.fired == DialWatch::kCancelled) return fail("operation was canceled");
    if (err == ERR_RST) return fail("connection refused");
    if (err == ERR_RTE || (err == ERR_ABRT && Closed())) return fail("network is down");
    return fail(LwipErrorText(err));
  }
  u16_t local_port = 0;
  {
    CoreLock lock;
    if (conn->pcb.tcp) local_port = conn->pcb.tcp->local_port;
  }
  std::string local_s = FormatIPv4(impl_->addr) + ":" + std::to_string(local_port);
  return std::unique_ptr<Conn>(new Conn(shared_from_this(), conn, std::move(local_s),
                                        std::string(address)));
}

// ---------------------------------------------------------------------------
// Listen

void Net::forgetListener(Listener* l) {
  std::lock_guard lock(impl_->listeners_mu);
  std::erase(impl_->listeners, l);
}

Result<std::unique_ptr<Listener>> Net::Listen(std::string_view network, std::string_view address) {
  std::string what = "listen " + std::string(network) + " " + std::string(address);
  auto fail = [&](std::string_view why) { return Fail(what + ": " + std::string(why)); };
  auto hp = ParseTcpAddress(network, address);
  if (!hp) return fail(hp.error().Text());
  const uint16_t port = hp->port;
  if (!hp->host.empty() && hp->host != "0.0.0.0") {
    auto host = ParseIPv4(hp->host);
    if (!host) {
      if (IsIPLiteral(hp->host)) return fail("address family not supported");
      return fail("lookup " + hp->host + ": no such host");
    }
    if (*host != impl_->addr) return fail("cannot assign requested address");
  }
  if (Closed()) return fail("network is down");

  struct netconn* conn = netconn_new(NETCONN_TCP);
  if (!conn) return fail("out of memory");
  ip_addr_t local;
  ip_addr_set_ip4_u32_val(local, lwip_htonl(impl_->addr));
  err_t err = netconn_bind_if(conn, netif_get_index(&impl_->nif));
  if (err == ERR_OK) err = netconn_bind(conn, &local, port);
  if (err == ERR_OK) err = netconn_listen(conn);
  if (err != ERR_OK) {
    netconn_delete(conn);
    return fail(LwipErrorText(err));
  }
  u16_t bound = port;
  {
    CoreLock lock;
    if (conn->pcb.tcp) bound = conn->pcb.tcp->local_port;
  }
  std::unique_ptr<Listener> l(new Listener(shared_from_this(), conn, bound));
  {
    std::lock_guard lock(impl_->listeners_mu);
    impl_->listeners.push_back(l.get());
  }
  // Closed meanwhile: Close may have walked the list before this one was in it.
  if (Closed()) l->Close();
  return l;
}

}  // namespace tw::netstack
