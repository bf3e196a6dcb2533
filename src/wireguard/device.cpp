#include "wireguard/device.h"
#include "wireguard/clock.h"
namespace tw::wg {
struct Device::Impl { std::shared_ptr<PacketDevice> tun; std::unique_ptr<Bind> bind; bool closed = false; };
std::unique_ptr<Device> Device::Create(std::shared_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Logger> logger) {
  return Create(std::move(tun), std::move(bind), std::move(logger), Options{});
}
std::unique_ptr<Device> Device::Create(std::shared_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Logger>, Options) {
  auto impl = std::make_unique<Impl>(); impl->tun = std::move(tun); impl->bind = std::move(bind);
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}
Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() { Close(); }
Error Device::IpcSet(std::string_view) { return Error::New("IPC error -5: not implemented yet"); }
std::string Device::IpcGet() { return {}; }
Error Device::Up() { return Error::New("not implemented yet"); }
void Device::Close() { if (impl_->closed) return; impl_->closed = true; if (impl_->tun) impl_->tun->Close(); }
std::unique_ptr<Bind> NewDefaultBind() { return nullptr; }
}
