// Feeds arbitrary bytes to the bridge as one message the page posted, and
// to the argument decoding of every signature the bridge serves. Nothing
// may crash, hang or leak, and:
// - decoded arguments match their parameters and, written back out as a
//   JSON array, decode to the same values;
// - a message without this run's token, id or known kind is ignored with
//   one diagnostic line and no answer; any other is answered once, with its
//   own id, in a delivery script whose list of items is valid JSON;
// - a method runs only when its arguments decode, exactly once, with the
//   decoded values; a call made afresh from the decoded parts runs it with
//   the same values and gets the same answer;
// - openURL reaches the opener only with an address that passes the check.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "json/json.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/shell.h"
#include "shell/web_address.h"

using tw::shell::Arg;
using tw::shell::ParamType;
namespace json = tw::json;

namespace {

std::atomic<int> diagnostics{0};

}  // namespace

// Diagnostic lines are counted here instead of written: every ignored
// message writes one, which would fill standard error while fuzzing.
void tw::DiagLine(std::string_view) { ++diagnostics; }

namespace {

constexpr std::string_view kToken = "5e1fa0c2d94b7736e8a1f3c05b6d29e4a7c81f0d3b5e69a2c4f7081d6e3b9a57";
using enum ParamType;

struct Signature {
  const char* name;
  std::vector<ParamType> params;
  bool fails;  // answers an error made of its first argument
};

const std::vector<Signature>& Signatures() {
  static const std::vector<Signature> s = {
      {"Text", {kString}, false},
      {"Count", {kInt}, false},
      {"Flag", {kBool}, false},
      {"None", {}, false},
      {"Set", {kString, kInt, kInt}, false},
      {"Mixed", {kBool, kString, kInt, kBool, kString}, false},
      {"Refuse", {kString}, true},
  };
  return s;
}

// Arguments as the page would send them: a JSON array.
std::string EncodeArgs(const std::vector<Arg>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    if (auto* s = std::get_if<std::string>(&args[i])) json::AppendQuoted(out, *s);
    else if (auto* n = std::get_if<std::int64_t>(&args[i])) out += std::to_string(*n);
    else out += std::get<bool>(args[i]) ? "true" : "false";
  }
  return out + "]";
}

bool Matches(const std::vector<Arg>& args, const std::vector<ParamType>& params) {
  if (args.size() != params.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool ok = params[i] == kString ? std::holds_alternative<std::string>(args[i])
                    : params[i] == kInt  ? std::holds_alternative<std::int64_t>(args[i])
                                         : std::holds_alternative<bool>(args[i]);
    if (!ok) return false;
  }
  return true;
}

void CheckDecoding(std::string_view text) {
  for (const Signature& sig : Signatures()) {
    auto got = tw::shell::DecodeArgs(text, sig.params);
    if (!got) {
      if (!got.error().Text().starts_with("error parsing arguments: ")) std::abort();
      continue;
    }
    if (!Matches(*got, sig.params)) std::abort();
    auto again = tw::shell::DecodeArgs(EncodeArgs(*got), sig.params);
    if (!again || *again != *got) std::abort();
  }
}

// One delivered item: ["r", id, ok, payload].
struct Answer {
  std::string id;
  bool ok;
  std::string payload;
};

struct Run {
  std::vector<std::pair<std::string, std::vector<Arg>>> calls;  // method, args
  std::vector<std::string> opened;
  std::vector<Answer> answers;
  int diagnostics = 0;
};

// The bridge as the window runs it, for one message: handle, wait for the
// call threads, take what is queued for the page.
Run Deliver(std::string_view text) {
  Run run;
  std::mutex mu;  // guards run.calls (call threads)
  tw::shell::BridgeOptions opts;
  opts.token = std::string(kToken);
  for (const Signature& sig : Signatures()) {
    opts.methods.push_back({sig.name, sig.params, [&run, &mu, &sig](const std::vector<Arg>& args) -> tw::shell::Reply {
                              {
                                std::lock_guard lock(mu);
                                run.calls.emplace_back(sig.name, args);
                              }
                              if (sig.fails) return tw::Fail("refused: " + std::get<std::string>(args[0]));
                              return EncodeArgs(args);
                            }});
  }
  opts.openUrl = [&run](std::string_view url) {
    run.opened.emplace_back(url);
    return tw::Error();
  };
  const int before = diagnostics;
  {
    tw::shell::Bridge bridge(std::move(opts));
    bridge.HandleMessage(text);
    bridge.JoinAll();
    const std::string script = bridge.TakeDeliveryScript();
    if (!script.empty()) {
      const std::string head = "window." + std::string(tw::shell::kDeliverFunction) + "&&window." +
                               std::string(tw::shell::kDeliverFunction) + "(";
      if (!script.starts_with(head) || !script.ends_with(");")) std::abort();
      auto items = json::Parse(std::string_view(script).substr(head.size(), script.size() - head.size() - 2));
      if (!items || !items->IsArray() || items->Items().empty()) std::abort();
      for (const json::Value& item : items->Items()) {
        if (!item.IsArray() || item.Items().size() != 4) std::abort();
        const auto& f = item.Items();
        if (!f[0].IsString() || f[0].Text() != "r" || !f[1].IsString() || !f[2].IsBool() || !f[3].IsString()) {
          std::abort();
        }
        run.answers.push_back({f[1].Text(), json::Write(f[2]) == "true", f[3].Text()});
      }
    }
  }
  run.diagnostics = diagnostics - before;
  return run;
}

const std::string* StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->IsString() ? &m->Text() : nullptr;
}

const Signature* Named(const std::string* name) {
  if (!name) return nullptr;
  for (const Signature& sig : Signatures()) {
    if (*name == sig.name) return &sig;
  }
  return nullptr;
}

void Ignored(const Run& run) {
  if (run.diagnostics != 1 || !run.answers.empty() || !run.calls.empty() || !run.opened.empty()) std::abort();
}

void CheckMessage(std::string_view text) {
  const Run run = Deliver(text);
  auto msg = json::Parse(text);
  const std::string* token = msg ? StringMember(*msg, "t") : nullptr;
  if (!token || *token != kToken) return Ignored(run);
  const std::string* kind = StringMember(*msg, "k");
  const std::string* id = StringMember(*msg, "id");
  if (!kind || !id || (*kind != "call" && *kind != "open")) return Ignored(run);
  if (run.diagnostics != 0 || run.answers.size() != 1 || run.answers[0].id != *id) std::abort();
  const Answer& answer = run.answers[0];

  if (*kind == "open") {
    if (!run.calls.empty()) std::abort();
    const std::string* url = StringMember(*msg, "u");
    const bool good = !tw::shell::CheckWebAddress(url ? *url : std::string());
    if (answer.ok != good || run.opened.size() != (good ? 1u : 0u)) std::abort();
    if (good && (run.opened[0] != *url || answer.payload != "null")) std::abort();
    return;
  }

  if (!run.opened.empty()) std::abort();
  const Signature* sig = Named(StringMember(*msg, "m"));
  if (!sig) {
    if (answer.ok || !run.calls.empty() || !answer.payload.starts_with("unknown method ")) std::abort();
    return;
  }
  if (run.calls.empty()) {
    if (answer.ok || !answer.payload.starts_with("error parsing arguments: ")) std::abort();
    return;
  }
  if (run.calls.size() != 1 || run.calls[0].first != sig->name) std::abort();
  const std::vector<Arg>& args = run.calls[0].second;
  if (!Matches(args, sig->params)) std::abort();
  if (sig->fails ? (answer.ok || answer.payload != "refused: " + std::get<std::string>(args[0]))
                 : (!answer.ok || answer.payload != EncodeArgs(args))) {
    std::abort();
  }

  // The same call made afresh from what was decoded.
  std::string again = "{\"t\":";
  json::AppendQuoted(again, kToken);
  again += ",\"k\":\"call\",\"id\":";
  json::AppendQuoted(again, *id);
  again += ",\"m\":";
  json::AppendQuoted(again, sig->name);
  again += ",\"a\":" + EncodeArgs(args) + "}";
  const Run rerun = Deliver(again);
  if (rerun.calls.size() != 1 || rerun.calls[0] != run.calls[0] || rerun.answers.size() != 1 ||
      rerun.answers[0].id != answer.id || rerun.answers[0].ok != answer.ok ||
      rerun.answers[0].payload != answer.payload) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDecoding(text);
  CheckMessage(text);
  return 0;
}
