// The bridge between the page and the backend's methods, without the
// platform's toolkit: it reads the page's messages, runs each call on a
// thread of its own, and keeps the answers and events for the page in one
// ordered queue that the window's loop thread turns into a script for the
// page (DeliveryScript). Internal to the shell.
//
// Threads:
//  - the loop thread (the one running the window) calls HandleMessage,
//    TakeDeliveryScript, Close and JoinAll; it alone starts, joins and holds
//    the call threads (calls_ has no lock);
//  - one call thread per method call runs the method, then posts its answer;
//    at most kMaxRunningCalls run at once, further calls wait (loop thread
//    only, in the order they came) and start as running ones finish; calls
//    still waiting when the bridge closes never start;
//  - any thread may Emit.
// Lock: mu_ guards the queue, the list of finished call threads and the
// wake and closed flags. It is never held while a method, the opener or the
// wake function runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/value.h"
#include "shell/shell.h"

namespace tw::shell {

// DecodeArgs on an already parsed value.
Result<std::vector<Arg>> DecodeArgValues(const json::Value& args, std::span<const ParamType> params);

// A fresh random token (64 hex digits) from the system's cryptographic
// random source.
std::string NewToken();

// How many method calls run at the same time, at most; a generous bound
// so that a page cannot make the backend start threads without end.
inline constexpr std::size_t kMaxRunningCalls = 64;

struct BridgeOptions {
  std::vector<Method> methods;
  // The token the page's messages must carry.
  std::string token;
  // Opens an address the page handed to openURL (already checked to be
  // http or https); runs on the loop thread.
  std::function<Error(std::string_view url)> openUrl;
  // Called, from any thread and without the lock, when the queue turns
  // non-empty: the loop thread should call TakeDeliveryScript soon.
  std::function<void()> wake;
  // Test seam: when set and true for a method's name, starting its thread
  // counts as failed.
  std::function<bool(std::string_view method)> refuseThread;
};

class Bridge {
 public:
  explicit Bridge(BridgeOptions options);
  ~Bridge();  // Close and JoinAll
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Loop thread: one message the page posted. A message without this run's
  // token is ignored with one diagnostic line.
  void HandleMessage(std::string_view text);

  // Loop thread: everything queued since the last take as one script for
  // the page, in the order queued; empty when nothing is queued. Joins the
  // call threads that have answered.
  std::string TakeDeliveryScript();

  // Loop thread: drops what is queued and the calls still waiting to start;
  // later answers and events are dropped.
  void Close();
  // Loop thread: waits for every call thread that started.
  void JoinAll();

  // Any thread: queues a named event (args: a JSON array's text).
  void Emit(std::string_view name, std::string argsJsonArray);

 private:
  struct Item {
    char kind;            // 'r' answer, 'e' event
    std::string key;      // call id or event name
    bool ok = true;       // answers: resolved or rejected
    std::string payload;  // JSON text (result, event arguments) or error text
  };

  void Answer(std::string id, const Reply& reply, std::uint64_t finishedThread = 0);
  void Post(Item item, std::uint64_t finishedThread);
  // A call that waits for a free place among the running ones.
  struct WaitingCall {
    std::string id;
    const Method* method;
    std::vector<Arg> args;
  };

  void StartCall(std::string id, const Method& method, std::vector<Arg> args);
  void LaunchCall(std::string id, const Method& method, std::vector<Arg> args);

  const BridgeOptions opts_;

  // Loop thread only.
  std::map<std::uint64_t, std::thread> calls_;
  std::deque<WaitingCall> waiting_;
  std::uint64_t nextCall_ = 0;

  std::mutex mu_;
  std::vector<Item> queue_;                 // guarded by mu_
  std::vector<std::uint64_t> finished_;     // guarded by mu_
  bool wakePending_ = false;                // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

// The backend's view of a window: its events go to the page through the
// bridge's queue. Both windows hand one of these to the start-up and
// shut-down hooks.
class BridgeContext final : public Context {
 public:
  explicit BridgeContext(Bridge& bridge) : bridge_(bridge) {}
  void Emit(std::string_view name, std::string argsJsonArray) override {
    bridge_.Emit(name, std::move(argsJsonArray));
  }

 private:
  Bridge& bridge_;
};

}  // namespace tw::shell
