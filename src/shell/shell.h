// The window shell: one native window that hosts the embedded page, runs
// the backend's start-up and shut-down hooks, lets the page call the
// backend's methods by name and delivers the backend's named events to it.
//
// Nothing of the platform's toolkit appears here: the Linux implementation
// (GTK 3 + WebKitGTK 4.1) lives in shell_gtk.cpp, chosen by the build; a
// Windows implementation (WebView2) sits beside it behind this header.
//
//   tw::shell::Options opts = ...;           // window options, files, methods
//   opts.startup = [&](Context& ctx) { ... };  // on a thread of its own
//   opts.shutdown = [&](Context& ctx) { ... }; // after the window is gone
//   if (auto err = tw::shell::Run(opts)) ...   // blocks until closed
//
// The page sees `window.tarnwick`:
//   backend.<Method>(...args)  -> Promise (resolved with the JSON result,
//                                 rejected with the error's text as a string)
//   events.on(name, handler)   -> unsubscribe function
//   openURL(url)               -> the default browser (http and https only)
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tw::shell {

// One embedded file of the page, path relative to the origin root
// ("index.html", "assets/index-HASH.js").
struct File {
  std::string_view path;
  std::string_view contentType;
  std::string_view data;
};

// The type of one positional argument of a method.
enum class ParamType : std::uint8_t { kString, kInt, kBool };

// A decoded argument: a JSON string, a JSON number without a fraction in
// the int64 range, or true/false; null decodes to "", 0 or false.
using Arg = std::variant<std::string, std::int64_t, bool>;

// What a method answers: its result as JSON text ("null" for none), or an
// error whose text the page receives unchanged as the rejection.
using Reply = tw::Result<std::string>;

struct Method {
  std::string name;
  std::vector<ParamType> params;
  // Runs on a thread of its own per call; args match params in number and
  // type (the bridge rejects the call with "error parsing arguments: ..."
  // otherwise, without running it).
  std::function<Reply(const std::vector<Arg>& args)> call;
};

// Handed to the hooks; lives until Run returns.
class Context {
 public:
  virtual ~Context() = default;
  // Sends a named event with its arguments (a JSON array's text, e.g.
  // "[\"connected\"]"). Never waits for the page; callable from any thread.
  // Events reach the page in the order sent, and before the answer of a
  // call that sent them while running.
  virtual void Emit(std::string_view name, std::string argsJsonArray) = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Options {
  std::string title;
  int width = 0, height = 0;        // initial size
  int minWidth = 0, minHeight = 0;  // minimum size
  Rgba background;                  // shown until the page paints
  std::span<const File> files;      // the embedded page
  std::vector<Method> methods;      // the exposed methods
  std::function<void(Context&)> startup;   // once, on a thread of its own
  std::function<void(Context&)> shutdown;  // once, after the window is gone
};

// Opens the window and runs until it is closed (close button, SIGINT or
// SIGTERM). Returns an error when the shell cannot start (no display, the
// web view failing), without calling either hook.
Error Run(Options options);

// Decodes one call's arguments (a JSON array's text) against params, as the
// bridge does; the error's text begins "error parsing arguments: ".
Result<std::vector<Arg>> DecodeArgs(std::string_view argsJsonArray,
                                    std::span<const ParamType> params);

// Opens an http or https address in the user's default browser; anything
// else is refused with an error.
Error OpenURL(std::string_view url);

}  // namespace tw::shell
