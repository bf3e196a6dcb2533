// The contract between the page and the backend, written once: the page's
// methods with their parameter and result types, the events with their
// arguments, the records that cross the bridge, and the failure texts the
// page tells apart.
//
// The method table (methods.cpp) is made from App's own member functions:
// each method's name is its member's name and its parameter and result
// types are deduced from the member's signature, so app.h and the table
// cannot disagree. BridgeContractJson() prints the table; the page's tests
// check frontend/src/lib/bridge.ts and the page's fake bridges against that
// print-out (frontend/tests/bridge-contract.json), and the test
// app_bridge_contract_test fails when the print-out and that file differ.
//
// Types are written as the page's TypeScript writes them: "string",
// "boolean", "null", a record's name, "T[]" and "T | null"; "integer" is a
// JSON number without a fraction (TypeScript's number). In a record, a key
// ending in "?" may be missing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace tw::app {

class App;

// One of the page's methods: how the bridge calls it on an App.
struct PageMethod {
  std::string_view name;
  std::vector<shell::ParamType> params;
  std::string_view result;  // the result's type
  std::function<shell::Reply(App& app, const std::vector<shell::Arg>& args)> call;
};

// The seventeen methods in alphabetical order.
const std::vector<PageMethod>& PageMethods();

// One of the backend's events and the type of its one argument.
struct PageEvent {
  std::string_view name;
  std::string_view arg;
};

inline constexpr PageEvent kTunnelStatusEvent{"tunnel:status", "string"};
inline constexpr PageEvent kServicesUpdatedEvent{"services:updated", "null"};
inline constexpr PageEvent kServicesErrorEvent{"services:error", "string"};
inline constexpr PageEvent kEnrolledEvent{"enrolled", "PublicConfig"};

// A record's JSON keys and their types, in the order the backend writes them.
struct PageRecord {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> keys;
};

const std::vector<PageEvent>& PageEvents();
const std::vector<PageRecord>& PageRecords();

// The text of a parameter type: "string", "integer" or "boolean".
std::string_view ParamTypeName(shell::ParamType t);

// The whole contract as indented JSON: {"methods", "events", "records",
// "failures"}; "failures" maps a name to a backend text that the page tells
// apart from others.
std::string BridgeContractJson();

}  // namespace tw::app
