#include "json/value.h"

#include <utility>

namespace tw::json {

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

// Copies level by level with an explicit work list. Each destination's
// child vectors are sized once before their slots go on the list, so the
// pointers on the list stay valid.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->kind_ = src->kind_;
    dst->bool_ = src->bool_;
    dst->text_ = src->text_;
    dst->items_.resize(src->items_.size());
    for (std::size_t i = 0; i < src->items_.size(); ++i) work.emplace_back(&src->items_[i], &dst->items_[i]);
    dst->members_.resize(src->members_.size());
    for (std::size_t i = 0; i < src->members_.size(); ++i) {
      dst->members_[i].key = src->members_[i].key;
      work.emplace_back(&src->members_[i].value, &dst->members_[i].value);
    }
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(std::move(other.members_)) {
  other.kind_ = Kind::kNull;
  other.bool_ = false;
  other.items_.clear();
  other.members_.clear();
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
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

// Frees the tree with an explicit list: every child is moved out of its
// parent before the parent dies, so no destructor ever sees a child with
// children of its own.
Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (Value& c : v.items_) {
      if (!c.items_.empty() || !c.members_.empty()) pending.push_back(std::move(c));
    }
    v.items_.clear();
    for (Member& m : v.members_) {
      if (!m.value.items_.empty() || !m.value.members_.empty()) pending.push_back(std::move(m.value));
    }
    v.members_.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

void Value::swap(Value& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(bool_, other.bool_);
  text_.swap(other.text_);
  items_.swap(other.items_);
  members_.swap(other.members_);
}

Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::Add(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v)});
  return members_.back().value;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace tw::json
