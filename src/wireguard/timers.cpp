// The protocol's timers as named events. The data path and the handshake
// code report what happened (TimersDataSent, TimersHandshakeComplete, ...);
// the control thread fires the timers that fall due (ExpireTimer).
#include <random>

#include "wireguard/device_impl.h"

namespace tw::wg {

Nanos DeviceCore::Jitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::chrono::duration_cast<Nanos>(kRekeyTimeoutJitterMax) * (rng() % 1000) / 1000;
}

void DeviceCore::ModTimer(Peer& p, int id, Nanos deadline) {
  p.timers[id] = deadline;
  // Wake the control thread only if it would otherwise sleep past this.
  if (deadline.count() < next_wake.load()) WakeControl();
}

// A data packet was sent: expect an answer within keepalive + rekey timeout.
void DeviceCore::TimersDataSent(Peer& p, Nanos now) {
  if (!TimerPending(p, kTimerNewHandshake)) ModTimer(p, kTimerNewHandshake, now + kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

// A data packet was received: answer with a keepalive if we send nothing.
void DeviceCore::TimersDataReceived(Peer& p, Nanos now) {
  if (!TimerPending(p, kTimerSendKeepalive))
    ModTimer(p, kTimerSendKeepalive, now + kKeepaliveTimeout);
  else
    p.need_another_keepalive = true;
}

void DeviceCore::TimersAnyAuthenticatedPacketSent(Peer& p) { DelTimer(p, kTimerSendKeepalive); }

void DeviceCore::TimersAnyAuthenticatedPacketReceived(Peer& p) { DelTimer(p, kTimerNewHandshake); }

void DeviceCore::TimersHandshakeInitiated(Peer& p, Nanos now) {
  ModTimer(p, kTimerRetransmitHandshake, now + kRekeyTimeout + Jitter());
}

void DeviceCore::TimersHandshakeComplete(Peer& p) {
  DelTimer(p, kTimerRetransmitHandshake);
  p.handshake_attempts = 0;
  p.sent_lastminute_handshake = false;
  p.last_handshake_wall = clock->WallNow();
}

// Keys that are not replaced within three times the reject time get wiped.
void DeviceCore::TimersSessionDerived(Peer& p, Nanos now) {
  ModTimer(p, kTimerZeroKeyMaterial, now + 3 * kRejectAfterTime);
}

void DeviceCore::TimersAnyAuthenticatedPacketTraversal(Peer& p, Nanos now) {
  if (p.persistent_keepalive)
    ModTimer(p, kTimerPersistentKeepalive, now + std::chrono::seconds(p.persistent_keepalive));
}

void DeviceCore::ExpireTimer(Peer& p, int id, Nanos now) {
  switch (id) {
    case kTimerRetransmitHandshake:
      if (p.handshake_attempts > kMaxTimerHandshakes) {
        log->Verbosef("%s - Handshake did not complete after %d attempts, giving up", p.name.c_str(),
                      kMaxTimerHandshakes + 2);
        DelTimer(p, kTimerSendKeepalive);
        p.staged.clear();
        // Nothing more will be sent: wipe what is left after a while.
        if (!TimerPending(p, kTimerZeroKeyMaterial)) ModTimer(p, kTimerZeroKeyMaterial, now + 3 * kRejectAfterTime);
      } else {
        ++p.handshake_attempts;
        log->Verbosef("%s - Handshake did not complete after %lld seconds, retrying (try %d)", p.name.c_str(),
                      static_cast<long long>(kRekeyTimeout.count()), p.handshake_attempts + 1);
        SendHandshakeInitiation(p, true, now);
      }
      break;
    case kTimerSendKeepalive:
      SendStaged(p, true, now);
      if (p.need_another_keepalive) {
        p.need_another_keepalive = false;
        ModTimer(p, kTimerSendKeepalive, now + kKeepaliveTimeout);
      }
      break;
    case kTimerNewHandshake:
      log->Verbosef("%s - Retrying handshake because we stopped hearing back after %lld seconds", p.name.c_str(),
                    static_cast<long long>((kKeepaliveTimeout + kRekeyTimeout).count()));
      SendHandshakeInitiation(p, false, now);
      break;
    case kTimerZeroKeyMaterial:
      log->Verbosef("%s - Removing all keys, since we haven't received a new one in %lld seconds", p.name.c_str(),
                    static_cast<long long>((3 * kRejectAfterTime).count()));
      ClearKeypairs(p);
      ClearHandshake(p);
      break;
    case kTimerPersistentKeepalive:
      if (p.persistent_keepalive) SendStaged(p, true, now);
      break;
  }
}

Nanos DeviceCore::RunTimers(Nanos now) {
  Nanos next = kNever;
  std::shared_lock plock(peers_mu);
  for (auto& [key, p] : peers) {
    std::lock_guard lock(p->mu);
    // A fired timer may arm others (also already due ones): bounded rounds.
    for (int round = 0; round < 4; ++round) {
      bool fired = false;
      for (int id = 0; id < kTimerCount; ++id) {
        if (p->timers[id] <= now) {
          p->timers[id] = kNever;
          ExpireTimer(*p, id, now);
          fired = true;
        }
      }
      if (!fired) break;
    }
    for (Nanos t : p->timers) next = std::min(next, t);
  }
  return next;
}

}  // namespace tw::wg
