#include "json/parse.h"

#include <string>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tw::json {

// Works on a single byte, not on a decoded character: an error at a multi-byte UTF-8 character
// shows its first byte alone, so 0xC3 appears as 'Ã'.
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
  // Sets *err from a failure; false, for returning at once.
  static bool Failed(Failure f, Error* err) {
    *err = std::move(f.error);
    return false;
  }
  // The steps of Run. Reads the value that must start at i_: a scalar or an
  // empty container whole into *v, or the opening of any other container,
  // pushed onto open_ (with its first key read, for an object; *opened).
  bool StartValue(Value* v, bool* opened, Error* err);
  // Stores the complete value *v in the innermost open container and reads
  // what follows it: after a comma (and the next key) that container stays
  // open; a closing bracket completes it in turn and it is stored in the
  // next one out. *finished once the outermost value is complete (in *v).
  bool StoreValue(Value* v, bool* finished, Error* err);
  // Reads an object key and its colon onto keys_; i_ is at the key's
  // opening quote or whatever stands there instead.
  bool ReadKey(Error* err);
  bool ParseString(std::string* out, Error* err);
  bool ParseNumber(Value* out, Error* err);
  bool ParseLiteral(std::string_view word, Error* err);
  bool ReadHex4(std::size_t at, char32_t* r) const;

  std::string_view in_;
  std::size_t i_ = 0;
  // Open containers, innermost last; for each open object, the key of the
  // member whose value is being read.
  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

// Looks ahead without moving i_: if the digits turn out not to be a low surrogate, that second
// escape still has to be read on its own.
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
  // The out text is cleared, then built piece by piece, so after a failure it may hold a partial
  // string.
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
    // Raw control characters must be written as escapes; 0x7F is let through.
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
      // Reads digit by digit rather than through ReadHex4, so that an error can tell a bad digit
      // from the end of input and point at it.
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
    // The length tells a bad byte from a genuine U+FFFD in the input, which decodes to the same
    // code point but is three bytes long and is copied as it is.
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
  // Guards the places where the grammar demands a digit: after a minus, a decimal point and an
  // exponent with its optional sign. Thus "-", "1." and "1e+" fail.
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
  // A leading zero ends the integer part. From "01" this reads 0 and leaves the '1', which Run
  // then rejects unless only the first value was asked for.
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
  // Callers have checked only the first letter, and the loop compares the rest. "trve" stops at
  // 'v', expecting 'u'. What follows the word is left to Run.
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

bool Parser::ReadKey(Error* err) {
  if (i_ >= in_.size()) return Failed(Fail(std::string(kEOF)), err);
  if (in_[i_] != '"') return Failed(Invalid("looking for beginning of object key string"), err);
  std::string key;
  if (!ParseString(&key, err)) return false;
  SkipSpace();
  if (i_ >= in_.size()) return Failed(Fail(std::string(kEOF)), err);
  if (in_[i_] != ':') return Failed(Invalid("after object key"), err);
  ++i_;
  keys_.push_back(std::move(key));
  return true;
}

bool Parser::StartValue(Value* v, bool* opened, Error* err) {
  *opened = false;
  SkipSpace();
  if (i_ >= in_.size()) return Failed(Fail(std::string(kEOF)), err);
  const char c = in_[i_];
  if (c == '{' || c == '[') {
    if (open_.size() >= kMaxDepth) return Failed(Fail(std::string("exceeded max depth")), err);
    ++i_;
    SkipSpace();
    if (i_ >= in_.size()) return Failed(Fail(std::string(kEOF)), err);
    const char close = c == '[' ? ']' : '}';
    if (in_[i_] == close) {
      ++i_;
      *v = c == '[' ? Value::Array() : Value::Object();
      return true;
    }
    open_.push_back(c == '[' ? Value::Array() : Value::Object());
    *opened = true;
    return c == '[' || ReadKey(err);
  }
  if (c == '"') {
    std::string s;
    if (!ParseString(&s, err)) return false;
    *v = Value::String(std::move(s));
    return true;
  }
  if (c == '-' || IsDigit(c)) return ParseNumber(v, err);
  if (c == 't' || c == 'f') {
    const bool b = c == 't';
    *v = Value::Bool(b);
    return ParseLiteral(b ? "true" : "false", err);
  }
  if (c == 'n') {
    *v = Value();
    return ParseLiteral("null", err);
  }
  return Failed(Invalid("looking for beginning of value"), err);
}

bool Parser::StoreValue(Value* v, bool* finished, Error* err) {
  *finished = false;
  while (!open_.empty()) {
    Value& top = open_.back();
    if (top.IsArray()) {
      top.Append(std::move(*v));
    } else {
      top.Add(std::move(keys_.back()), std::move(*v));
      keys_.pop_back();
    }
    SkipSpace();
    if (i_ >= in_.size()) return Failed(Fail(std::string(kEOF)), err);
    const char d = in_[i_];
    if (d == ',') {
      ++i_;
      if (top.IsArray()) return true;
      SkipSpace();
      return ReadKey(err);
    }
    if (top.IsArray() && d != ']') return Failed(Invalid("after array element"), err);
    if (top.IsObject() && d != '}') return Failed(Invalid("after object key:value pair"), err);
    ++i_;
    *v = std::move(open_.back());
    open_.pop_back();
  }
  *finished = true;
  return true;
}

Result<Value> Parser::Run(ParseMode mode) {
  Value v;
  Error err;
  // Every round reads at least one character of the input.
  for (bool finished = false; !finished;) {
    bool opened = false;
    if (!StartValue(&v, &opened, &err)) return Fail(err);
    if (!opened && !StoreValue(&v, &finished, &err)) return Fail(err);
  }
  if (mode == ParseMode::kWhole) {
    SkipSpace();
    if (i_ < in_.size()) return Invalid("after top-level value");
  }
  return v;
}

}  // namespace

Result<Value> Parse(std::string_view input, ParseMode mode) { return Parser(input).Run(mode); }

}  // namespace tw::json
