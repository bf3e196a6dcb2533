/*
 * Builds, copies, moves and frees JSON trees. The kind, flag and text sit in the Value itself,
 * while elements and members share one heap block that Kids() makes on the first mutable access.
 * Copying and freeing walk the tree with a work list on the heap, and both assignments are a
 * constructor plus swap, so they take the same path. Adding children does not change or check the
 * kind, so callers start from Array() or Object().
 */
#include "json/value.h"

#include <type_traits>
#include <utility>

namespace tw::json {

// Complete only in this file, so the constructors and the destructor, which may delete it through
// the unique_ptr, have to be defined here too.
struct Value::Children {
  std::vector<Value> items;
  std::vector<Member> members;
};

namespace {
// The const accessors return references, so a value without a block needs empty vectors that
// outlive the call.
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Value::Value() noexcept = default;

Value Value::Null() { return Value(); }

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(std::int64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

// An allocated but empty block counts as no children; the unique_ptr alone can free it without any
// nesting.
bool Value::HasChildren() const { return kids_ && (!kids_->items.empty() || !kids_->members.empty()); }

Value::Children& Value::Kids() {
  if (!kids_) kids_ = std::make_unique<Children>();
  return *kids_;
}

const std::vector<Value>& Value::Items() const { return kids_ ? kids_->items : kNoItems; }
// Allocates the block even when the caller only looks; read through a const Value to avoid that.
std::vector<Value>& Value::Items() { return Kids().items; }
const std::vector<Member>& Value::Members() const { return kids_ ? kids_->members : kNoMembers; }
std::vector<Member>& Value::Members() { return Kids().members; }

// Copies level by level with an explicit work list. Each destination's
// child vectors are sized once before their slots go on the list, so the
// pointers on the list stay valid.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    // Taken by value, because the pushes below may reallocate the list. For [[1,2],3] the root
    // adds two slots, 3 is copied first, then [1,2] adds two more; the order is harmless as each
    // pair has its own destination.
    auto [src, dst] = work.back();
    work.pop_back();
    dst->kind_ = src->kind_;
    dst->bool_ = src->bool_;
    dst->text_ = src->text_;
    if (!src->kids_) continue;
    Children& kids = dst->Kids();
    const Children& from = *src->kids_;
    kids.items.resize(from.items.size());
    for (std::size_t i = 0; i < from.items.size(); ++i) work.emplace_back(&from.items[i], &kids.items[i]);
    kids.members.resize(from.members.size());
    for (std::size_t i = 0; i < from.members.size(); ++i) {
      kids.members[i].key = from.members[i].key;
      work.emplace_back(&from.members[i].value, &kids.members[i].value);
    }
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_), bool_(other.bool_), text_(std::move(other.text_)), kids_(std::move(other.kids_)) {
  // Together with the emptied kids_ this leaves the source a null value; its text is valid but
  // unspecified.
  other.kind_ = Kind::kNull;
  other.bool_ = false;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before the old tree goes, so a throwing copy leaves this value
    // unchanged and v = v.Items()[0] works.
    Value copy(other);
    swap(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value taken(std::move(other));
    swap(taken);  // the old contents die in taken's (non-recursive) destructor
  }
  return *this;
}

// Frees the tree with an explicit list: every child that has children of
// its own is moved out of its parent before the parent dies, so no
// destructor ever sees a grandchild.
Value::~Value() {
  // This early return is what stops recursion: the children destroyed by reset() below hold none
  // of their own and leave here.
  if (!HasChildren()) return;
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    if (!v.kids_) return;
    for (Value& c : v.kids_->items) {
      if (c.HasChildren()) pending.push_back(std::move(c));
    }
    for (Member& m : v.kids_->members) {
      if (m.value.HasChildren()) pending.push_back(std::move(m.value));
    }
    v.kids_.reset();
  };
  take_children(*this);
  while (!pending.empty()) {
    // Moved off the list before take_children pushes to it. For [[[1]]] the list holds [[1]], then
    // [1], and never more than one entry.
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

void Value::swap(Value& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(bool_, other.bool_);
  text_.swap(other.text_);
  kids_.swap(other.kids_);
}

// The returned reference lasts until the element vector next grows or is changed.
Value& Value::Append(Value v) {
  auto& items = Kids().items;
  items.push_back(std::move(v));
  return items.back();
}

Value& Value::Add(std::string key, Value v) {
  auto& members = Kids().members;
  members.push_back(Member{std::move(key), std::move(v)});
  return members.back().value;
}

const Value* Value::Find(std::string_view key) const {
  const auto& members = Members();
  // Searching from the back makes the later duplicate win: {"a":1,"a":2} gives 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace tw::json

// When a move constructor may throw, std::vector copies its elements on growth, which here would
// duplicate whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<tw::json::Value>, "vectors of values must move, not copy");
static_assert(sizeof(tw::json::Value) <= 48, "a scalar value stays small");
