/*
 * Turns the JSON arguments of one method call into typed values, checked position by position
 * against the method's parameter list. DecodeArgs parses text and passes the result to
 * DecodeArgValues, which also serves callers that already hold a parsed value. Both fail as a
 * whole with one prefixed message and never return a partial list.
 */
#include <string>

#include "json/json.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace tw::shell {

namespace {

constexpr std::string_view kPrefix = "error parsing arguments: ";

Failure ArgsError(std::string_view detail) { return Fail(std::string(kPrefix) + std::string(detail)); }

}  // namespace

Result<std::vector<Arg>> DecodeArgValues(const json::Value& args, std::span<const ParamType> params) {
  if (!args.IsArray()) {
    return ArgsError("want a JSON array of arguments, got " + std::string(json::KindName(args.kind())));
  }
  const auto& items = args.Items();
  // The count must match exactly, as no parameter is optional: one argument for two parameters
  // gives "got 1 arguments, want 2".
  if (items.size() != params.size()) {
    return ArgsError("got " + std::to_string(items.size()) + " arguments, want " + std::to_string(params.size()));
  }
  std::vector<Arg> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& v = items[i];
    Error err;
    switch (params[i]) {
      case ParamType::kString: {
        std::string s;
        err = json::ReadString(v, "", &s);
        out.emplace_back(std::move(s));
        break;
      }
      case ParamType::kInt: {
        // Only a number without fraction or exponent in the int64 range;
        // true, 1280.5 and 1e3 are not integers.
        std::int64_t n = 0;
        err = json::ReadInt64(v, "", &n);
        out.emplace_back(n);
        break;
      }
      case ParamType::kBool: {
        bool b = false;
        err = json::ReadBool(v, "", &b);
        out.emplace_back(b);
        break;
      }
    }
    // The check follows the switch, so a failed read has already added a placeholder to out;
    // returning here discards it. Positions are reported from 1, so items[0] is "argument 1".
    if (err) return ArgsError("argument " + std::to_string(i + 1) + ": " + err.Text());
  }
  return out;
}

Result<std::vector<Arg>> DecodeArgs(std::string_view argsJsonArray, std::span<const ParamType> params) {
  auto parsed = json::Parse(argsJsonArray);
  if (!parsed) return ArgsError(parsed.error().Text());
  return DecodeArgValues(*parsed, params);
}

}  // namespace tw::shell
