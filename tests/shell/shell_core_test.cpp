// The shell's platform-free parts: argument decoding, the address check,
// the content security policy, the bridge script and the bridge itself (call
// threads, the token, one ordered queue of answers and events).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "json/json.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/content_policy.h"
#include "shell/page_response.h"
#include "shell/web_address.h"

namespace tw::shell {
namespace {

constexpr auto kS = ParamType::kString;
constexpr auto kI = ParamType::kInt;
constexpr auto kB = ParamType::kBool;

// ---- DecodeArgs ----

struct DecodeCase {
  // One row of the table. When errorContains is set, want is not looked at.
  const char* json;
  std::vector<ParamType> params;
  std::vector<Arg> want;      // when ok
  const char* errorContains;  // nullptr: must succeed
};

TEST(DecodeArgs, Table) {
  // Taken from numeric_limits because C++ has no negative literals: the digits after the minus
  // sign alone would not fit the type.
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const DecodeCase cases[] = {
      {R"(["a", 5, true])", {kS, kI, kB}, {std::string("a"), std::int64_t{5}, true}, nullptr},
      {R"([null, null, null])", {kS, kI, kB}, {std::string(), std::int64_t{0}, false}, nullptr},
      {R"([])", {}, {}, nullptr},
      {R"([-0])", {kI}, {std::int64_t{0}}, nullptr},
      {R"([9223372036854775807])", {kI}, {std::numeric_limits<std::int64_t>::max()}, nullptr},
      {R"([-9223372036854775808])", {kI}, {kMin}, nullptr},
      {R"(["æ\u00f8\ud83d\ude00"])", {kS}, {std::string("æø\xF0\x9F\x98\x80")}, nullptr},
      // count
      {R"(["a", "b", "c"])", {kS, kS, kS, kS}, {}, "got 3 arguments, want 4"},
      {R"(["a"])", {}, {}, "got 1 arguments, want 0"},
      // integers: no fraction, no exponent, in range, not a boolean or text
      {R"(["x", 1280.5, 1])", {kS, kI, kI}, {}, "argument 2: json: cannot decode number 1280.5"},
      {R"([1.0])", {kI}, {}, "number 1.0"},
      {R"([1e3])", {kI}, {}, "number 1e3"},
      {R"([9223372036854775808])", {kI}, {}, "number 9223372036854775808"},
      {R"([true])", {kI}, {}, "cannot decode bool"},
      {R"(["5"])", {kI}, {}, "cannot decode string"},
      // texts and booleans
      {R"([5])", {kS}, {}, "argument 1: json: cannot decode number 5"},
      {R"([{}])", {kS}, {}, "cannot decode object"},
      {R"([0])", {kB}, {}, "cannot decode number 0"},
      {R"(["true"])", {kB}, {}, "cannot decode string"},
      // not an array at all
      {R"({"a":1})", {kS}, {}, "want a JSON array"},
      {R"([1,)", {kI}, {}, "error parsing arguments: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DecodeArgs(c.json, c.params);
    if (!c.errorContains) {
      // An ASSERT, since the next line dereferences the result. It leaves the whole test, so the
      // rows after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Each failure carries this prefix, and the row's own text may then sit anywhere in the
      // message. The truncated "[1," row asks for nothing beyond the prefix, so the parser's
      // wording is not pinned.
      EXPECT_TRUE(got.error().Text().starts_with("error parsing arguments: ")) << got.error().Text();
      EXPECT_NE(got.error().Text().find(c.errorContains), std::string::npos) << got.error().Text();
    }
  }
}

// ---- openURL's address check ----

TEST(CheckWebAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://mail.tarnwick.test/", true},
      {"http://10.0.0.5:8080/x?y#z", true},
      {"HTTPS://Example.test", true},
      {"https://user@host.test/", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://host.test/", false},
      {"data:text/html,hi", false},
      {"app://tarnwick/index.html", false},
      {"https://", false},
      {"https:///path", false},
      {"https://host.test/a b", false},
      {"https://host.test/\n", false},
      {" https://host.test/", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    const Error err = CheckWebAddress(url);
    EXPECT_EQ(err.ok(), ok) << err.Text();
    if (!ok) {
      EXPECT_TRUE(err.Text().starts_with("refusing to open \"")) << err.Text();
    }
  }
  EXPECT_EQ(CheckWebAddress("javascript:alert(1)").Text(),
            "refusing to open \"javascript:alert(1)\": only http and https addresses are opened");
}

// ---- content security policy ----

TEST(ContentSecurityPolicy, AdmitsOnlyTheInlineStyleSheetsOfIndexHtml) {
  // Only the markup in index.html counts: the same tag inside the style sheet file must add no
  // hash. The hash covers the text between the tags, here "abc", without the tags themselves.
  const File with[] = {{"index.html", "text/html", "<head><style>abc</style></head>"},
                       {"assets/a.css", "text/css", "<style>not html</style>"}};
  // SHA-256 of "abc", in base64.
  EXPECT_EQ(ContentSecurityPolicy(with),
            "default-src 'self'; style-src 'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // With no inline style there is no style-src at all, and default-src then governs style sheets
  // too.
  const File without[] = {{"index.html", "text/html", "<head></head>"}};
  EXPECT_EQ(ContentSecurityPolicy(without), "default-src 'self'");
}

// ---- the page's files ----

TEST(RespondToPage, ServesEmbeddedFilesOnlyToGet) {
  const File files[] = {{"index.html", "text/html", "<html>"}, {"assets/a.js", "text/javascript", "x"}};
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* file;  // the body's path, or none
  };
  const Case cases[] = {
      {"GET", "/index.html", 200, "index.html"},
      {"GET", "index.html", 200, "index.html"},
      {"GET", "/assets/a.js?v=1#top", 200, "assets/a.js"},
      {"GET", "/favicon.svg", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"GET", "/assets/../index.html", 404, nullptr},
      {"GET", "/INDEX.HTML", 404, nullptr},
      {"POST", "/index.html", 405, nullptr},
      {"HEAD", "/index.html", 405, nullptr},
  };
  for (const Case& c : cases) {
    const PageResponse r = RespondToPage(files, "default-src 'self'", c.method, c.path);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.file ? std::string(r.file->path) : "", c.file ? c.file : "");
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Content-Security-Policy"], "default-src 'self'");
    EXPECT_EQ(headers["Cache-Control"], "no-store");
    EXPECT_EQ(headers.count("Content-Type"), r.file ? 1u : 0u);
    if (r.file) {
      EXPECT_EQ(headers["Content-Type"], r.file->contentType);
    }
    EXPECT_EQ(headers.count("Allow"), c.status == 405 ? 1u : 0u);
  }
}

// ---- the bridge script ----

TEST(BridgeScript, TokenOnlyInTheOutermostFunctionAndEveryMethodNamed) {
  const std::string token(64, 'f');
  const std::vector<Method> methods = {{"GetAppVersion", {}, nullptr}, {"Enroll", {kS, kS, kS, kS}, nullptr}};
  const std::string script = BridgeScript(token, methods, MessageChannel::kWebKit);
  const std::size_t first = script.find(token);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(script.find(token, first + 1), std::string::npos);
  // It is the first statement, before any function that the page gets.
  EXPECT_LT(first, script.find("=>", script.find("const TOKEN")));
  EXPECT_NE(script.find(R"(["GetAppVersion","Enroll"])"), std::string::npos);
  EXPECT_NE(script.find("__tarnwickDeliver"), std::string::npos);
}

// ---- the bridge ----

// A bridge whose wake function lets the test wait for queued items.
class BridgeHarness {
 public:
  // The callbacks capture this, so the harness has to stay where it was built; its mutex already
  // rules out copying and moving. The token member is initialized before this body runs and can be
  // handed over here.
  explicit BridgeHarness(std::vector<Method> methods, std::function<bool(std::string_view)> refuse = nullptr) {
    BridgeOptions o;
    o.methods = std::move(methods);
    o.token = token;
    // Records the address and reports success, so a test can see what would have been opened
    // without opening anything.
    o.openUrl = [this](std::string_view url) {
      opened.emplace_back(url);
      return Error();
    };
    // The lock is needed because a wake can come from a thread other than the one waiting in
    // Collect.
    o.wake = [this] {
      std::lock_guard lock(mu_);
      ++wakes_;
      cv_.notify_all();
    };
    // Returning true for a method name makes the bridge behave as if no thread could be started
    // for it. With the default null nothing is refused.
    o.refuseThread = std::move(refuse);
    bridge = std::make_unique<Bridge>(std::move(o));
  }

  // Puts the run's token in front of the given raw JSON members. They come without braces and must
  // not be empty, or the comma would leave invalid JSON.
  std::string Message(std::string_view fields) const { return "{\"t\":\"" + token + "\"," + std::string(fields) + "}"; }

  // Takes delivery scripts until `count` items arrived (or 20 s passed) and
  // returns the items in order.
  std::vector<json::Value> Collect(std::size_t count) {
    std::vector<json::Value> items;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (items.size() < count && std::chrono::steady_clock::now() < end) {
      {
        std::unique_lock lock(mu_);
        // The short limit lets the loop look at its deadline and ask for a script even when no
        // wake comes. Setting the count back to 0 merges several wakes into one take, as one
        // script can carry several items. The lock ends with this block, before the bridge is
        // called, because the bridge may call wake, which locks the same mutex.
        cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return wakes_ > 0; });
        wakes_ = 0;
      }
      const std::string script = bridge->TakeDeliveryScript();
      if (script.empty()) continue;
      // The script is a call with one array as its argument, and the cut keeps the array with its
      // brackets. For "f([1]);" open is 1 and close is 4, so three characters from position 2 give
      // "[1]". The search for the end runs from the back because an item's text could contain
      // "]);" itself.
      const std::size_t open = script.find("([");
      const std::size_t close = script.rfind("]);");
      auto v = json::Parse(std::string_view(script).substr(open + 1, close - open));
      EXPECT_TRUE(v.has_value()) << script;
      if (!v) break;
      // A script is used whole, so more than count items can come back; callers therefore check
      // the exact size.
      for (auto& item : v->Items()) items.push_back(item);
    }
    return items;
  }

  const std::string token = NewToken();
  std::unique_ptr<Bridge> bridge;
  std::vector<std::string> opened;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

Method EchoMethod() {
  return {"Echo", {kS}, [](const std::vector<Arg>& a) -> Reply { return json::Quoted(std::get<std::string>(a[0])); }};
}

TEST(Bridge, AnswersResultsAndErrorsAsTheyAre) {
  BridgeHarness h({EchoMethod(), {"Fail", {}, [](const std::vector<Arg>&) -> Reply { return Fail("mfa_required"); }}});
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"d.1","m":"Echo","a":["hej"])"));
  auto items = h.Collect(1);
  ASSERT_EQ(items.size(), 1u);
  // An answer item holds its kind, the call's id, a success flag and the payload. The payload is
  // the method's JSON text carried inside a string, which is why "hej" is quoted twice here, while
  // the error below is plain text.
  EXPECT_EQ(json::Write(items[0]), R"(["r","d.1",true,"\"hej\""])");
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"d.2","m":"Fail","a":[])"));
  items = h.Collect(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::Write(items[0]), R"(["r","d.2",false,"mfa_required"])");
}

TEST(Bridge, RejectsBadArgumentsUnknownMethodsAndRefusedThreadsWithoutRunning) {
  std::atomic<int> ran{0};
  Method counted{"Set", {kS, kI, kI}, [&ran](const std::vector<Arg>&) -> Reply {
                   ++ran;
                   return std::string("null");
                 }};
  // Echo is refused a thread, so its otherwise valid call below has to fail at the start of the
  // thread.
  BridgeHarness h({counted, EchoMethod()}, [](std::string_view m) { return m == "Echo"; });
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"1","m":"Set","a":["pc1",1280.5,720])"));
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"2","m":"Set","a":["pc1"])"));
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"3","m":"Nope","a":[])"));
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"4","m":"Echo","a":["x"])"));
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"5","m":"Set","a":"not an array")"));
  auto items = h.Collect(5);
  ASSERT_EQ(items.size(), 5u);
  // The texts are matched by position, so this also expects the answers in the order of the
  // messages.
  const char* want[] = {"error parsing arguments: argument 2: json: cannot decode number 1280.5 into value of type int64",
                        "error parsing arguments: got 1 arguments, want 3", "unknown method Nope",
                        "cannot start a thread for Echo: refused",
                        "error parsing arguments: want a JSON array of arguments, got string"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(items[i].Items()[2].AsBool());
    EXPECT_EQ(items[i].Items()[3].Text(), want[i]);
  }
  // Both Set calls with wrong arguments and the one with no array were turned away before the
  // method was entered.
  EXPECT_EQ(ran.load(), 0);
}

TEST(Bridge, IgnoresMessagesWithoutTheTokenWithOneLineEach) {
  std::atomic<int> ran{0};
  BridgeHarness h({{"Echo", {kS}, [&ran](const std::vector<Arg>&) -> Reply {
                      ++ran;
                      return std::string("null");
                    }}});
  // Captures just the output of the three messages below: one without a token, one with a wrong
  // token and one that is not JSON.
  testing::internal::CaptureStderr();
  h.bridge->HandleMessage(R"({"k":"call","id":"1","m":"Echo","a":["x"]})");
  h.bridge->HandleMessage(R"({"t":"0000","k":"call","id":"2","m":"Echo","a":["x"]})");
  h.bridge->HandleMessage("not json");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  EXPECT_NE(err.find("shell: ignored a message to the bridge without this run's token"), std::string::npos);
  // Such a message gets no answer, not even an error. The script is taken directly because Collect
  // would wait out its 20 seconds for items that must not come.
  EXPECT_TRUE(h.bridge->TakeDeliveryScript().empty());
  EXPECT_EQ(ran.load(), 0);
}

TEST(Bridge, OpenURLOnlyForWebAddresses) {
  BridgeHarness h({});
  // The raw string needs the delimiter x because the address ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  h.bridge->HandleMessage(h.Message(R"x("k":"open","id":"1","u":"javascript:alert(1)")x"));
  h.bridge->HandleMessage(h.Message(R"("k":"open","id":"2","u":"file:///etc/passwd")"));
  h.bridge->HandleMessage(h.Message(R"("k":"open","id":"3","u":"https://mail.tarnwick.test/")"));
  auto items = h.Collect(3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(items[0].Items()[2].AsBool());
  EXPECT_NE(items[0].Items()[3].Text().find("only http and https"), std::string::npos);
  EXPECT_FALSE(items[1].Items()[2].AsBool());
  EXPECT_TRUE(items[2].Items()[2].AsBool());
  // The refused addresses must not have reached openUrl at all; a failed answer alone would not
  // show that.
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://mail.tarnwick.test/"});
}

// Many calls at once, each emitting events before answering: every call
// runs on a thread of its own (they all meet inside the method), and each
// call's events come before its answer.
TEST(Bridge, ConcurrentCallsEventsBeforeTheirAnswer) {
  // Must not exceed kMaxRunningCalls: all the calls have to be inside the method at once, and any
  // held back would make the others time out.
  constexpr int kCalls = 64;
  constexpr int kEvents = 5;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Context* ctx = nullptr;
  // Passes events on to the bridge. Its pointer is set only after the harness exists, because the
  // bridge needs the methods first, and it must be set before the first message.
  struct Ctx : Context {
    Bridge* b = nullptr;
    void Emit(std::string_view name, std::string args) override { b->Emit(name, std::move(args)); }
  } context;
  ctx = &context;
  Method m{"Work", {kS}, [&](const std::vector<Arg>& a) -> Reply {
             {
               std::unique_lock lock(mu);
               // The count never goes down, so a call that wakes late still finds it at 64 and
               // passes. The lock is dropped before the events are emitted, which lets the calls'
               // events mix in the queue.
               ++inside;
               cv.notify_all();
               if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= kCalls; })) {
                 return Fail("not all calls ran at the same time");
               }
             }
             const auto& id = std::get<std::string>(a[0]);
             for (int i = 0; i < kEvents; ++i) ctx->Emit("tick:" + id, "[" + std::to_string(i) + "]");
             // The id consists of digits only, so it needs no escaping.
             return std::string("\"") + id + "\"";
           }};
  BridgeHarness h({m});
  context.b = h.bridge.get();
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::to_string(i);
    h.bridge->HandleMessage(h.Message("\"k\":\"call\",\"id\":\"" + id + "\",\"m\":\"Work\",\"a\":[\"" + id + "\"]"));
  }
  // Five events and one answer for each of the 64 calls make 384 items.
  auto items = h.Collect(kCalls * (kEvents + 1));
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kCalls * (kEvents + 1)));
  std::map<std::string, int> events;
  std::set<std::string> answered;
  for (const auto& it : items) {
    const std::string kind = it.Items()[0].Text();
    if (kind == "e") {
      // Cuts off "tick:", so "tick:17" gives "17".
      const std::string id = it.Items()[1].Text().substr(5);
      EXPECT_FALSE(answered.count(id)) << "event after the answer of call " << id;
      // The number of events seen so far for this call is also the number the next one must carry,
      // so a lost, repeated or swapped event shows up here.
      EXPECT_EQ(it.Items()[3].Text(), "[" + std::to_string(events[id]) + "]");
      ++events[id];
    } else {
      ASSERT_TRUE(it.Items()[2].AsBool()) << it.Items()[3].Text();
      const std::string id = it.Items()[1].Text();
      EXPECT_EQ(events[id], kEvents);
      answered.insert(id);
    }
  }
  // The set holds distinct ids, so a call answered twice cannot hide one that was never answered.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
}

// However many calls the page makes, at most kMaxRunningCalls run at once;
// the others wait and start in the order they came as places free up.
// Closing drops the calls still waiting: only the running ones are waited
// for, and the waiting ones never run.
TEST(Bridge, RunningCallsAreBoundedAndTheRestWaitInOrder) {
  constexpr std::size_t kMore = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0, mostRunning = 0;
  bool release = false;  // every call may end
  int permits = 0;       // this many more calls may end
  std::vector<std::string> started;
  Method m{"Block", {kS}, [&](const std::vector<Arg>& a) -> Reply {
             // The mutex guards all the counters here and is released only while waiting, so the
             // checks in the test thread see them in a consistent state.
             std::unique_lock lock(mu);
             started.push_back(std::get<std::string>(a[0]));
             mostRunning = std::max(mostRunning, ++running);
             cv.notify_all();
             cv.wait_for(lock, std::chrono::seconds(20), [&] { return release || permits > 0; });
             // notify_all wakes every blocked call, but the permit is used up under the lock, so
             // exactly one of them leaves for each permit.
             if (!release && permits > 0) --permits;
             --running;
             return std::string("null");
           }};
  // The ids are the arrival numbers "0", "1" and so on, which lets the order of starting be
  // compared with the order of sending.
  auto send = [](BridgeHarness& h, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = std::to_string(i);
      h.bridge->HandleMessage(h.Message("\"k\":\"call\",\"id\":\"" + id + "\",\"m\":\"Block\",\"a\":[\"" + id + "\"]"));
    }
  };
  auto waitRunning = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return running >= n; });
  };

  {
    BridgeHarness h({m});
    send(h, kMaxRunningCalls + kMore);
    ASSERT_TRUE(waitRunning(kMaxRunningCalls));
    EXPECT_TRUE(h.bridge->TakeDeliveryScript().empty());  // nothing answered, nothing more started
    {
      std::lock_guard lock(mu);
      // Only the number is checked for this first batch: its threads run at the same time and may
      // reach the mutex in any order.
      EXPECT_EQ(started.size(), kMaxRunningCalls);
    }
    // One call ends at a time: the next waiting one starts, in order.
    for (std::size_t next = kMaxRunningCalls; next < kMaxRunningCalls + kMore; ++next) {
      {
        std::lock_guard lock(mu);
        permits = 1;
      }
      cv.notify_all();
      bool grew = false;
      // A waiting call starts only when the bridge gets its turn, so one long wait would not do.
      // The wait is cut into slices of 1 ms with a turn before each, about 20 seconds in all.
      for (int i = 0; i < 20000 && !grew; ++i) {
        (void)h.bridge->TakeDeliveryScript();  // the loop's turn: joins and starts
        std::unique_lock lock(mu);
        grew = cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return started.size() > next; });
      }
      std::lock_guard lock(mu);
      // Exactly one more: a freed place may let in one waiting call, not several.
      ASSERT_EQ(started.size(), next + 1);
      EXPECT_EQ(started.back(), std::to_string(next)) << "waiting calls start in the order they came";
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // The release has to come first, since JoinAll waits for calls that would otherwise stay
    // blocked until their own 20-second limit.
    h.bridge->JoinAll();
    std::lock_guard lock(mu);
    EXPECT_EQ(mostRunning, kMaxRunningCalls);
    EXPECT_EQ(running, 0u);
  }

  {
    // Resets what the method shares with the test for the second half. running is already back at
    // 0 after the JoinAll above.
    std::lock_guard lock(mu);
    started.clear();
    release = false;
    permits = 0;
  }
  BridgeHarness h({m});
  send(h, kMaxRunningCalls + kMore);
  ASSERT_TRUE(waitRunning(kMaxRunningCalls));
  // Closing comes before the release: the other way round, an ending call could free a place and a
  // waiting one could still start.
  h.bridge->Close();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  h.bridge->JoinAll();
  (void)h.bridge->TakeDeliveryScript();
  std::lock_guard lock(mu);
  // By now the running calls have ended and the bridge has had one more turn, so a waiting call
  // that was not dropped would have had its chance to start. The list must still hold only the
  // first batch.
  EXPECT_EQ(started.size(), kMaxRunningCalls);
}

TEST(Bridge, NothingQueuedAfterClose) {
  BridgeHarness h({EchoMethod()});
  h.bridge->Close();
  h.bridge->Emit("tunnel:status", "[\"connected\"]");
  h.bridge->HandleMessage(h.Message(R"("k":"call","id":"1","m":"Echo","a":["x"])"));
  // Waits for any call that did start after all, so that its answer would already be queued when
  // the script is checked.
  h.bridge->JoinAll();
  EXPECT_TRUE(h.bridge->TakeDeliveryScript().empty());
}

}  // namespace
}  // namespace tw::shell
