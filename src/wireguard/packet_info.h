// The packet-info control messages of the UDP transports, the same logic on
// both systems: where a received datagram arrived (our address, recorded as
// the endpoint's source), and the message that makes an answer leave from
// that address. Sys names the system's control-message header, its macros
// and its packet-info structures:
//
//   struct Sys {
//     using Msg = ...;  using Hdr = ...;  using Info4 = ...;  using Info6 = ...;
//     static Hdr* First(Msg&);  static Hdr* Next(Msg&, Hdr*);
//     static uint8_t* Data(Hdr*);  static size_t Len(size_t);  static size_t Space(size_t);
//     static in_addr& Local(Info4&);  // the field that holds our address
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wireguard/device.h"

namespace tw::wg::packet_info {

// Records where a datagram arrived, from its packet-info message.
template <class Sys>
void ReadSource(typename Sys::Msg& msg, Endpoint& ep) {
  for (auto* c = Sys::First(msg); c != nullptr; c = Sys::Next(msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= Sys::Len(sizeof(typename Sys::Info4))) {
      typename Sys::Info4 info;
      std::memcpy(&info, Sys::Data(c), sizeof info);
      ep.src.family = AF_INET;
      ep.src.addr.v4 = Sys::Local(info);
      ep.src.ifindex = static_cast<int>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= Sys::Len(sizeof(typename Sys::Info6))) {
      typename Sys::Info6 info;
      std::memcpy(&info, Sys::Data(c), sizeof info);
      ep.src.family = AF_INET6;
      ep.src.addr.v6 = info.ipi6_addr;
      ep.src.ifindex = static_cast<int>(info.ipi6_ifindex);
    }
  }
}

// One control message of level and type carrying info, at ctl; its space.
template <class Sys, class Info>
size_t Put(uint8_t* ctl, int level, int type, const Info& info) {
  auto* c = reinterpret_cast<typename Sys::Hdr*>(ctl);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = Sys::Len(sizeof info);
  std::memcpy(Sys::Data(c), &info, sizeof info);
  return Sys::Space(sizeof info);
}

// Writes the packet-info message that makes a datagram leave from ep's
// source address; returns the bytes used (0 when there is no source of the
// endpoint's family).
template <class Sys>
size_t WriteSource(uint8_t* ctl, const Endpoint& ep) {
  if (ep.src.family == AF_INET && !ep.is_v6()) {
    typename Sys::Info4 info{};
    Sys::Local(info) = ep.src.addr.v4;
    info.ipi_ifindex = static_cast<decltype(info.ipi_ifindex)>(ep.src.ifindex);
    return Put<Sys>(ctl, IPPROTO_IP, IP_PKTINFO, info);
  }
  if (ep.src.family == AF_INET6 && ep.is_v6()) {
    typename Sys::Info6 info{};
    info.ipi6_addr = ep.src.addr.v6;
    info.ipi6_ifindex = static_cast<decltype(info.ipi6_ifindex)>(ep.src.ifindex);
    return Put<Sys>(ctl, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  return 0;
}

}  // namespace tw::wg::packet_info
