/*
 * An error is a shared pointer to an immutable node that points to the node it wraps. Copies share
 * the node and so keep their identity, which Is relies on as it walks down the chain comparing
 * pointers.
 */
#include "common/error.h"

namespace tw {

namespace {
// Text returns a reference, so the empty case needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& inner) {
  if (!inner) return Error();
  std::string text;
  text.reserve(context.size() + 2 + inner.Text().size());
  text.append(context).append(": ").append(inner.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), inner.node_}));
}

// Unlike Wrap, this gives an error even when inner is empty, one without a cause.
Error Error::WithCause(std::string text, const Error& inner) {
  return Error(std::make_shared<const Node>(Node{std::move(text), inner.node_}));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace tw
