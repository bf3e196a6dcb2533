/*
 * Pins down the JSON code byte by byte: what the parser accepts, how values are written back, and
 * how they are read into typed fields. Most parser checks go through Outcome, which parses and
 * rewrites in one go, so they depend on the compact writer too. The depth tests feed the parser
 * nesting at and beyond kMaxDepth, once on a thread with a small stack. The writer tests build
 * values by hand, and the decoding tests call the integer, type and name-matching helpers
 * directly. Error texts are compared in full nearly everywhere, so rewording a message breaks
 * tests here.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <pthread.h>

namespace tw::json {
namespace {

using namespace std::string_literals;

// Input, and either the compact rewrite of the parsed value or "ERR:" and
// the error text.
struct ParseCase {
  std::string in;
  std::string want;
};

// Folds success and failure into one string, so that a table row needs a single expected value. A
// success shows the writer's spelling and not the input's: " {} " comes back as "{}". In the
// default mode, text after the value is an error.
std::string Outcome(const std::string& in, ParseMode mode = ParseMode::kWhole) {
  auto r = Parse(in, mode);
  if (!r) return "ERR:" + r.error().Text();
  return Write(*r);
}

TEST(JsonParse, TableOfInputs) {
  // Numbers keep their source spelling: 1E+3 and a 30-digit integer return unchanged, which a trip
  // through double would not allow. Strings are decoded and escaped anew, so \/ returns as a bare
  // slash. Each invalid byte becomes its own U+FFFD, hence two for the cut-off E2 82. Outside
  // strings an error names a single byte as if it were a code point: a byte order mark is reported
  // by its first byte, EF, printed as U+00EF. In [01] the number ends after 0, so the complaint is
  // about the 1 following an element.
  const ParseCase cases[] = {
      // values and whitespace
      {" {} ", "{}"},
      {"\t\r\n null \n", "null"},
      {"[1, -0, 0.5, 1e3, 1E+3, -0.0e-7, 123456789012345678901234567890]",
       "[1,-0,0.5,1e3,1E+3,-0.0e-7,123456789012345678901234567890]"},
      {R"({"a":1,"a":2,"b":[true,false,null]})", R"({"a":1,"a":2,"b":[true,false,null]})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},  // document order kept
      // strings and escapes
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e6\u00F8\u00e5")", "\"æøå\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},                    // lone high surrogate
      {R"("\ude00x")", "\"\xEF\xBF\xBDx\""},                  // lone low surrogate
      {R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},  // high, then a pair
      {R"("\ud83d\n")", "\"\xEF\xBF\xBD\\n\""},
      {"\"a\\u0000b\"", "\"a\\u0000b\""},
      {"\"\xFF\xFE\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // invalid bytes read as U+FFFD
      {"\"\xE2\x82x\"", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},               // truncated sequence
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},     // encoded surrogate
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong
      {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      // errors
      {"", "ERR:unexpected end of JSON input"},
      {"   ", "ERR:unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "ERR:invalid character '\xC3\xAF' looking for beginning of value"},
      {"{} x", "ERR:invalid character 'x' after top-level value"},
      {"{}{}", "ERR:invalid character '{' after top-level value"},
      {"[1,]", "ERR:invalid character ']' looking for beginning of value"},
      {"[1 2]", "ERR:invalid character '2' after array element"},
      {R"({"a" 1})", "ERR:invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "ERR:invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "ERR:invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "ERR:invalid character '1' looking for beginning of object key string"},
      {"[01]", "ERR:invalid character '1' after array element"},
      {"-", "ERR:unexpected end of JSON input"},
      {"-a", "ERR:invalid character 'a' in numeric literal"},
      {"1.", "ERR:unexpected end of JSON input"},
      {"1.e3", "ERR:invalid character 'e' in numeric literal"},
      {"1e+", "ERR:unexpected end of JSON input"},
      {"+1", "ERR:invalid character '+' looking for beginning of value"},
      {".5", "ERR:invalid character '.' looking for beginning of value"},
      {"tru", "ERR:unexpected end of JSON input"},
      {"trux", "ERR:invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "ERR:invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "ERR:invalid character '\\n' in string literal"},
      {"\"\x01\"", "ERR:invalid character '\\x01' in string literal"},
      {R"("\x")", "ERR:invalid character 'x' in string escape code"},
      {R"("\u12g4")", "ERR:invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "ERR:unexpected end of JSON input"},
      {"[", "ERR:unexpected end of JSON input"},
      {R"({"a":)", "ERR:unexpected end of JSON input"},
      {"// c\n{}", "ERR:invalid character '/' looking for beginning of value"},
      {"'a'", "ERR:invalid character '\\'' looking for beginning of value"},
      {"NaN", "ERR:invalid character 'N' looking for beginning of value"},
      {"\x85", "ERR:invalid character '\\u0085' looking for beginning of value"},
      {"[\xA0]", "ERR:invalid character '\\u00a0' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.in), c.want) << "input: " << c.in;
  }
}

TEST(JsonParse, FirstValueModeIgnoresTheRest) {
  EXPECT_EQ(Outcome(R"({"a":1} trailing garbage {)", ParseMode::kFirstValue), R"({"a":1})");
  EXPECT_EQ(Outcome("[1]]", ParseMode::kFirstValue), "[1]");
  // The number ends at the first character that cannot continue it, and the letters after it are
  // never judged.
  EXPECT_EQ(Outcome("12abc", ParseMode::kFirstValue), "12");
  // Ignoring the rest does not excuse a missing or unfinished first value: blank input and an
  // unclosed array still fail.
  EXPECT_EQ(Outcome("  ", ParseMode::kFirstValue), "ERR:unexpected end of JSON input");
  EXPECT_EQ(Outcome("[1", ParseMode::kFirstValue), "ERR:unexpected end of JSON input");
  EXPECT_EQ(Outcome("\xEF\xBB\xBF{}", ParseMode::kFirstValue).substr(0, 4), "ERR:");
}

TEST(JsonParse, KeepsNulInStringsAndKeys) {
  auto r = Parse("{\"k\\u0000\":\"v\\u0000w\"}");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Members().size(), 1u);
  // The s suffix keeps the length, giving two bytes here. A plain literal would be compared only
  // up to its NUL, as "k".
  EXPECT_EQ(r->Members()[0].key, "k\0"s);
  EXPECT_EQ(r->Members()[0].value.Text(), "v\0w"s);
}

// Nested(2, '[', ']') gives "[[]]": the innermost container is empty, and the depth equals the
// count of opening brackets.
std::string Nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// The limit is inclusive: kMaxDepth levels parse, one more fails.
TEST(JsonParse, DepthLimit) {
  auto ok = Parse(Nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Copying, assigning and destroying the deepest value must not recurse.
  {
    Value copy = *ok;
    Value other = Value::Array();
    // Assigns over a value that already exists, so copy assignment is exercised as well as copy
    // construction. Both copies are destroyed at the end of the block while the original lives on.
    other = copy;
    EXPECT_EQ(Write(other), Nested(kMaxDepth, '[', ']'));
  }
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  // The number at the bottom does not count as a level: with a limit of 2 the text would be
  // {"a":{"a":1}}, and it would be accepted.
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(Parse(objects));

  EXPECT_EQ(Outcome(Nested(kMaxDepth + 1, '[', ']')), "ERR:exceeded max depth");
  // No bracket is ever closed here, yet the depth error wins over the end of input, so the limit
  // is applied while containers are being opened.
  EXPECT_EQ(Outcome(std::string(1000000, '[')), "ERR:exceeded max depth");
  // Exactly kMaxDepth open brackets are still allowed, so what is reported is the missing end.
  EXPECT_EQ(Outcome(std::string(kMaxDepth, '[')), "ERR:unexpected end of JSON input");
}

TEST(JsonParse, DeepValuesOnASmallStack) {
  // A thread with a 256 KiB stack still parses, writes and frees the
  // deepest accepted value: nothing uses the call stack per level.
  std::string text = Nested(kMaxDepth, '[', ']');
  std::string written;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // pthread_create takes a plain function and one void pointer, so the lambda cannot capture. Job
  // carries pointers to the locals of this test, which stay valid because the thread is joined
  // before they go out of scope.
  struct Job {
    const std::string* in;
    std::string* out;
  } job{&text, &written};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  auto r = Parse(*j->in);
                  // A failed parse leaves the output empty, which the check after the join turns
                  // into a test failure.
                  if (r) *j->out = Write(*r);
                  return nullptr;
                },
                &job),
            0);
  // The join must come before written is read; it is the only synchronisation between the two
  // threads.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  auto again = Parse(text);
  ASSERT_TRUE(again);
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written, Write(*again));
}

TEST(JsonWrite, EscapingIsByteExact) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain æ€😀", "\"plain æ€😀\""},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as its bytes
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, want] : cases) {
    // AppendQuoted adds to what the string already holds, so each case needs a fresh one.
    std::string out;
    AppendQuoted(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWrite, IndentedLayout) {
  Value v = Value::Object();
  v.Add("s", Value::String("x"));
  v.Add("empty_list", Value::Array());
  v.Add("empty_obj", Value::Object());
  v.Add("null", Value());
  // Add and Append return a reference to the stored element, so the list is filled after it was
  // attached and v sees the changes. Both references are used for the last time before v gains its
  // next member.
  Value& list = v.Add("list", Value::Array());
  list.Append(Value::Int(-5));
  Value& inner = list.Append(Value::Object());
  inner.Add("b", Value::Bool(true));
  // The magnitude of INT64_MIN does not fit in an int64, so a writer that negated first and then
  // printed digits would overflow.
  v.Add("n", Value::Int(INT64_MIN));
  // Each level indents by two spaces, empty containers stay on one line, and no newline follows
  // the last brace.
  EXPECT_EQ(WriteIndented(v),
            "{\n"
            "  \"s\": \"x\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"null\": null,\n"
            "  \"list\": [\n"
            "    -5,\n"
            "    {\n"
            "      \"b\": true\n"
            "    }\n"
            "  ],\n"
            "  \"n\": -9223372036854775808\n"
            "}");
  EXPECT_EQ(Write(v),
            R"({"s":"x","empty_list":[],"empty_obj":{},"null":null,"list":[-5,{"b":true}],"n":-9223372036854775808})");
  EXPECT_EQ(WriteIndented(Value::Array()), "[]");
  EXPECT_EQ(WriteIndented(Value::String("<")), R"("\u003c")");
}

TEST(JsonDecode, StrictIntegers) {
  EXPECT_EQ(ParseInt64("0"), 0);
  EXPECT_EQ(ParseInt64("-0"), 0);
  EXPECT_EQ(ParseInt64("1280"), 1280);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  // The first two lie one step outside the range at either end. Fractions and exponents are
  // refused by their spelling, even where the value is whole, as in 1.0 and 1e3.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "99999999999999999999", "1280.5",
                          "1e3", "1E3", "-0.0", "1.0", "", "-", "+1"}) {
    EXPECT_FALSE(ParseInt64(bad)) << bad;
  }
}

TEST(JsonDecode, ReadersAndTypeErrors) {
  // A start value other than zero shows whether a reader touched its target: it must still be 7
  // after the null and after the four failures.
  std::int64_t n = 7;
  EXPECT_FALSE(ReadInt64(Value(), "rdp_width", &n));
  EXPECT_EQ(n, 7);  // null leaves the field
  EXPECT_EQ(ReadInt64(Value::Number("1280.5"), "rdp_width", &n).Text(),
            "json: cannot decode number 1280.5 into field rdp_width of type int64");
  EXPECT_EQ(ReadInt64(Value::Number("99999999999999999999"), "rdp_width", &n).Text(),
            "json: cannot decode number 99999999999999999999 into field rdp_width of type int64");
  // Digits inside a string are not converted. Only for numbers does the message quote the value;
  // other kinds are named by type alone.
  EXPECT_EQ(ReadInt64(Value::String("12"), "rdp_width", &n).Text(),
            "json: cannot decode string into field rdp_width of type int64");
  EXPECT_EQ(ReadInt64(Value::Bool(true), "rdp_width", &n).Text(),
            "json: cannot decode bool into field rdp_width of type int64");
  EXPECT_EQ(n, 7);
  bool b = false;
  EXPECT_EQ(ReadBool(Value::String("true"), "enabled", &b).Text(),
            "json: cannot decode string into field enabled of type bool");
  std::string s = "old";
  EXPECT_EQ(ReadString(Value::Int(1), "name", &s).Text(),
            "json: cannot decode number 1 into field name of type string");
  EXPECT_FALSE(ReadString(Value::String("new"), "name", &s));
  EXPECT_EQ(s, "new");
  // With an empty field name the message speaks of a value instead of a field.
  EXPECT_EQ(TypeError(Value::Array(), "", "Config").Text(), "json: cannot decode array into value of type Config");
}

TEST(JsonDecode, FieldMatching) {
  static constexpr std::string_view kNames[] = {"serverAddr", "username", "ServerAddr2", "dns", "ask"};
  // The result is an index into the list of names, or -1 when nothing matches.
  EXPECT_EQ(MatchField("serverAddr", kNames), 0);
  EXPECT_EQ(MatchField("SERVERADDR", kNames), 0);
  // The whole name has to match: the trailing 2 leads to index 2, not to the shorter name at index
  // 0.
  EXPECT_EQ(MatchField("serveraddr2", kNames), 2);
  EXPECT_EQ(MatchField("DNS", kNames), 3);
  EXPECT_EQ(MatchField("dn", kNames), -1);
  EXPECT_EQ(MatchField("dnss", kNames), -1);
  // The literal is split because the e that follows is a hex digit and would otherwise be taken
  // into the \xBF escape.
  EXPECT_EQ(MatchField("u\xC5\xBF" "ername", kNames), 1);  // U+017F folds to s
  EXPECT_EQ(MatchField("as\xE2\x84\xAA", kNames), 4);     // U+212A folds to k
  // Folding covers case, not accents: a leading ü does not count as u.
  EXPECT_EQ(MatchField("\xC3\xBCsername", kNames), -1);
  // Exact wins over a case-blind match that comes earlier in field order.
  static constexpr std::string_view kTwo[] = {"id", "ID"};
  EXPECT_EQ(MatchField("ID", kTwo), 1);
  // Neither spelling is exact here, so the first case-blind match decides.
  EXPECT_EQ(MatchField("Id", kTwo), 0);
}

}  // namespace
}  // namespace tw::json
