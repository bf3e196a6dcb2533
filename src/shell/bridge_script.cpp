#include "shell/bridge_script.h"

#include "json/write.h"

namespace tw::shell {

namespace {

// The token appears only in the outermost function; none of the functions
// handed to the page contain it in their source text, and it never enters an
// object or a call the page could have replaced (messages are built by
// string concatenation and posted through references taken before the page
// ran).
constexpr std::string_view kBody = R"JS(
  'use strict';
  if (window.top !== window) return;
  const handler = CHANNEL;
  if (!handler) return;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const doc = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const pending = new Map();
  const listeners = new Map();
  let seq = 0;

  const send = (fields) => {
    apply(post, handler, ['{"t":"' + TOKEN + '",' + fields + '}']);
  };
  const request = (fields) => new Promise((resolve, reject) => {
    const id = doc + '.' + (++seq);
    pending.set(id, [resolve, reject]);
    try {
      send('"id":"' + id + '",' + fields());
    } catch (e) {
      pending.delete(id);
      reject('error parsing arguments: ' + String(e && e.message || e));
    }
  });
  const report = (e) => { setTimeout(() => { throw e; }, 0); };

  const deliver = (items) => {
    for (const item of items) {
      if (item[0] === 'r') {
        const p = pending.get(item[1]);
        if (!p) continue;
        pending.delete(item[1]);
        if (!item[2]) { p[1](item[3]); continue; }
        let value;
        try { value = parse(item[3]); } catch (e) { p[1]('malformed result: ' + String(e && e.message || e)); continue; }
        p[0](value);
      } else if (item[0] === 'e') {
        const set = listeners.get(item[1]);
        if (!set || set.size === 0) continue;
        let args;
        try { args = parse(item[3]); } catch (e) { report(e); continue; }
        if (!isArray(args)) continue;
        for (const entry of [...set]) {
          try { entry.fn(...args); } catch (e) { report(e); }
        }
      }
    }
  };
  defineProperty(window, DELIVER, { value: deliver, writable: false, configurable: false, enumerable: false });

  const backend = {};
  for (const name of NAMES) {
    backend[name] = (...args) => request(() => '"k":"call","m":' + stringify(name) + ',"a":' + stringify(args));
  }
  const events = {
    on(name, handler) {
      if (typeof handler !== 'function') throw new TypeError('events.on: the handler must be a function');
      const key = String(name);
      let set = listeners.get(key);
      if (!set) { set = new Set(); listeners.set(key, set); }
      const entry = { fn: handler };
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  const openURL = (url) => request(() => '"k":"open","u":' + stringify(String(url)));
  defineProperty(window, 'tarnwick', {
    value: freeze({ backend: freeze(backend), events: freeze(events), openURL }),
    writable: false, configurable: false, enumerable: true,
  });
)JS";

// Replaces in place and resumes after the inserted text, so a replacement that contains the
// searched word is not expanded again and the loop ends. The searched word must not be empty.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string BridgeScript(std::string_view token, std::span<const Method> methods, MessageChannel channel) {
  std::string names = "[";
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (i) names += ',';
    json::AppendQuoted(names, methods[i].name);
  }
  names += ']';
  std::string body(kBody);
  ReplaceAll(body, "CHANNEL",
             channel == MessageChannel::kWebKit
                 ? "window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER]"
                 : "window.chrome && window.chrome.webview");
  ReplaceAll(body, "HANDLER", json::Quoted(kHandlerName));
  ReplaceAll(body, "DELIVER", json::Quoted(kDeliverFunction));
  ReplaceAll(body, "NAMES", names);
  // The token is hex, so it needs no escaping inside the quotes around it.
  std::string script = "(() => {\n  const TOKEN = " + json::Quoted(token) + ";\n" + body + "})();\n";
  return script;
}

}  // namespace tw::shell
