// tw-bare-window: the baseline for the shell's benchmarks. A plain GTK
// window of the same size with a WebKitGTK web view that loads the page's
// build output from disk (frontend/dist, through a scheme that reads each
// requested file from the folder, since the page refers to /assets/...), with
// no bridge, no token, no policy and no embedded files.
//
//   tw-bare-window <dist folder>
// With BENCH_EARLY_SCRIPT=<file> that script runs at document start; with
// BENCH_SCRIPT=<file> that script runs once the page has loaded, with
// window.__bench.report(value) appending JSON lines to BENCH_OUT. SIGTERM
// and SIGINT close the window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_dist;
std::string g_out;
std::string g_script;
bool g_started = false;

// A file that cannot be opened gives an empty string, which OnLoad treats the same as no script at
// all.
std::string ReadFile(const char* path) {
  std::string out;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

const char* TypeOf(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void Serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Any path containing two dots in a row, even inside a file name, is swapped for /missing before
  // the folder is put in front.
  if (path.find("..") != std::string::npos) path = "/missing";
  const std::string file = g_dist + path;
  GFile* f = g_file_new_for_path(file.c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(f, nullptr, &err);
  g_object_unref(f);
  if (!in) {
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // A length of -1 means unknown, so WebKit reads to the end of the stream. The request keeps its
  // own reference, which is why ours is dropped right after.
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(in), -1, TypeOf(path));
  g_object_unref(in);
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
  char* s = jsc_value_to_string(value);
  // Opened and closed for each message, so a program polling the file sees a line as soon as it is
  // reported.
  if (FILE* f = std::fopen(g_out.c_str(), "ab")) {
    std::fprintf(f, "%s\n", s ? s : "null");
    std::fclose(f);
  }
  g_free(s);
  return FALSE;
}

void OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // load-changed fires for several stages of a load, and again on any later load; the flag makes
  // the script run at most once.
  if (event != WEBKIT_LOAD_FINISHED || g_started || g_script.empty()) return;
  g_started = true;
  // The async wrapper lets the script use await at its top level. The newline before the closing
  // brace keeps a trailing // comment in the script from swallowing it.
  const std::string wrapped = "(async () => {\n" + g_script + "\n})();";
  webkit_web_view_evaluate_javascript(view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// GLib calls this from the main loop and not from the signal handler itself, so GTK calls are
// allowed here. Closing leads to "destroy", which quits gtk_main.
gboolean OnSignal(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw-bare-window <dist folder>\n");
    return 2;
  }
  g_dist = argv[1];
  if (const char* o = std::getenv("BENCH_OUT")) g_out = o;
  if (const char* s = std::getenv("BENCH_SCRIPT")) g_script = ReadFile(s);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error: no display\n");
    return 0;
  }
  // Ephemeral: no cache or site data is kept on disk, so one run does not warm up the next.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, "bare", Serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* bench = R"JS(window.__bench = { report: (v) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(v)) };)JS";
  WebKitUserScript* s = webkit_user_script_new(bench, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Added before the early script, since scripts for the same injection time run in the order they
  // were added; the early script can therefore already use window.__bench.
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
  if (const char* early = std::getenv("BENCH_EARLY_SCRIPT")) {
    const std::string text = ReadFile(early);
    WebKitUserScript* e = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, e);
    webkit_user_script_unref(e);
  }
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 620);
  // Context and content manager can only be set while the view is being constructed, hence
  // g_object_new with properties.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoad), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, window);
  g_unix_signal_add(SIGINT, OnSignal, window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_main();
  g_object_unref(content);
  g_object_unref(ctx);
  return 0;
}
