// The Linux window shell: a GTK 3 window around a WebKitGTK web view.
//
// Threads: the thread that calls Run is the loop thread; every GTK and WebKit
// call happens on it. The start-up hook runs on a thread of its own, joined
// before the shut-down hook runs; method calls run on threads the Bridge
// owns. Other threads reach the loop thread only through Wake, which adds
// one idle callback that turns the bridge's queue into one script for the
// page (so answers and events keep their order).
//
// Lock: Window::wakeMu guards the pending idle source and the closing flag.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/diag.h"
#include "common/quote.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/content_policy.h"
#include "shell/page_response.h"
#include "shell/shell.h"
#include "shell/test_hook_gtk.h"
#include "shell/web_address.h"
#include "shell/window_icons.h"

namespace tw::shell {

namespace {

constexpr const char* kScheme = "app";
// The page's origin; the folder holding index.html is its root.
constexpr std::string_view kOriginPrefix = "app://tarnwick/";
// Must begin with kOriginPrefix, or OnDecidePolicy would refuse the page's first load.
constexpr const char* kStartUri = "app://tarnwick/index.html";
constexpr const char* kProgramName = "tarnwick-connect";

// Lets GPtr own one GObject reference. A GPtr takes over the reference it is given without adding
// one, so it must be filled from a call that hands ownership to the caller.
template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// For strings that GLib-style functions allocate and the caller must release with g_free.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

struct Window {
  Options opts;
  std::string csp;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<BridgeContext> ctx;

  GPtr<WebKitWebContext> webContext;
  GPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;   // owned by GTK until destroyed
  WebKitWebView* view = nullptr;  // child of window; null once destroyed

  std::mutex wakeMu;
  // Zero means that no flush is scheduled; at most one is pending at a time.
  guint idleSource = 0;  // guarded by wakeMu
  bool closing = false;  // guarded by wakeMu

#ifdef TW_SHELL_TEST_HOOK
  std::unique_ptr<TestHook> hook;
#endif
};

// ---- the ordered queue towards the page ----

gboolean FlushToPage(gpointer data) {
  auto* w = static_cast<Window*>(data);
  {
    // The id is cleared before the queue is taken. In the other order, an item queued between the
    // two steps would find a flush still marked as pending, Wake would do nothing, and the item
    // would wait for some later wake-up.
    std::lock_guard lock(w->wakeMu);
    w->idleSource = 0;
  }
  std::string script = w->bridge->TakeDeliveryScript();
  // view is null once the window is destroyed; whatever was taken from the queue is then dropped.
  if (!script.empty() && w->view) {
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // Ends this one-shot source, in step with the id already reset above; the next Wake adds a new
  // one.
  return G_SOURCE_REMOVE;
}

// May run on any thread. Several wake-ups before the loop gets round to FlushToPage collapse into
// one callback, and after closing is set none is added.
void Wake(Window* w) {
  std::lock_guard lock(w->wakeMu);
  if (w->closing || w->idleSource != 0) return;
  // The lock is held until the id is stored. The loop thread may start FlushToPage at once, but it
  // waits for the lock to reset the id, so the stale id cannot overwrite that reset.
  // G_PRIORITY_DEFAULT puts the flush ahead of ordinary idle work and redraws, which could
  // otherwise delay answers.
  w->idleSource = g_idle_add_full(G_PRIORITY_DEFAULT, FlushToPage, w, nullptr);
}

// ---- the app:// scheme ----

void ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* w = static_cast<const Window*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageResponse r = RespondToPage(w->opts.files, w->csp, method ? method : "GET", path ? path : "");
  const File* file = r.file;
  GPtr<GInputStream> stream(
      file ? g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr)
           : g_memory_input_stream_new());
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), file ? static_cast<gint64>(file->data.size()) : 0));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (file) webkit_uri_scheme_response_set_content_type(response.get(), std::string(file->contentType).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- the page's messages ----

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Bridge messages are strings holding JSON text. Other values are not converted, because
  // converting an object could run the page's own toString.
  if (!jsc_value_is_string(value)) {
    w->bridge->HandleMessage("");  // not the page's bridge: ignored with a diagnostic line
    return FALSE;
  }
  GString_ text(jsc_value_to_string(value));
  w->bridge->HandleMessage(text.get() ? text.get() : "");
  // FALSE leaves WebKit's reply unused; the answer reaches the page later through FlushToPage.
  return FALSE;
}

// ---- navigation policy ----

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string_view uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOriginPrefix)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link followed to the web opens in the default browser; any other way
  // away from the page (scripts, forms, redirects) is refused.
  const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && !CheckWebAddress(uri)) {
    if (Error err = OpenURL(uri)) DiagLine("shell: " + Quote(err.Text()));
    return TRUE;
  }
  DiagLine("shell: refused to leave the page for " + Quote(uri.substr(0, 200)));
  return TRUE;
}

// ---- window behaviour ----

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Denied at once, without asking the user; TRUE marks the request as handled.
  webkit_permission_request_deny(request);
  return TRUE;
}

// Handlers connected to the view run before its built-in one, so TRUE keeps the event from the
// page while FALSE lets normal scrolling through.
gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  // Control + wheel would zoom: swallowed. Pinch zoom is a gesture, not a
  // scroll, and stays.
  return (event->state & GDK_CONTROL_MASK) != 0;
}

// Covers the main keys and the keypad. "equal" is listed because on many layouts plus is Shift and
// that key, so Control with it unshifted also means zoom in. Other Control combinations, such as
// copy and paste, pass on to the page.
gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_minus: case GDK_KEY_equal: case GDK_KEY_0:
    case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
      return TRUE;  // no zoom by keys
    default:
      return FALSE;
  }
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  DiagLine(reason == WEBKIT_WEB_PROCESS_CRASHED ? "shell: the page's web process crashed; reloading the page"
                                                 : "shell: the page's web process ran out of memory; reloading the page");
  webkit_web_view_load_uri(view, kStartUri);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  [[maybe_unused]] auto* w = static_cast<Window*>(data);
#ifdef TW_SHELL_TEST_HOOK
  if (event == WEBKIT_LOAD_FINISHED && w->hook) w->hook->OnLoadFinished();
#else
  (void)event;
#endif
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Both pointers are dangling from here on. Clearing them makes FlushToPage and OnSignal do
  // nothing, and quitting the main loop lets Run go on to its shut-down steps.
  w->view = nullptr;
  w->window = nullptr;
  gtk_main_quit();
}

// GLib calls this from the main loop, not from inside the signal handler, so GTK calls are allowed
// here.
gboolean OnSignal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window) gtk_window_close(GTK_WINDOW(w->window));  // as the close button does
  // The source stays installed, so a repeated signal is still caught and Run can later remove the
  // source by an id that is still valid.
  return G_SOURCE_CONTINUE;
}

// The embedded icons as pixbufs for the window; sizes that fail to decode
// are left out.
void SetWindowIcons(GtkWindow* win) {
  GList* list = nullptr;
  for (const File& f : WindowIcons()) {
    GPtr<GInputStream> in(
        g_memory_input_stream_new_from_data(f.data.data(), static_cast<gssize>(f.data.size()), nullptr));
    if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr)) list = g_list_append(list, pb);
  }
  // The window takes its own references to the icons, so the list and the references it holds are
  // released afterwards. If no icon decodes, the window's default icon is left alone.
  if (list) gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
}

std::string CssColour(const Rgba& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", c.r, c.g, c.b, c.a / 255.0);
  return buf;
}

// The caller owns the returned reference; Run keeps it in a GPtr while the view takes its own.
WebKitSettings* NewSettings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
#ifdef TW_SHELL_TEST_HOOK
  webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
#endif
  return s;
}

}  // namespace

namespace {

// The page's world: an ephemeral context (nothing written to disk) that
// serves app:// from the embedded files.
Error MakeWebContext(Window& w) {
  w.webContext.reset(webkit_web_context_new_ephemeral());
  if (!w.webContext) return Error::New("cannot start the web view: WebKit failed to make its context");
  webkit_web_context_register_uri_scheme(w.webContext.get(), kScheme, ServeScheme, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w.webContext.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return {};
}

// The bridge's script in the page's top frame and its message handler.
Error MakeContentManager(Window& w, const std::string& token) {
  w.content.reset(webkit_user_content_manager_new());
  const std::string bridgeScript = BridgeScript(token, w.opts.methods, MessageChannel::kWebKit);
  WebKitUserScript* script =
      webkit_user_script_new(bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content.get(), script);
  webkit_user_script_unref(script);
  const std::string detailed = "script-message-with-reply-received::" + std::string(kHandlerName);
  g_signal_connect(w.content.get(), detailed.c_str(), G_CALLBACK(OnScriptMessage), &w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          w.content.get(), std::string(kHandlerName).c_str(), nullptr)) {
    return Error::New("cannot start the web view: the page's message handler was refused");
  }
  return {};
}

void MakeBridge(Window& w, const std::string& token) {
  BridgeOptions bo;
  bo.methods = w.opts.methods;
  bo.token = token;
  bo.openUrl = [](std::string_view url) { return OpenURL(url); };
  bo.wake = [&w] { Wake(&w); };
#ifdef TW_SHELL_TEST_HOOK
  w.hook = TestHook::FromEnvironment(w.content.get());
  if (w.hook) bo.refuseThread = w.hook->RefuseThread();
#endif
  w.bridge = std::make_unique<Bridge>(std::move(bo));
  w.ctx = std::make_unique<BridgeContext>(*w.bridge);
}

void MakeView(Window& w) {
  GPtr<WebKitSettings> settings(NewSettings());
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.webContext.get(),
                                        "user-content-manager", w.content.get(), "settings", settings.get(),
                                        nullptr));
  const GdkRGBA bg{w.opts.background.r / 255.0, w.opts.background.g / 255.0, w.opts.background.b / 255.0,
                   w.opts.background.a / 255.0};
  webkit_web_view_set_background_color(w.view, &bg);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &w);
  g_signal_connect(w.view, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
  g_signal_connect(w.view, "scroll-event", G_CALLBACK(OnScroll), nullptr);
  g_signal_connect(w.view, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), nullptr);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(OnLoadChanged), &w);
}

// The top-level window around the view, not shown yet.
void MakeWindow(Window& w) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, w.opts.title.c_str());
  gtk_window_set_default_size(win, w.opts.width, w.opts.height);
  GdkGeometry hints{};
  hints.min_width = w.opts.minWidth;
  hints.min_height = w.opts.minHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, TRUE);
  SetWindowIcons(win);
  {
    GPtr<GtkCssProvider> css(gtk_css_provider_new());
    const std::string rule = "window { background-color: " + CssColour(w.opts.background) + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(OnDestroy), &w);
#ifdef TW_SHELL_TEST_HOOK
  if (w.hook) w.hook->Attach(win, w.view);
#endif
}

// Once the window is gone: no more signals or deliveries, then the
// start-up hook's thread joined, the shut-down hook run and every call
// joined.
void Finish(Window& w, std::thread& startup, guint sigint, guint sigterm) {
#ifdef TW_SHELL_TEST_HOOK
  if (w.hook) w.hook->Detach();
#endif
  g_source_remove(sigint);
  g_source_remove(sigterm);
  w.bridge->Close();
  {
    std::lock_guard lock(w.wakeMu);
    w.closing = true;
    if (w.idleSource != 0) g_source_remove(w.idleSource);
    w.idleSource = 0;
  }
  startup.join();
  if (w.opts.shutdown) w.opts.shutdown(*w.ctx);
  w.bridge->JoinAll();
}

}  // namespace

Error Run(Options options) {
  // The name the desktop knows the program's windows by (its desktop
  // entry's StartupWMClass and icon).
  if (!g_get_prgname()) g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error::New("cannot open the window: no display (DISPLAY or WAYLAND_DISPLAY) or GTK failed to start");
  }

  Window w;
  w.opts = std::move(options);
  w.csp = ContentSecurityPolicy(w.opts.files);
  const std::string token = NewToken();
  if (Error err = MakeWebContext(w)) return err;
  if (Error err = MakeContentManager(w, token)) return err;
  MakeBridge(w, token);
  MakeView(w);
  MakeWindow(w);

  const guint sigint = g_unix_signal_add(SIGINT, OnSignal, &w);
  const guint sigterm = g_unix_signal_add(SIGTERM, OnSignal, &w);

  // The start-up hook runs while the window and the page are being made.
  std::thread startup;
  try {
    startup = std::thread([&w] {
      if (w.opts.startup) w.opts.startup(*w.ctx);
    });
  } catch (const std::system_error& e) {
    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_signal_handlers_disconnect_by_func(w.window, reinterpret_cast<gpointer>(OnDestroy), &w);
    gtk_widget_destroy(w.window);
    return Error::New(std::string("cannot start the start-up thread: ") + e.what());
  }

  gtk_widget_show_all(w.window);
  webkit_web_view_load_uri(w.view, kStartUri);
  gtk_main();

  Finish(w, startup, sigint, sigterm);
  return {};
}

}  // namespace tw::shell
