// Checks a JSON value against a type of the bridge contract
// (app/bridge_contract.h): "string", "integer", "boolean", "null", a
// record's name, "T[]", "T | null". A record must have its keys in the
// contract's order, every key not marked "?" present, and no other key.
#pragma once

#include <string>
#include <string_view>

#include "app/bridge_contract.h"
#include "json/json.h"

namespace tw::app::testing {

// Empty when v has the type; otherwise what differs, at `where`.
inline std::string ShapeError(const json::Value& v, std::string_view type, const std::string& where) {
  auto mismatch = [&] { return where + ": " + json::Write(v) + " is not " + std::string(type); };
  if (type.ends_with(" | null")) {
    if (v.IsNull()) return "";
    return ShapeError(v, type.substr(0, type.size() - 7), where);
  }
  if (type.ends_with("[]")) {
    if (!v.IsArray()) return mismatch();
    for (size_t i = 0; i < v.Items().size(); i++) {
      std::string e = ShapeError(v.Items()[i], type.substr(0, type.size() - 2), where + "[" + std::to_string(i) + "]");
      if (!e.empty()) return e;
    }
    return "";
  }
  if (type == "string") return v.IsString() ? "" : mismatch();
  if (type == "boolean") return v.IsBool() ? "" : mismatch();
  if (type == "null") return v.IsNull() ? "" : mismatch();
  if (type == "integer") return v.IsNumber() && v.Text().find_first_of(".eE") == std::string::npos ? "" : mismatch();
  for (const PageRecord& r : PageRecords()) {
    if (r.name != type) continue;
    if (!v.IsObject()) return mismatch();
    size_t next = 0;  // the first of r.keys that the next member may be
    for (const auto& member : v.Members()) {
      size_t k = next;
      while (k < r.keys.size() && std::string(r.keys[k].first) != member.key &&
             std::string(r.keys[k].first) != member.key + "?") {
        k++;
      }
      if (k == r.keys.size()) return where + ": key \"" + member.key + "\" out of order or not in " + std::string(type);
      for (size_t skipped = next; skipped < k; skipped++) {
        if (!r.keys[skipped].first.ends_with("?")) {
          return where + ": " + std::string(type) + " lacks \"" + std::string(r.keys[skipped].first) + "\"";
        }
      }
      std::string e = ShapeError(member.value, r.keys[k].second, where + "." + member.key);
      if (!e.empty()) return e;
      next = k + 1;
    }
    for (size_t k = next; k < r.keys.size(); k++) {
      if (!r.keys[k].first.ends_with("?")) {
        return where + ": " + std::string(type) + " lacks \"" + std::string(r.keys[k].first) + "\"";
      }
    }
    return "";
  }
  return where + ": the contract has no type " + std::string(type);
}

}  // namespace tw::app::testing
