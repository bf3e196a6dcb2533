#include "netstack/net.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lwip/api.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "netstack/address.h"
#include "netstack/stack.h"

namespace tw::netstack {

namespace {
// Outbound packets waiting for the engine. Beyond this the interface drops,
// as a NIC does; TCP retransmits.
constexpr size_t kMaxQueuedPackets = 8192;
// Pacing: how often the rate follows the connections' windows, and the
// largest burst (bytes) that may leave at once.
constexpr auto kPaceUpdate = std::chrono::milliseconds(10);
constexpr double kPaceBurst = 16 * 1500;
constexpr double kPaceGain = 2.0;
// How often a pending dial looks at its cancel flag.
constexpr u32_t kCancelPollMs = 50;
}  // namespace

struct Net::Impl {
  struct netif nif {};
  uint32_t addr = 0;  // host order
  int mtu = 0;
  std::vector<std::string> dns;
  bool removed = false;  // under the core lock

  // The interface's listeners, woken when it closes. Lock order:
  // listeners_mu, then a listener's own lock, then the core lock.
  std::mutex listeners_mu;
  std::vector<Listener*> listeners;

  std::mutex mu;  // guards the fields below
  std::condition_variable readable;
  std::deque<std::vector<uint8_t>> queue;
  std::vector<std::vector<uint8_t>> spare;  // recycled packet buffers
  bool closed = false;

  // Pacing of what the engine takes (only the engine's reader touches these).
  std::chrono::steady_clock::time_point pace_checked{};
  std::chrono::steady_clock::time_point pace_last{};
  double pace_rate = 0;    // bytes per second; 0: not paced
  double pace_tokens = 0;  // bytes that may go now

  // The pacing rate from the connections that are sending: for each, its
  // congestion window per smoothed round trip, times 2 (so pacing spreads
  // a window over half a round trip and never holds a connection below
  // it; with 1.25 after slow start the coarse round-trip estimate held
  // uploads back by ~20%).
  // Connections whose round trip is below the stack's timer resolution
  // are not paced (nor, then, is anything).
  void UpdatePacing() {
    double rate = 0;
    bool unpaced = false;
    {
      CoreLock lock;
      ip4_addr_t me;
      ip4_addr_set_u32(&me, lwip_htonl(addr));
      for (auto& [pcb, st] : send_state) st.seen = false;
      for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
        if (!ip4_addr_cmp(ip_2_ip4(&pcb->local_ip), &me)) continue;
        if (!pcb->unacked && !pcb->unsent) continue;
        if (pcb->sa < 8) {  // under one slow-timer tick
          unpaced = true;
          break;
        }
        double srtt = pcb->sa * (TCP_SLOW_INTERVAL / 1000.0) / 8.0;
        rate += kPaceGain * pcb->cwnd / srtt;
        SoftenLoss(pcb);
        GrowWindow(pcb, srtt);
      }
      std::erase_if(send_state, [](const auto& kv) { return !kv.second.seen; });
    }
    pace_rate = unpaced ? 0 : rate;
  }

  // lwIP grows the congestion window after a loss by one segment per
  // round trip, which on a long path takes many seconds to fill the pipe
  // again (and losses come often: a WireGuard server's socket buffer
  // overflows whenever the server stalls for a few tens of milliseconds).
  // While a connection is window-limited and past slow start, grow it by a
  // further 4% per round trip (scalable increase): a halved window is
  // regained in about 18 round trips. Measured through a 22 ms path: one
  // upload stream from ~20 to ~65 Mbit/s.
  void GrowWindow(struct tcp_pcb* pcb, double srtt) {
    if (pcb->cwnd < pcb->ssthresh || (pcb->flags & TF_INFR)) return;
    u32_t inflight = pcb->snd_nxt - pcb->lastack;
    if (inflight + 2u * pcb->mss < pcb->cwnd) return;  // not window-limited
    double dt = std::chrono::duration<double>(kPaceUpdate).count();
    double add = pcb->cwnd * 0.04 * dt / srtt;
    u32_t limit = pcb->snd_wnd_max > 0 ? pcb->snd_wnd_max : pcb->snd_wnd;
    double next = std::min<double>(pcb->cwnd + add, limit);
    if (next > pcb->cwnd && next < 0x7fffffff) pcb->cwnd = static_cast<tcpwnd_size_t>(next);
  }

  // After a loss lwIP halves the window (and after a time-out restarts from
  // one segment with a threshold of half of what was in flight, which
  // after repeated time-outs is next to nothing). On a long path, keep the
  // slow-start threshold at no less than 70% of the window before the loss,
  // as CUBIC does, so the window comes back within a few round trips.
  struct SendState {
    u16_t local_port = 0, remote_port = 0;
    tcpwnd_size_t cwnd = 0, ssthresh = 0;
    bool seen = false;
  };
  std::unordered_map<struct tcp_pcb*, SendState> send_state;  // by the core lock

  void SoftenLoss(struct tcp_pcb* pcb) {
    SendState& st = send_state[pcb];
    if (st.local_port != pcb->local_port || st.remote_port != pcb->remote_port) {
      st = SendState{pcb->local_port, pcb->remote_port, pcb->cwnd, pcb->ssthresh, true};
      return;
    }
    st.seen = true;
    if (pcb->ssthresh < st.ssthresh) {  // a loss since the last look
      tcpwnd_size_t floor = static_cast<tcpwnd_size_t>(st.cwnd * 7ull / 10);
      if (pcb->ssthresh < floor) pcb->ssthresh = floor;
    }
    st.cwnd = pcb->cwnd;
    st.ssthresh = pcb->ssthresh;
  }

  static err_t Output(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    auto* im = static_cast<Impl*>(nif->state);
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
      wake = im->queue.empty();
      im->queue.push_back(std::move(pkt));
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
  im.readable.wait(lock, [&] { return im.closed || !im.queue.empty(); });
  if (im.closed) return Fail("netstack: interface closed");

  // Pacing: bursts of a whole window sent at memory speed overflow the
  // small socket buffers of a WireGuard server behind a long path.
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (now - im.pace_checked >= kPaceUpdate) {
    im.pace_checked = now;
    lock.unlock();  // never hold mu while taking the core lock
    im.UpdatePacing();
    lock.lock();
    if (im.closed) return Fail("netstack: interface closed");
  }
  if (im.pace_rate > 0) {
    double elapsed = std::chrono::duration<double>(now - im.pace_last).count();
    im.pace_tokens = std::min(kPaceBurst, im.pace_tokens + elapsed * im.pace_rate);
    im.pace_last = now;
    if (im.pace_tokens < 0) {
      auto wait = std::chrono::duration<double>(-im.pace_tokens / im.pace_rate);
      im.readable.wait_for(lock, std::chrono::duration_cast<Clock::duration>(wait), [&] { return im.closed; });
      if (im.closed) return Fail("netstack: interface closed");
      now = Clock::now();
      elapsed = std::chrono::duration<double>(now - im.pace_last).count();
      im.pace_tokens = std::min(kPaceBurst, im.pace_tokens + elapsed * im.pace_rate);
      im.pace_last = now;
    }
  } else {
    im.pace_last = now;
  }

  size_t n = 0;
  size_t limit = std::min(bufs.size(), sizes.size());
  while (n < limit && !im.queue.empty() && (im.pace_rate <= 0 || im.pace_tokens >= 0)) {
    std::vector<uint8_t>& pkt = im.queue.front();
    if (pkt.size() <= bufs[n].size()) {
      std::memcpy(bufs[n].data(), pkt.data(), pkt.size());
      sizes[n] = pkt.size();
      n++;
      if (im.pace_rate > 0) im.pace_tokens -= static_cast<double>(pkt.size());
    }  // else: larger than the engine's buffer, dropped
    if (im.spare.size() < 256) im.spare.push_back(std::move(pkt));
    im.queue.pop_front();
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
      bool idle = !tcp_active_pcbs && !tcp_tw_pcbs;
      for (size_t i = 0; i < n; i++) {
        struct pbuf* p = stackbuf[i];
        if (!p) continue;
        if (impl_->removed || impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
      }
      // A connection that arrived at an idle stack (a peer dialling one of
      // our listeners) started TCP's timer from this thread, while the
      // stack's thread sleeps with no timer to wait for: wake it, or no
      // retransmission, delayed ACK or close would ever be timed.
      timer_armed = idle && (tcp_active_pcbs || tcp_tw_pcbs);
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
  if (w->ctx.Cancelled() || w->ctx.Expired()) {
    w->fired = w->ctx.Cancelled() ? DialWatch::kCancelled : DialWatch::kTimeout;
    if (w->conn->pcb.tcp) tcp_abort(w->conn->pcb.tcp);  // wakes the connect with ERR_ABRT
    return;
  }
  sys_timeout(NextCheckMs(w->ctx), DialCheck, w);
}

// A decimal port 0..65535, the whole text; nothing otherwise.
std::optional<uint16_t> ParsePort(const std::string& ps) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), v);
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::unique_ptr<Conn>> Net::Dial(const DialContext& ctx, std::string_view network,
                                        std::string_view address) {
  std::string what = "dial " + std::string(network) + " " + std::string(address);
  auto fail = [&](std::string_view why) { return Fail(what + ": " + std::string(why)); };
  if (network != "tcp" && network != "tcp4") return fail("unknown network " + std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error().Text());
  auto parsed = ParsePort(hp->port);
  if (!parsed) return fail("invalid port \"" + hp->port + "\"");
  const uint16_t port = *parsed;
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
      sys_timeout(NextCheckMs(ctx), DialCheck, &watch);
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
  if (network != "tcp" && network != "tcp4") return fail("unknown network " + std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error().Text());
  auto parsed = ParsePort(hp->port);
  if (!parsed) return fail("invalid port \"" + hp->port + "\"");
  const uint16_t port = *parsed;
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
