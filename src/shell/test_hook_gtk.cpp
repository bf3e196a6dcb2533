// The test hook of the window shell (test builds only). All of it runs on
// the loop thread.
#include "shell/test_hook_gtk.h"

#ifdef TW_SHELL_TEST_HOOK

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/diag.h"
#include "platform/file_io.h"
#include "json/json.h"
#include "shell/bridge.h"

namespace tw::shell {

namespace {

// The same name appears in kHookScript and in the detail of the signal FromEnvironment connects.
// If the three differ, the script finds no handler and defines no __twTest, or its messages reach
// nobody.
constexpr const char* kHookHandler = "twtest";

// Leaves at once in a subframe or when the message handler is missing. Each call travels as one
// JSON text whose op field selects the branch in OnHookMessage. The value of report is encoded
// twice, so its data field arrives as finished JSON text that can be written out unchanged.
constexpr const char* kHookScript = R"JS((() => {
  if (window.top !== window) return;
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.twtest;
  if (!h) return;
  const post = (msg) => h.postMessage(JSON.stringify(msg));
  const api = {
    report: (value) => post({ op: 'report', data: JSON.stringify(value === undefined ? null : value) }),
    snapshot: (name) => post({ op: 'snapshot', name: String(name) }),
    quit: () => post({ op: 'quit' }),
    // The native window as GTK has it: {title, width, height, resizable,
    // decorated}; resize(w, h) asks GTK for that size (the minimum holds).
    window: async () => JSON.parse(await post({ op: 'window' })),
    resize: (width, height) => post({ op: 'resize', width: Number(width), height: Number(height) }),
    // The text the test wrote to <folder of TW_TEST_OUT>/<name>, once it is
    // there (polled; rejected after ms).
    input: async (name, ms = 30000) => {
      for (const end = Date.now() + ms; Date.now() < end; ) {
        const v = await post({ op: 'input', name: String(name) });
        if (typeof v === 'string') return v;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('no input ' + name);
    },
    __finish: (error) => post({ op: 'done', error }),
  };
  Object.defineProperty(window, '__twTest', { value: Object.freeze(api), enumerable: false });
})();
)JS";

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// Snapshot names become file names: letters, digits, '-', '_' and '.'
// only, no leading dot.
std::string SafeName(std::string_view name) {
  // The name is mapped byte by byte, so a character of two UTF-8 bytes gives two underscores. For
  // "../x" the first dot is replaced because out is still empty, the second is kept and the slash
  // is replaced, which gives "_._x": no separator survives to lead out of outDir.
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || (c == '.' && !out.empty());
    out += ok ? c : '_';
  }
  // The cut to 100 bytes comes before a snapshot's ".png" is added, so the extension is kept.
  return out.empty() ? std::string("snapshot") : out.substr(0, 100);
}

}  // namespace

struct TestHook::Impl {
  std::string script;
  // Why the test script could not be read. It is held until OnLoadFinished, which turns it into
  // the final record.
  std::string scriptError;
  std::string outPath;
  std::string outDir;
  std::string refuseMethod;
  unsigned timeoutSeconds = 120;

  // Borrowed pointers, null before Attach and after Detach; the code that uses them outside a page
  // load tests for null first.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // One cancellable serves all snapshots, and once cancelled it stays so.
  GCancellable* cancel = g_cancellable_new();
  // The id of the pending timeout, or 0 when there is none to remove.
  guint timeoutSource = 0;
  bool started = false;
  bool finished = false;

  ~Impl() {
    if (timeoutSource) g_source_remove(timeoutSource);
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
  }

  void Append(const std::string& line) {
    if (FILE* f = std::fopen(outPath.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fputc('\n', f);
      std::fclose(f);
    } else {
      DiagLine("shell: test hook: cannot write " + outPath);
    }
  }

  void Close() {
    if (window) gtk_window_close(window);
  }

  // Script end, script error and timeout all come here, and the first one wins. The flag is set
  // before anything else, so a script that settles after the timeout adds no second final record.
  void Finish(const std::string& record) {
    if (finished) return;
    finished = true;
    Append(record);
    Close();
  }
};

namespace {

// Owns one reference to the reply and one to the context, because both are needed after
// OnHookMessage has returned. OnSnapshot releases them.
struct SnapshotJob {
  std::string path;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// Uses only the job and not the Impl, so it can still run for a cancelled snapshot after the hook
// is destroyed. Both outcomes answer the reply, so the page's promise settles, and then drop the
// two references; the unique_ptr frees the job itself.
void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  std::string failure;
  if (!surface) {
    failure = std::string("snapshot failed: ") + (err ? err->message : "no image");
  } else {
    if (cairo_surface_write_to_png(surface, job->path.c_str()) != CAIRO_STATUS_SUCCESS) {
      failure = "snapshot: cannot write " + job->path;
    }
    cairo_surface_destroy(surface);
  }
  // Freed only now because the failure text above copies its message.
  if (err) g_error_free(err);
  if (failure.empty()) {
    JSCValue* v = jsc_value_new_string(job->js, job->path.c_str());
    webkit_script_message_reply_return_value(job->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(job->reply, failure.c_str());
  }
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->js);
}

gboolean OnHookMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* hook = static_cast<TestHook::Impl*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto msg = json::Parse(text);
  const json::Value* op = msg ? msg->Find("op") : nullptr;
  const std::string what = (op && op->IsString()) ? op->Text() : "";
  if (what == "report") {
    const json::Value* d = msg->Find("data");
    hook->Append(d && d->IsString() ? d->Text() : "null");
  } else if (what == "snapshot") {
    const json::Value* n = msg->Find("name");
    if (!hook->view) {
      webkit_script_message_reply_return_error_message(reply, "snapshot: the window is gone");
      return TRUE;
    }
    auto* job = new SnapshotJob{JoinPath(hook->outDir, SafeName(n && n->IsString() ? n->Text() : "") + ".png"),
                                webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    webkit_web_view_get_snapshot(hook->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 hook->cancel, OnSnapshot, job);
    return TRUE;
  } else if (what == "input") {
    const json::Value* n = msg->Find("name");
    JSCContext* js = jsc_value_get_context(value);
    auto text = ReadWholeFile(JoinPath(hook->outDir, SafeName(n && n->IsString() ? n->Text() : "")));
    JSCValue* v = text ? jsc_value_new_string(js, text->c_str())
                       : jsc_value_new_null(js);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  } else if (what == "window") {
    if (!hook->window) {
      webkit_script_message_reply_return_error_message(reply, "window: the window is gone");
      return TRUE;
    }
    int width = 0, height = 0;
    gtk_window_get_size(hook->window, &width, &height);
    std::string rec = "{\"title\":";
    json::AppendQuoted(rec, gtk_window_get_title(hook->window) ? gtk_window_get_title(hook->window) : "");
    rec += ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height);
    rec += std::string(",\"resizable\":") + (gtk_window_get_resizable(hook->window) ? "true" : "false");
    rec += std::string(",\"decorated\":") + (gtk_window_get_decorated(hook->window) ? "true" : "false") + "}";
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), rec.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  } else if (what == "resize") {
    const json::Value* w = msg->Find("width");
    const json::Value* h = msg->Find("height");
    if (hook->window && w && h && w->IsNumber() && h->IsNumber()) {
      gtk_window_resize(hook->window, std::atoi(w->Text().c_str()), std::atoi(h->Text().c_str()));
    }
  } else if (what == "quit") {
    hook->Close();
  } else if (what == "done") {
    const json::Value* e = msg->Find("error");
    if (e && e->IsString()) {
      std::string rec = "{\"done\":false,\"error\":";
      json::AppendQuoted(rec, e->Text());
      rec += '}';
      hook->Finish(rec);
    } else {
      hook->Finish("{\"done\":true}");
    }
  } else {
    DiagLine("shell: test hook: unknown message");
  }
  return FALSE;
}

gboolean OnTimeout(gpointer data) {
  auto* hook = static_cast<TestHook::Impl*>(data);
  hook->timeoutSource = 0;
  DiagLine("shell: test hook: the script did not finish in time");
  hook->Finish("{\"timeout\":true}");
  return G_SOURCE_REMOVE;
}

}  // namespace

TestHook::TestHook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its full type, which the header only declares.
TestHook::~TestHook() = default;

std::unique_ptr<TestHook> TestHook::FromEnvironment(WebKitUserContentManager* content) {
  const std::string scriptPath = EnvOr("TW_TEST_SCRIPT", "");
  if (scriptPath.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->outPath = EnvOr("TW_TEST_OUT", "tw-test-out.jsonl");
  impl->outDir = DirName(impl->outPath);
  impl->refuseMethod = EnvOr("TW_TEST_FAIL_THREAD_START", "");
  impl->timeoutSeconds = static_cast<unsigned>(std::strtoul(EnvOr("TW_TEST_TIMEOUT", "120").c_str(), nullptr, 10));
  if (impl->timeoutSeconds == 0) impl->timeoutSeconds = 120;
  if (auto s = ReadWholeFile(scriptPath)) {
    impl->script = std::move(*s);
  } else {
    impl->scriptError = s.error().Text();
  }
  // A fresh result file per run.
  if (Error err = MakeDirs(impl->outDir, 0755)) DiagLine("shell: test hook: " + err.Text());
  if (Error err = WriteWholeFile(impl->outPath, "", 0644)) DiagLine("shell: test hook: " + err.Text());

  WebKitUserScript* s = webkit_user_script_new(kHookScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
  // TW_TEST_EARLY_SCRIPT: a script that runs in the top frame before the
  // page's own scripts, on every load (to observe the page from its start).
  if (const std::string early = EnvOr("TW_TEST_EARLY_SCRIPT", ""); !early.empty()) {
    if (auto text = ReadWholeFile(early)) {
      WebKitUserScript* e = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, e);
      webkit_user_script_unref(e);
    } else {
      DiagLine("shell: test hook: " + text.error().Text());
    }
  }
  g_signal_connect(content, "script-message-with-reply-received::twtest", G_CALLBACK(OnHookMessage), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHookHandler, nullptr);
  return std::unique_ptr<TestHook>(new TestHook(std::move(impl)));
}

// Takes no references, so Detach must come before the window or view is destroyed. The timeout
// starts here and not with the script, so a page that never finishes loading also ends with a
// timeout record.
void TestHook::Attach(GtkWindow* window, WebKitWebView* view) {
  impl_->window = window;
  impl_->view = view;
  impl_->timeoutSource = g_timeout_add_seconds(impl_->timeoutSeconds, OnTimeout, impl_.get());
}

void TestHook::OnLoadFinished() {
  // A reload or navigation finishes loading again and must not run the script twice.
  if (impl_->started) return;
  impl_->started = true;
  if (!impl_->scriptError.empty()) {
    std::string rec = "{\"done\":false,\"error\":";
    json::AppendQuoted(rec, "test script: " + impl_->scriptError);
    rec += '}';
    impl_->Finish(rec);
    return;
  }
  // The async function lets the script use await and return at its top level. The newline before
  // the closing brace matters: without it a script ending in a // comment would swallow the brace.
  // The outcome comes back through __finish as a done message, so the evaluation itself needs no
  // callback.
  const std::string wrapped =
      "(async () => {\n" + impl_->script +
      "\n})().then(() => window.__twTest.__finish(null),"
      " (e) => window.__twTest.__finish(String(e) + (e && e.stack ? '\\n' + e.stack : '')));";
  webkit_web_view_evaluate_javascript(impl_->view, wrapped.data(), static_cast<gssize>(wrapped.size()), nullptr,
                                      "tw-test-script.js", nullptr, nullptr, nullptr);
}

// Snapshots in flight end with an error reply and new ones are refused because view is null. The
// timeout keeps running: if it fires later it still writes its record, but Close then does
// nothing.
void TestHook::Detach() {
  impl_->window = nullptr;
  impl_->view = nullptr;
  g_cancellable_cancel(impl_->cancel);
}

std::function<bool(std::string_view)> TestHook::RefuseThread() const {
  if (impl_->refuseMethod.empty()) return nullptr;
  // The name is copied into the function, so the function may outlive the hook. Without a
  // configured name the result is an empty function, which must be tested before it is called.
  return [name = impl_->refuseMethod](std::string_view method) { return method == name; };
}

}  // namespace tw::shell

#endif  // TW_SHELL_TEST_HOOK
