#include "json/parse.h"

#include <string>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tw::json {

std::string QuoteChar(unsigned char c) {
  std::string s = "'";
  switch (c) {
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        AppendHexByte(s, c);
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {  // not printable as they stand
        s += "\\u00";
        AppendHexByte(s, c);
      } else {
        utf8::AppendRune(s, c);  // the byte shown as the code point of the same value
      }
  }
  s += '\'';
  return s;
}

namespace {

const char kEOF[] = "unexpected end of JSON input";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Value> Run(ParseMode mode);

 private:
  Failure Invalid(std::string_view context) {
    if (i_ >= in_.size()) return Fail(std::string(kEOF));
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(in_[i_])) + " " +
                std::string(context));
  }
  void SkipSpace() {
    while (i_ < in_.size() && IsSpace(in_[i_])) ++i_;
  }
  bool ParseString(std::string* out, Error* err);
  bool ParseNumber(Value* out, Error* err);
  bool ParseLiteral(std::string_view word, Error* err);
  bool ReadHex4(std::size_t at, char32_t* r) const;

  std::string_view in_;
  std::size_t i_ = 0;
};

bool Parser::ReadHex4(std::size_t at, char32_t* r) const {
  if (at + 4 > in_.size()) return false;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = HexVal(in_[at + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  *r = v;
  return true;
}

// At the opening quote. Leaves i_ after the closing quote.
bool Parser::ParseString(std::string* out, Error* err) {
  ++i_;
  out->clear();
  while (true) {
    if (i_ >= in_.size()) {
      *err = Error::New(kEOF);
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) {
      *err = Invalid("in string literal").error;
      return false;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= in_.size()) {
        *err = Error::New(kEOF);
        return false;
      }
      const char e = in_[i_];
      switch (e) {
        case '"': out->push_back('"'); ++i_; continue;
        case '\\': out->push_back('\\'); ++i_; continue;
        case '/': out->push_back('/'); ++i_; continue;
        case 'b': out->push_back('\b'); ++i_; continue;
        case 'f': out->push_back('\f'); ++i_; continue;
        case 'n': out->push_back('\n'); ++i_; continue;
        case 'r': out->push_back('\r'); ++i_; continue;
        case 't': out->push_back('\t'); ++i_; continue;
        case 'u': break;
        default:
          *err = Invalid("in string escape code").error;
          return false;
      }
      ++i_;  // past 'u'
      char32_t r = 0;
      for (int k = 0; k < 4; ++k) {
        if (i_ >= in_.size()) {
          *err = Error::New(kEOF);
          return false;
        }
        const int h = HexVal(in_[i_]);
        if (h < 0) {
          *err = Invalid("in \\u hexadecimal character escape").error;
          return false;
        }
        r = (r << 4) | static_cast<char32_t>(h);
        ++i_;
      }
      if (r >= 0xD800 && r <= 0xDFFF) {
        // A high surrogate directly followed by an escaped low one makes one
        // code point; anything else is a lone surrogate, U+FFFD, and what
        // follows is read on its own.
        char32_t low = 0;
        if (r <= 0xDBFF && i_ + 1 < in_.size() && in_[i_] == '\\' && in_[i_ + 1] == 'u' &&
            ReadHex4(i_ + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
        } else {
          r = utf8::kReplacement;
        }
      }
      utf8::AppendRune(*out, r);
      continue;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    char32_t r;
    const std::size_t n = utf8::DecodeRune(in_, i_, &r);
    if (r == utf8::kReplacement && n == 1) {
      utf8::AppendRune(*out, utf8::kReplacement);
    } else {
      out->append(in_.substr(i_, n));
    }
    i_ += n;
  }
}

// At '-' or a digit.
bool Parser::ParseNumber(Value* out, Error* err) {
  const std::size_t start = i_;
  auto need_digit = [&]() -> bool {
    if (i_ >= in_.size()) {
      *err = Error::New(kEOF);
      return false;
    }
    if (!IsDigit(in_[i_])) {
      *err = Invalid("in numeric literal").error;
      return false;
    }
    return true;
  };
  if (in_[i_] == '-') {
    ++i_;
    if (!need_digit()) return false;
  }
  if (in_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
  }
  if (i_ < in_.size() && in_[i_] == '.') {
    ++i_;
    if (!need_digit()) return false;
    while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
  }
  if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
    ++i_;
    if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
    if (!need_digit()) return false;
    while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
  }
  *out = Value::Number(std::string(in_.substr(start, i_ - start)));
  return true;
}

bool Parser::ParseLiteral(std::string_view word, Error* err) {
  ++i_;  // the first letter chose the word
  for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
    if (i_ >= in_.size()) {
      *err = Error::New(kEOF);
      return false;
    }
    if (in_[i_] != word[k]) {
      *err = Invalid("in literal " + std::string(word) + " (expecting " +
                     QuoteChar(static_cast<unsigned char>(word[k])) + ")")
                 .error;
      return false;
    }
  }
  return true;
}

Result<Value> Parser::Run(ParseMode mode) {
  // Open containers, innermost last. For an object, keys_ holds the key of
  // the member whose value is being read.
  std::vector<Value> open;
  std::vector<std::string> keys;
  Value done;
  Error err;

  // Reads an object key and its colon; i_ is at the key's opening quote or
  // whatever stands there instead.
  auto read_key = [&]() -> bool {
    if (i_ >= in_.size()) {
      err = Error::New(kEOF);
      return false;
    }
    if (in_[i_] != '"') {
      err = Invalid("looking for beginning of object key string").error;
      return false;
    }
    std::string key;
    if (!ParseString(&key, &err)) return false;
    SkipSpace();
    if (i_ >= in_.size()) {
      err = Error::New(kEOF);
      return false;
    }
    if (in_[i_] != ':') {
      err = Invalid("after object key").error;
      return false;
    }
    ++i_;
    keys.push_back(std::move(key));
    return true;
  };

  while (true) {
    // State: a value must start here.
    SkipSpace();
    if (i_ >= in_.size()) return Fail(std::string(kEOF));
    Value v;
    bool complete = true;
    const char c = in_[i_];
    if (c == '{' || c == '[') {
      if (open.size() >= kMaxDepth) return Fail(std::string("exceeded max depth"));
      ++i_;
      SkipSpace();
      if (i_ >= in_.size()) return Fail(std::string(kEOF));
      if (c == '[') {
        if (in_[i_] == ']') {
          ++i_;
          v = Value::Array();
        } else {
          open.push_back(Value::Array());
          complete = false;
        }
      } else {
        if (in_[i_] == '}') {
          ++i_;
          v = Value::Object();
        } else {
          open.push_back(Value::Object());
          if (!read_key()) return Fail(err);
          complete = false;
        }
      }
    } else if (c == '"') {
      std::string s;
      if (!ParseString(&s, &err)) return Fail(err);
      v = Value::String(std::move(s));
    } else if (c == '-' || IsDigit(c)) {
      if (!ParseNumber(&v, &err)) return Fail(err);
    } else if (c == 't') {
      if (!ParseLiteral("true", &err)) return Fail(err);
      v = Value::Bool(true);
    } else if (c == 'f') {
      if (!ParseLiteral("false", &err)) return Fail(err);
      v = Value::Bool(false);
    } else if (c == 'n') {
      if (!ParseLiteral("null", &err)) return Fail(err);
    } else {
      return Invalid("looking for beginning of value");
    }
    if (!complete) continue;

    // State: v is complete; store it and read what follows, closing
    // containers as long as their closing bracket comes.
    bool finished = false;
    while (true) {
      if (open.empty()) {
        done = std::move(v);
        finished = true;
        break;
      }
      Value& top = open.back();
      if (top.IsArray()) {
        top.Append(std::move(v));
      } else {
        top.Add(std::move(keys.back()), std::move(v));
        keys.pop_back();
      }
      SkipSpace();
      if (i_ >= in_.size()) return Fail(std::string(kEOF));
      const char d = in_[i_];
      if (top.IsArray()) {
        if (d == ',') {
          ++i_;
          break;
        }
        if (d != ']') return Invalid("after array element");
      } else {
        if (d == ',') {
          ++i_;
          SkipSpace();
          if (!read_key()) return Fail(err);
          break;
        }
        if (d != '}') return Invalid("after object key:value pair");
      }
      ++i_;
      v = std::move(open.back());
      open.pop_back();
    }
    if (finished) break;
  }

  if (mode == ParseMode::kWhole) {
    SkipSpace();
    if (i_ < in_.size()) return Invalid("after top-level value");
  }
  return done;
}

}  // namespace

Result<Value> Parse(std::string_view input, ParseMode mode) { return Parser(input).Run(mode); }

}  // namespace tw::json
