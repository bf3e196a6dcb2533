#include "json/write.h"

#include <cstddef>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tw::json {

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test without
    // this cast.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          AppendHexByte(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            AppendHexByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const std::size_t n = utf8::DecodeRune(s, i, &r);
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied unchanged.
    if (r == utf8::kReplacement && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// Writes with an explicit stack of open containers, so nesting depth costs
// heap, not call stack.
void WriteTo(std::string& out, const Value& root, bool indented, std::string_view indent) {
  // An open container and the index of its next child. The pointer refers to the caller's tree,
  // which must not change during the write.
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> open;
  auto newline = [&](std::size_t depth) {
    out.push_back('\n');
    for (std::size_t k = 0; k < depth; ++k) out.append(indent);
  };
  // Writes a scalar or an empty container whole, or the opening bracket of
  // a non-empty one (which goes on the stack).
  auto begin = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: out += "null"; return;
      case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
      case Kind::kNumber: out += v.Text(); return;
      case Kind::kString: AppendQuoted(out, v.Text()); return;
      case Kind::kArray:
        if (v.Items().empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        open.push_back({&v, 0});
        return;
      case Kind::kObject:
        if (v.Members().empty()) {
          out += "{}";
          return;
        }
        out.push_back('{');
        open.push_back({&v, 0});
        return;
    }
  };
  begin(root);
  while (!open.empty()) {
    Frame& f = open.back();
    const Value& v = *f.v;
    const bool is_array = v.IsArray();
    const std::size_t n = is_array ? v.Items().size() : v.Members().size();
    // Popping before the line break puts the closing bracket at the container's own level: in an
    // indented [1], the 1 stands at depth 1 and the ] at depth 0.
    if (f.next == n) {
      open.pop_back();
      if (indented) newline(open.size());
      out.push_back(is_array ? ']' : '}');
      continue;
    }
    // Advanced before begin, whose push may reallocate the stack; v stays valid because it refers
    // to the tree.
    const std::size_t i = f.next++;
    if (i > 0) out.push_back(',');
    if (indented) newline(open.size());
    if (is_array) {
      begin(v.Items()[i]);  // may push: f is not used after this
    } else {
      const Member& m = v.Members()[i];
      AppendQuoted(out, m.key);
      out += indented ? ": " : ":";
      begin(m.value);
    }
  }
}

}  // namespace

std::string Write(const Value& v) {
  std::string out;
  WriteTo(out, v, false, {});
  return out;
}

std::string WriteIndented(const Value& v, std::string_view indent) {
  std::string out;
  WriteTo(out, v, true, indent);
  return out;
}

}  // namespace tw::json
