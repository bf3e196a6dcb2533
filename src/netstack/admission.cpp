#include "netstack/admission.h"

#include <algorithm>

#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "netstack/net.h"
#include "netstack/stack.h"
#include "tw_hooks.h"

namespace tw::netstack {

namespace {

// Under the core lock: the listeners that hold attempts, and the packet
// being handed in.
std::vector<Admission*> g_admissions;
std::span<const uint8_t> g_input;

err_t InPacket(struct tcp_pcb* pcb, struct tcp_hdr* hdr, struct pbuf* p) {
  if (pcb->state != LISTEN) return ERR_OK;
  for (Admission* a : g_admissions) {
    if (a->pcb == pcb) return a->OnSegment(hdr, p);
  }
  return ERR_OK;
}

}  // namespace

void SetInputPacket(std::span<const uint8_t> packet) { g_input = packet; }

Admission::Admission(std::shared_ptr<Net> n, struct tcp_pcb* listen_pcb, size_t maxHeld)
    : net(std::move(n)), max_held(std::max<size_t>(maxHeld, 1)), pcb(listen_pcb) {}

Admission::~Admission() = default;

void Admission::Register() {
  tw_tcp_inpacket_fn = InPacket;
  g_admissions.push_back(this);
}

void Admission::Unregister() {
  std::erase(g_admissions, this);
  pcb = nullptr;
  Stop();
}

void Admission::Stop() {
  closed = true;
  held.clear();
  {
    std::lock_guard lock(mu);
    stopped = true;
    waiting.clear();
  }
  waiting_cv.notify_all();
}

bool Admission::Next(uint64_t* key) {
  std::unique_lock lock(mu);
  waiting_cv.wait(lock, [&] { return stopped || !waiting.empty(); });
  if (stopped) return false;
  *key = waiting.front();
  waiting.pop_front();
  return true;
}

err_t Admission::OnSegment(struct tcp_hdr* hdr, struct pbuf* p) {
  const u8_t flags = TCPH_FLAGS(hdr);
  // Only a new connection's SYN is held; everything else gets the
  // listener's usual answer (an ACK a reset, a reset nothing).
  if ((flags & (TCP_SYN | TCP_ACK | TCP_RST)) != TCP_SYN) return ERR_OK;
  if (closed) return ERR_ABRT;  // nobody takes it any more
  const uint32_t ip = lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(ip_current_src_addr())));
  const uint64_t key = AttemptKey(ip, hdr->src);
  if (auto it = held.find(key); it != held.end()) {
    // Admitted: the held SYN handed in again (or a retransmission racing
    // it) goes on to the listener. Waiting: a retransmission, dropped.
    return it->second.admitted ? ERR_OK : ERR_ABRT;
  }
  // Beyond the bound, or with no packet to keep: dropped; the client tries
  // again later.
  if (held.size() >= max_held || g_input.empty()) return ERR_ABRT;
  Held h;
  h.syn.assign(g_input.begin(), g_input.end());
  ip_addr_copy(h.local, *ip_current_dest_addr());
  ip_addr_copy(h.remote, *ip_current_src_addr());
  h.local_port = hdr->dest;
  h.remote_port = hdr->src;
  // A reset acknowledges the SYN and whatever it carried, as a closed
  // port's answer does.
  u32_t len = p->tot_len + 1u + ((flags & TCP_FIN) ? 1u : 0u);
  h.rst_ack = hdr->seqno + len;
  held.emplace(key, std::move(h));
  {
    std::lock_guard lock(mu);
    waiting.push_back(key);
  }
  waiting_cv.notify_one();
  return ERR_ABRT;
}

void Admission::Decide(uint64_t key, Decision d) {
  std::vector<uint8_t> syn;
  {
    CoreLock core;
    auto it = held.find(key);
    if (closed || !pcb || it == held.end()) return;
    Held& h = it->second;
    switch (d) {
      case Decision::kAdmit:
        h.admitted = true;
        syn = h.syn;
        break;
      case Decision::kRefuse:
        tcp_rst(pcb, 0, h.rst_ack, &h.local, &h.remote, h.local_port, h.remote_port);
        held.erase(it);
        return;
      case Decision::kDrop:
        held.erase(it);
        return;
    }
  }
  // Handed in as it arrived, it now passes: the stack answers it.
  std::span<const uint8_t> one(syn);
  (void)net->Write(std::span(&one, 1));
  CoreLock core;
  held.erase(key);
}

}  // namespace tw::netstack
