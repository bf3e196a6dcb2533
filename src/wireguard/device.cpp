// The device: creation, bringing up, closing, and the control thread.
#include "wireguard/device.h"

#include <pthread.h>

#include <cerrno>

#include "wireguard/device_impl.h"

namespace tw::wg {

// Runs the life of one device: the constructor fills in defaults, Up opens the UDP transport and
// starts the control, receive and send threads, and Close ends them for good. Up, Close and the
// Locked transport helpers work under cfg_mu, so they do not overlap. Work for a peer is requested
// through atomic flags; the control thread collects these, runs the timers, then sleeps until the
// next deadline or a wake-up. Device is a thin shell that forwards to DeviceCore.
DeviceCore::DeviceCore(std::shared_ptr<PacketDevice> t, std::unique_ptr<Bind> b, std::shared_ptr<Logger> l,
                       std::shared_ptr<Clock> c)
    : tun(std::move(t)), bind(std::move(b)), log(std::move(l)), clock(std::move(c)) {
  if (!log) log = std::make_shared<Logger>(LogLevel::Silent, "");
  if (!clock) clock = std::make_shared<SystemClock>();
  if (tun) mtu = tun->Mtu();
  // A packet device that reports 0 or 70000 gets 1420, while 65535 is kept.
  if (mtu <= 0 || mtu > 65535) mtu = 1420;
  next_wake.store(INT64_MAX);
  // The callback holds a bare this, so it must be unsubscribed before the object dies; Close does
  // that, and the destructor calls Close.
  clock_sub = clock->Subscribe([this] { WakeControl(); });
}

DeviceCore::~DeviceCore() { Close(); }

Error DeviceCore::Up() {
  std::lock_guard cfg(cfg_mu);
  if (closed) return Error::New("device is closed");
  if (up) return {};
  if (!tun) return Error::New("no packet device");
  if (!bind) return Error::New("no UDP transport");
  Result<uint16_t> port = bind->Open(listen_port);
  if (!port) {
    log->Errorf("Unable to update bind: %s", port.error().Text().c_str());
    return Error::Wrap("open UDP transport", port.error());
  }
  bound_port = *port;
  if (fwmark) {
    if (Error err = bind->SetMark(fwmark)) log->Errorf("Unable to set fwmark: %s", err.Text().c_str());
  }
  up = true;
  transport_open = true;
  ctl_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "wg-control");
    ControlLoop();
  });
  StartReceiveThread();
  send_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "wg-send");
    SendLoop();
  });
  // Peers with a persistent keepalive (and packets staged while down) go
  // out at once.
  {
    std::shared_lock plock(peers_mu);
    for (auto& [k, p] : peers) {
      std::lock_guard lock(p->mu);
      if (p->persistent_keepalive || !p->staged.empty()) p->want_keepalive.store(true);
    }
  }
  // The control thread may have scanned the peers before these flags were set and gone to sleep,
  // so it has to be woken to see them.
  WakeControl();
  log->Verbosef("Interface up, UDP port %u", static_cast<unsigned>(bound_port));
  return {};
}

void DeviceCore::StartReceiveThread() {
  recv_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "wg-receive");
    ReceiveLoop();
  });
}

Result<uint16_t> DeviceCore::OpenTransportLocked(uint16_t port, int& err_no) {
  Result<uint16_t> r = bind->Open(port);
  if (!r) {
    err_no = ipc_errno::kPortInUse;
    return r;
  }
  if (fwmark) {
    if (Error err = bind->SetMark(fwmark)) {
      // Closed again because a second Open without Close fails, and RebindLocked goes on to open
      // the old port.
      bind->Close();
      err_no = ipc_errno::kInvalid;
      return Fail(Error::Wrap("fwmark", err));
    }
  }
  return r;
}

// With 51820 bound and a request for 53 that fails, the old port is opened again, and the caller
// still gets the error for 53. If 51820 cannot be reopened either, port 0 lets the system choose
// and bound_port takes the new number.
Error DeviceCore::RebindLocked(uint16_t port, int& err_no) {
  // The receive thread ends when its transport closes.
  bind->Close();
  if (recv_thread.joinable()) recv_thread.join();
  transport_open = false;
  Result<uint16_t> r = OpenTransportLocked(port, err_no);
  if (r) {
    bound_port = *r;
    transport_open = true;
    StartReceiveThread();
    return {};
  }
  // Back to the port we had (just released, so normally still free); failing
  // that, to one the system chooses, so that the device keeps working.
  Result<uint16_t> back = bind->Open(bound_port);
  if (!back && bound_port) back = bind->Open(0);
  if (back) {
    if (fwmark) {
      if (Error err = bind->SetMark(fwmark)) log->Errorf("Unable to set fwmark: %s", err.Text().c_str());
    }
    if (*back != bound_port)
      log->Errorf("UDP transport moved from port %u to %u", static_cast<unsigned>(bound_port),
                  static_cast<unsigned>(*back));
    bound_port = *back;
    transport_open = true;
    StartReceiveThread();
  } else {
    // No transport at all: the next listen_port setting tries again.
    log->Errorf("Unable to reopen UDP transport: %s", back.error().Text().c_str());
  }
  return r.error();
}

void DeviceCore::Close() {
  std::lock_guard cfg(cfg_mu);
  if (closed) return;
  closed = true;
  stopping.store(true);
  if (tun) tun->Close();
  if (bind) bind->Close();
  {
    // ctl_stop changes under ctl_mu so that the control thread cannot test it, miss the
    // notification and then sleep.
    std::lock_guard lock(ctl_mu);
    ctl_stop = true;
    ctl_cv.notify_all();
  }
  // The joins run with cfg_mu held, so none of these threads may take it. peers_mu is locked only
  // afterwards, since the control thread needs it to finish a pass.
  for (std::thread* t : {&send_thread, &recv_thread, &ctl_thread})
    if (t->joinable()) t->join();
  clock->Unsubscribe(clock_sub);
  up = false;
  transport_open = false;
  std::unique_lock plock(peers_mu);
  RemoveAllPeersLocked();
  SetPrivateKeyLocked(Key{});
  log->Verbosef("Device closed");
}

void DeviceCore::ControlLoop() {
  std::unique_lock lk(ctl_mu);
  while (!ctl_stop) {
    if (HandleQueuedHandshake(lk)) continue;
    // Cleared before the scan: a change that arrives while the lock is released sets it again, and
    // the test before the sleep then starts another pass.
    ctl_dirty = false;
    next_wake.store(INT64_MAX);
    lk.unlock();
    Nanos now = clock->Now();
    {
      // Requests from the data path and the configuration.
      std::shared_lock plock(peers_mu);
      for (auto& [k, p] : peers) {
        // Each flag is taken in its own statement, so all three are cleared even when the first
        // was set. Taking them before the work keeps a request made meanwhile for the next pass.
        bool hs = p->want_handshake.exchange(false);
        bool flush = p->want_flush.exchange(false);
        bool ka = p->want_keepalive.exchange(false);
        if (!hs && !flush && !ka) continue;
        std::lock_guard lock(p->mu);
        if (hs) SendHandshakeInitiation(*p, false, now);
        if (flush || ka) SendStaged(*p, ka, now);
      }
    }
    Nanos next = RunTimers(now);
    lk.lock();
    next_wake.store(next.count());
    if (ctl_stop || ring_count || ctl_dirty) continue;
    if (clock->manual() || next == kNever) {
      // Time moves only when the clock says so (it wakes us), or nothing
      // is due: sleep until woken.
      ctl_cv.wait(lk);
    } else {
      // A deadline already past gives no wait and the loop runs again at once. One three hours off
      // is reached in several sleeps of at most an hour, with next worked out afresh after each.
      Nanos wait = next - clock->Now();
      if (wait > Nanos::zero()) ctl_cv.wait_for(lk, std::min<Nanos>(wait, std::chrono::hours(1)));
    }
  }
}

std::unique_ptr<Device> Device::Create(std::shared_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind,
                                       std::shared_ptr<Logger> logger) {
  return Create(std::move(tun), std::move(bind), std::move(logger), Options{});
}

std::unique_ptr<Device> Device::Create(std::shared_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind,
                                       std::shared_ptr<Logger> logger, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->core = std::make_unique<DeviceCore>(std::move(tun), std::move(bind), std::move(logger),
                                            std::move(options.clock));
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() { Close(); }
Error Device::IpcSet(std::string_view settings) { return impl_->core->IpcSet(settings); }
std::string Device::IpcGet() { return impl_->core->IpcGet(); }
Error Device::Up() { return impl_->core->Up(); }
void Device::Close() { impl_->core->Close(); }

}  // namespace tw::wg
