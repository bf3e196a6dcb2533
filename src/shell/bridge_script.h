// The script the shell puts into the page's top frame before any of the
// page's own scripts run: it defines window.tarnwick (backend, events,
// openURL) and keeps this run's token in its closure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tw::shell {

// The name of the page's message handler (window.webkit.messageHandlers.X).
inline constexpr std::string_view kHandlerName = "tarnwick";
// The function the delivery script calls with the queued answers and events.
inline constexpr std::string_view kDeliverFunction = "__tarnwickDeliver";

// How the page's messages reach the shell: WebKit's script message handler
// (window.webkit.messageHandlers[kHandlerName]) or WebView2's web messages
// (window.chrome.webview).
enum class MessageChannel { kWebKit, kWebView2 };

// The bridge script for this token and these methods. Messages it posts are
// JSON texts: {"t": token, "k": "call", "id", "m": name, "a": [args]} and
// {"t": token, "k": "open", "id", "u": url}.
std::string BridgeScript(std::string_view token, std::span<const Method> methods,
                         MessageChannel channel);

}  // namespace tw::shell
