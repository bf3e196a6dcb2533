// Configuration by the cross-platform userspace protocol: the body of "set"
// (key=value lines) and of "get".
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "wireguard/device_impl.h"

namespace tw::wg {
namespace {

// err is passed as a positive number; the minus sign is part of the text, so 22 reads "IPC error
// -22: ...".
Error IpcError(int err, const std::string& text) {
  return Error::New("IPC error -" + std::to_string(err) + ": " + text);
}

// Strict decimal parse: the whole string must be digits and fit T. For a uint16_t, "51820" passes,
// while "65536" overflows, "80x" stops short of the end, and "-1" and "" fail. out may already be
// written when the result is false, as with "80x".
template <class T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Applies the lines one at a time, in order, until the text or an empty line ends it or the first
// bad line stops it. Nothing is rolled back: what earlier lines changed stays in force when an
// error is returned. Lines before the first public_key configure the device; after one, only peer
// keys are accepted, so a later listen_port is an error.
Error DeviceCore::IpcSet(std::string_view text) {
  // Held for the whole call, so sets and gets run one after another. The peer and table locks are
  // taken only around single steps, so packet and timer threads wait briefly.
  std::lock_guard cfg(cfg_mu);
  if (closed) return IpcError(ipc_errno::kIO, "device is closed");

  // The peer section being configured. A dummy section (unknown peer with
  // update_only, a removed peer, our own key) swallows its lines.
  std::shared_ptr<Peer> peer;
  bool in_peer = false, dummy = false, created = false;
  bool keepalive_was_off = false;
  std::vector<std::shared_ptr<Peer>> keepalive_started;

  // Closes the current section, at the next public_key and once after the loop. A peer is queued
  // only when its interval went from 0 to nonzero on a running device: 0 to 25 queues it, 25 to 10
  // does not, and that new interval counts from the next time the timer is armed.
  auto finish_peer = [&]() {
    if (peer && !dummy && up && keepalive_was_off) {
      std::lock_guard lock(peer->mu);
      if (peer->persistent_keepalive) keepalive_started.push_back(peer);
    }
    peer.reset();
    dummy = created = false;
  };

  size_t pos = 0;
  Error result;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.empty()) break;  // an empty line ends the operation
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      result = IpcError(ipc_errno::kProtocol, "failed to parse line \"" + std::string(line) + "\"");
      break;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // No copies of values here: private_key and preshared_key lines carry secrets.

    if (key == "public_key") {
      finish_peer();
      Key pub;
      if (!HexToKey(value, pub)) {
        result = IpcError(ipc_errno::kInvalid, "failed to get peer by public key: invalid key");
        break;
      }
      in_peer = true;
      // Exclusive, because an unknown key adds a peer while other threads, such as the one in
      // RunTimers, walk the map under the shared lock.
      std::unique_lock plock(peers_mu);
      if (identity.has_key && pub == identity.pub) {
        dummy = true;  // our own key: ignored
        continue;
      }
      auto it = peers.find(pub);
      if (it != peers.end()) {
        peer = it->second;
      } else {
        peer = NewPeerLocked(pub);
        created = true;
      }
      // Read before the section's own keys can change it, for finish_peer to compare.
      std::lock_guard lock(peer->mu);
      keepalive_was_off = peer->persistent_keepalive == 0;
      continue;
    }

    if (!in_peer) {
      if (key == "private_key") {
        Key priv;
        if (!HexToKey(value, priv)) {
          result = IpcError(ipc_errno::kInvalid, "failed to set private_key: invalid key");
          break;
        }
        std::unique_lock plock(peers_mu);
        SetPrivateKeyLocked(priv);
        Wipe(priv);
      } else if (key == "listen_port") {
        uint16_t port = 0;
        if (!ParseUint(value, port)) {
          result = IpcError(ipc_errno::kInvalid, "failed to parse listen_port: \"" + std::string(value) + "\"");
          break;
        }
        // An open transport already on this port is left alone. When a rebind fails, listen_port
        // keeps its old value; on a stopped device the number is only stored.
        if (up && (!transport_open || port != bound_port)) {
          int err_no = 0;
          if (Error err = RebindLocked(port, err_no)) {
            result = IpcError(err_no, "failed to set listen_port: " + err.Text());
            break;
          }
        }
        listen_port = port;
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        // An empty value counts as 0, so "fwmark=" clears the mark.
        if (!value.empty() && !ParseUint(value, mark)) {
          result = IpcError(ipc_errno::kInvalid, "invalid fwmark: \"" + std::string(value) + "\"");
          break;
        }
        if (up && transport_open) {
          if (Error err = bind->SetMark(mark)) {
            result = IpcError(ipc_errno::kInvalid, "failed to update fwmark: " + err.Text());
            break;
          }
        }
        fwmark = mark;
      } else if (key == "replace_peers") {
        if (value != "true") {
          result = IpcError(ipc_errno::kInvalid, "failed to set replace_peers, invalid value: \"" + std::string(value) + "\"");
          break;
        }
        std::unique_lock plock(peers_mu);
        RemoveAllPeersLocked();
      } else {
        result = IpcError(ipc_errno::kInvalid, "invalid UAPI device key: \"" + std::string(key) + "\"");
        break;
      }
      continue;
    }

    // Peer keys.
    if (key == "update_only") {
      if (value != "true") {
        result = IpcError(ipc_errno::kInvalid, "failed to set update only, invalid value: \"" + std::string(value) + "\"");
        break;
      }
      // The peer was created as soon as its public_key line was read, so it has to be taken out
      // again here. A peer that existed before the section has created false and stays.
      if (created && peer) {
        std::unique_lock plock(peers_mu);
        RemovePeerLocked(peer);
        peer.reset();
        dummy = true;
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") {
        result = IpcError(ipc_errno::kInvalid, "failed to set remove, invalid value: \"" + std::string(value) + "\"");
        break;
      }
      if (peer && !dummy) {
        std::unique_lock plock(peers_mu);
        RemovePeerLocked(peer);
      }
      // Later lines of this section are still checked but change nothing. If a removed peer's
      // public_key appears again, it makes a new peer.
      peer.reset();
      dummy = true;
      continue;
    }
    // Validate every value even for a dummy section.
    if (key == "preshared_key") {
      Key psk;
      if (!HexToKey(value, psk)) {
        result = IpcError(ipc_errno::kInvalid, "failed to set preshared key: invalid key");
        break;
      }
      if (peer && !dummy) {
        std::lock_guard lock(peer->mu);
        peer->hs.psk.k = psk;
      }
      Wipe(psk);
    } else if (key == "endpoint") {
      Result<Endpoint> ep = Endpoint::Parse(value);
      if (!ep) {
        result = IpcError(ipc_errno::kInvalid, "failed to set endpoint " + std::string(value) + ": " + ep.error().Text());
        break;
      }
      if (peer && !dummy) {
        std::lock_guard lock(peer->mu);
        peer->endpoint = *ep;
      }
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseUint(value, secs)) {
        result = IpcError(ipc_errno::kInvalid, "failed to set persistent keepalive interval: \"" + std::string(value) + "\"");
        break;
      }
      if (peer && !dummy) {
        std::lock_guard lock(peer->mu);
        peer->persistent_keepalive = secs;
        // Turning it off drops the deadline already armed; turning it on is left to finish_peer.
        if (!secs) DelTimer(*peer, kTimerPersistentKeepalive);
      }
    } else if (key == "replace_allowed_ips") {
      if (value != "true") {
        result = IpcError(ipc_errno::kInvalid, "failed to replace allowedips, invalid value: \"" + std::string(value) + "\"");
        break;
      }
      if (peer && !dummy) {
        std::unique_lock alock(allowed_mu);
        allowed.RemoveByPeer(peer.get());
      }
    } else if (key == "allowed_ip") {
      Result<IpPrefix> prefix = IpPrefix::Parse(value);
      if (!prefix) {
        result = IpcError(ipc_errno::kInvalid, "failed to set allowed ip: " + prefix.error().Text());
        break;
      }
      if (peer && !dummy) {
        std::unique_lock alock(allowed_mu);
        allowed.Insert(*prefix, peer.get());
      }
    } else if (key == "protocol_version") {
      if (value != "1") {
        result = IpcError(ipc_errno::kInvalid, "invalid protocol version: \"" + std::string(value) + "\"");
        break;
      }
    } else {
      result = IpcError(ipc_errno::kInvalid, "invalid UAPI peer key: \"" + std::string(key) + "\"");
      break;
    }
  }
  // Runs after an error too, so a peer whose keepalive was switched on before the bad line still
  // gets its first one.
  finish_peer();
  // A persistent keepalive that was just switched on starts at once.
  for (auto& p : keepalive_started)
    if (!p->want_keepalive.exchange(true)) WakeControl();
  if (result) log->Errorf("%s", result.Text().c_str());
  return result;
}

// Takes its locks in the order cfg_mu, peers_mu, allowed_mu, then one peer at a time. An unset
// private key or endpoint and a zero port or mark are left out, whereas a peer's byte counts and
// keepalive interval are written even when 0. The result holds the private and preshared keys in
// hex, so the caller has to treat it as secret.
std::string DeviceCore::IpcGet() {
  std::lock_guard cfg(cfg_mu);
  std::string out;
  auto line = [&](const char* key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  out.reserve(4096);  // fewer reallocations leave fewer stray copies of the key
  std::shared_lock plock(peers_mu);
  if (identity.has_key) {
    std::string hex = KeyToHex(identity.priv.k);
    line("private_key", hex);
    Wipe(hex.data(), hex.size());
  }
  uint16_t port = up ? bound_port : listen_port;
  if (port) line("listen_port", std::to_string(port));
  if (fwmark) line("fwmark", std::to_string(fwmark));
  std::shared_lock alock(allowed_mu);
  for (auto& [key, p] : peers) {
    std::lock_guard lock(p->mu);
    line("public_key", KeyToHex(p->public_key));
    std::string psk = KeyToHex(p->hs.psk.k);
    line("preshared_key", psk);
    Wipe(psk.data(), psk.size());
    line("protocol_version", "1");
    if (p->endpoint.valid()) line("endpoint", p->endpoint.ToString());
    // Wall time in nanoseconds, split in two: 1700000000250000000 gives 1700000000 and 250000000.
    int64_t wall = p->last_handshake_wall.count();
    line("last_handshake_time_sec", std::to_string(wall / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(wall % 1'000'000'000));
    line("tx_bytes", std::to_string(p->tx_bytes.load()));
    line("rx_bytes", std::to_string(p->rx_bytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->persistent_keepalive));
    for (const IpPrefix& ip : allowed.EntriesForPeer(p.get())) line("allowed_ip", ip.ToString());
  }
  return out;
}

}  // namespace tw::wg
