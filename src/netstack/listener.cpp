#include "netstack/listener.h"

#include <algorithm>

#include "lwip/api.h"
#include "lwip/tcp.h"
#include "netstack/address.h"
#include "netstack/admission.h"
#include "netstack/net.h"
#include "netstack/stack.h"

// lwIP's marker for "closed" in a connection's mailboxes; a blocked
// netconn_accept that takes it returns ERR_CLSD.
extern "C" const u8_t netconn_closed;

namespace tw::netstack {

Listener::Listener(std::shared_ptr<Net> net, struct netconn* conn, uint16_t port)
    : net_(std::move(net)), conn_(conn), port_(port) {
  addr_ = net_->Address() + ":" + std::to_string(port_);
}

Listener::~Listener() {
  net_->forgetListener(this);
  struct netconn* c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
    conn_ = nullptr;
  }
  if (admission_) {
    CoreLock core;
    admission_->Unregister();
  }
  // Frees the connections still waiting to be accepted as well.
  if (c) netconn_delete(c);
}

void Listener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(mu_);
  if (!conn_) return;
  CoreLock core;
  if (admission_) admission_->Stop();
  if (sys_mbox_valid(&conn_->acceptmbox)) {
    sys_mbox_trypost(&conn_->acceptmbox, const_cast<u8_t*>(&netconn_closed));
  }
}

void Listener::HoldAttempts(size_t maxHeld) {
  std::lock_guard lock(mu_);
  if (admission_ || !conn_) return;
  CoreLock core;
  if (!conn_->pcb.tcp) return;
  admission_ = std::make_shared<Admission>(net_, conn_->pcb.tcp, maxHeld);
  admission_->Register();
  if (closed_.load(std::memory_order_acquire)) admission_->Stop();
}

Result<std::unique_ptr<Attempt>> Listener::NextAttempt() {
  uint64_t key = 0;
  if (!admission_ || !admission_->Next(&key)) {
    return Fail("accept tcp " + addr_ + ": use of closed network connection");
  }
  std::string remote = FormatIPv4(static_cast<uint32_t>(key >> 16)) + ":" +
                       std::to_string(static_cast<uint16_t>(key & 0xffff));
  return std::unique_ptr<Attempt>(new Attempt(admission_, key, std::move(remote)));
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  auto closed_error = [&] {
    return Fail("accept tcp " + addr_ + ": use of closed network connection");
  };
  // Connections that died before they were taken are skipped; the number of
  // them is bounded by the accept mailbox, so this ends.
  for (;;) {
    if (closed_.load(std::memory_order_acquire) || !conn_) return closed_error();
    struct netconn* nc = nullptr;
    err_t err = netconn_accept(conn_, &nc);
    if (closed_.load(std::memory_order_acquire)) {
      if (nc) netconn_delete(nc);
      return closed_error();
    }
    if (err == ERR_ABRT || err == ERR_RST || (err == ERR_OK && !nc)) continue;
    if (err == ERR_CLSD) return closed_error();
    if (err != ERR_OK) return Fail("accept tcp " + addr_ + ": " + LwipErrorText(err));

    ip_addr_t remote;
    u16_t remote_port = 0;
    std::string remote_s;
    {
      CoreLock core;
      if (!nc->pcb.tcp) {
        // Reset before it was handed out.
      } else {
        tcp_nagle_disable(nc->pcb.tcp);
        ip_addr_copy(remote, nc->pcb.tcp->remote_ip);
        remote_port = nc->pcb.tcp->remote_port;
        remote_s = FormatIPv4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&remote)))) + ":" +
                   std::to_string(remote_port);
      }
    }
    if (remote_s.empty()) {
      netconn_delete(nc);
      continue;
    }
    return std::unique_ptr<Conn>(new Conn(net_, nc, addr_, std::move(remote_s)));
  }
}

}  // namespace tw::netstack
