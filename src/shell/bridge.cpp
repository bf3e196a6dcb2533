#include "shell/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <exception>
#include <system_error>

#include "common/diag.h"
#include "common/hex.h"
#include "json/json.h"
#include "shell/bridge_script.h"
#include "shell/web_address.h"

namespace tw::shell {

std::string NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) std::terminate();  // no random source: nothing safe to do
  std::string out = HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  // Unlike a plain memset, this wipe is not optimized away although raw is not read again.
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

Bridge::Bridge(BridgeOptions options) : opts_(std::move(options)) {}

Bridge::~Bridge() {
  // Closing first drops late answers and the waiting calls; JoinAll then waits for the running
  // ones, which nothing interrupts.
  Close();
  JoinAll();
}

namespace {

// The pointer leads into v and is good only while v lives.
const std::string* StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return (m && m->IsString()) ? &m->Text() : nullptr;
}

// Sizes are compared first because CRYPTO_memcmp reads want.size() bytes of both; its time does
// not depend on where they differ.
bool SameToken(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

void Bridge::HandleMessage(std::string_view text) {
  auto msg = json::Parse(text);
  const std::string* token = msg ? StringMember(*msg, "t") : nullptr;
  if (!token || !SameToken(*token, opts_.token)) {
    DiagLine("shell: ignored a message to the bridge without this run's token (not from the page's own frame)");
    return;
  }
  const std::string* kind = StringMember(*msg, "k");
  const std::string* id = StringMember(*msg, "id");
  if (!kind || !id) {
    DiagLine("shell: ignored a malformed message to the bridge");
    return;
  }
  if (*kind == "call") {
    const std::string* name = StringMember(*msg, "m");
    const json::Value* args = msg->Find("a");
    const Method* method = nullptr;
    for (const Method& m : opts_.methods) {
      if (name && m.name == *name) method = &m;
    }
    if (!method || !method->call) {
      Answer(*id, Fail("unknown method " + (name ? *name : std::string("(none)"))));
      return;
    }
    auto decoded = DecodeArgValues(args ? *args : json::Value(), method->params);
    if (!decoded) {
      Answer(*id, Fail(decoded.error()));
      return;
    }
    StartCall(*id, *method, std::move(*decoded));
    return;
  }
  if (*kind == "open") {
    const std::string* url = StringMember(*msg, "u");
    std::string address = url ? *url : std::string();
    Error err = CheckWebAddress(address);
    if (!err && opts_.openUrl) err = opts_.openUrl(address);
    Answer(*id, err ? Reply(Fail(err)) : Reply(std::string("null")));
    return;
  }
  DiagLine("shell: ignored a message to the bridge of unknown kind");
}

void Bridge::StartCall(std::string id, const Method& method, std::vector<Arg> args) {
  // A new call also queues when others wait, even if a place is free, so that it cannot overtake
  // them.
  if (calls_.size() >= kMaxRunningCalls || !waiting_.empty()) {
    // Only the method's address is kept, so opts_.methods must not change while calls wait or run.
    waiting_.push_back(WaitingCall{std::move(id), &method, std::move(args)});
    return;
  }
  LaunchCall(std::move(id), method, std::move(args));
}

void Bridge::LaunchCall(std::string id, const Method& method, std::vector<Arg> args) {
  const std::uint64_t n = ++nextCall_;
  if (opts_.refuseThread && opts_.refuseThread(method.name)) {
    Answer(std::move(id), Fail("cannot start a thread for " + method.name + ": refused"));
    return;
  }
  try {
    // id is copied, not moved, into the thread's function because the handler below still needs it
    // if the thread cannot start.
    calls_.emplace(n, std::thread([this, n, &method, id, args = std::move(args)]() mutable {
                     Reply reply = Fail(method.name + " ended without an answer");
                     try {
                       reply = method.call(args);
                     } catch (const std::exception& e) {
                       reply = Fail(method.name + " failed: " + e.what());
                     } catch (...) {
                       reply = Fail(method.name + " failed");
                     }
                     Answer(std::move(id), reply, n);
                   }));
  } catch (const std::system_error& e) {
    Answer(std::move(id), Fail("cannot start a thread for " + method.name + ": " + e.what()));
  }
}

void Bridge::Answer(std::string id, const Reply& reply, std::uint64_t finishedThread) {
  Item item{'r', std::move(id), reply.has_value(), reply.has_value() ? *reply : reply.error().Text()};
  Post(std::move(item), finishedThread);
}

void Bridge::Emit(std::string_view name, std::string argsJsonArray) {
  Post(Item{'e', std::string(name), true, std::move(argsJsonArray)}, 0);
}

void Bridge::Post(Item item, std::uint64_t finishedThread) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (finishedThread != 0) finished_.push_back(finishedThread);
    if (closed_) return;
    queue_.push_back(std::move(item));
    // One wake covers everything posted until TakeDeliveryScript clears the flag: three posts in a
    // row wake once.
    if (!wakePending_) {
      wakePending_ = true;
      wake = true;
    }
  }
  // Runs after mu_ is released, on the posting thread, which may be a call's own.
  if (wake && opts_.wake) opts_.wake();
}

std::string Bridge::TakeDeliveryScript() {
  std::vector<Item> items;
  std::vector<std::uint64_t> finished;
  bool closed;
  {
    std::lock_guard lock(mu_);
    items.swap(queue_);
    finished.swap(finished_);
    wakePending_ = false;
    closed = closed_;
  }
  for (std::uint64_t n : finished) {
    auto it = calls_.find(n);
    if (it == calls_.end()) continue;
    // The thread listed its number in Post, its last step, so this join is left with little to
    // wait for.
    it->second.join();
    calls_.erase(it);
  }
  // Places freed: the waiting calls start, first come first.
  while (!closed && !waiting_.empty() && calls_.size() < kMaxRunningCalls) {
    WaitingCall next = std::move(waiting_.front());
    waiting_.pop_front();
    // If the launch fails, its answer lands in the queue emptied above and asks for a fresh wake.
    LaunchCall(std::move(next.id), *next.method, std::move(next.args));
  }
  if (items.empty()) return {};
  std::string script = "window.";
  script += kDeliverFunction;
  script += "&&window.";
  script += kDeliverFunction;
  script += "([";
  bool first = true;
  for (const Item& item : items) {
    if (!first) script += ',';
    first = false;
    script += "[\"";
    script += item.kind;
    script += "\",";
    json::AppendQuoted(script, item.key);
    script += item.ok ? ",true," : ",false,";
    // The payload goes in as a string, even when it is JSON: the answer null to id 7 becomes
    // ["r","7",true,"null"].
    json::AppendQuoted(script, item.payload);
    script += ']';
  }
  script += "]);";
  return script;
}

void Bridge::Close() {
  waiting_.clear();
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

void Bridge::JoinAll() {
  for (auto& [n, t] : calls_) {
    if (t.joinable()) t.join();
  }
  calls_.clear();
  waiting_.clear();
  // Taken only after the joins: a thread that is ending needs mu_ in Post, so holding it earlier
  // would deadlock.
  std::lock_guard lock(mu_);
  finished_.clear();
}

}  // namespace tw::shell
