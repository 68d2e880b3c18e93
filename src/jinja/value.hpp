#pragma once
// The engine's value model: what templates compute with.
//
//   jinja::Value v = jinja::Value::from_json(Json::parse(R"({"a": [1, 2.5, "x"]})"));
//   v.str();   // "{'a': [1, 2.5, 'x']}"  (the host's str() of the value)
//
// Besides JSON's kinds it keeps what the template language needs of its host: integers
// apart from floats (of any size: past 64 bits they become a BigInt), tuples apart from
// lists, None apart from Undefined, text marked safe for autoescaping, and objects with
// attributes (namespaces, loops, macros, functions). Lists, dicts and objects are shared
// by reference, as the host does.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jinja {

using Json = nlohmann::ordered_json;

class Value;
class Runtime;
class BigInt;
struct ListData;
struct DictData;
class Object;

// Arguments of a call, filter or test: positional and keyword, in written order.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
};

class Value {
 public:
  // Int holds what fits in 64 bits; BigInt the integers past that (never one that fits).
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Tuple, Dict, Object, BigInt };

  Value() = default;  // Undefined
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  // Inline (the defaulted one is a call into the shared pointer's assignment at -O1): the
  // source is taken over first, so it may be part of what this value held.
  [[gnu::always_inline]] Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    kind_ = taken.kind_;
    flags_ = taken.flags_;
    num_ = taken.num_;
    heap_.swap(taken.heap_);
    return *this;
  }
  Value(bool b) : kind_(Kind::Bool) { num_.b = b; }
  Value(int i) : kind_(Kind::Int) { num_.i = i; }
  Value(std::int64_t i) : kind_(Kind::Int) { num_.i = i; }
  Value(double f) : kind_(Kind::Float) { num_.f = f; }
  // Text is immutable and shared between copies, as the host's strings are.
  Value(std::string s) : kind_(Kind::String), heap_(make_text(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}

  static Value none();
  // An integer of any size: Int when it fits in 64 bits, else BigInt.
  static Value integer(const BigInt& i);
  // An undefined value; `hint` is the message used when the value is misused, and
  // `is_security` makes that misuse a security error (unsafe attribute access).
  static Value undefined(std::string hint = {}, bool is_security = false);
  static Value safe_string(std::string s);
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items);
  static Value dict();
  static Value object(std::shared_ptr<Object> obj);
  // A callable value wrapping a C++ function (a template global). `type_name` is the host's
  // type of what it stands for, as the sandbox's messages name it: "function" for a helper,
  // "type" for a class such as dict or cycler, "builtin_function_or_method" for a built-in
  // such as len, "method" for a method of an object.
  static Value function(std::string name, std::function<Value(Runtime&, Args&)> fn,
                        std::string type_name = "function");

  static Value from_json(const Json& j);
  // Like from_json, but reads `j` in place instead of copying it: text refers to the
  // strings inside `j`, and a list or dict is `j`'s own array or object, whose items are
  // made as values when something first reads them, once per render. `j` must outlive
  // every value made from it and must not change meanwhile, and such lists and dicts are
  // read-only (a render reads its variables this way, in an environment that refuses the
  // methods that change containers).
  static Value view_json(const Json& j);
  // JSON form; tuples become arrays; Undefined and objects are refused with TypeError.
  Json to_json() const;

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_bigint() const { return kind_ == Kind::BigInt; }
  // int or bool, of any size: what the host's operators take as an integer.
  bool is_intlike() const { return kind_ == Kind::Int || kind_ == Kind::Bool || kind_ == Kind::BigInt; }
  bool is_number() const { return is_intlike() || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_tuple() const { return kind_ == Kind::Tuple; }
  bool is_sequence_kind() const { return kind_ == Kind::List || kind_ == Kind::Tuple; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_safe() const { return (flags_ & kSafe) != 0; }
  bool is_callable() const;
  // A list or dict that reads the caller's JSON in place (see view_json); json() is it.
  bool is_json_view() const { return (flags_ & kJsonView) != 0; }
  const Json& json() const { return *static_cast<const Json*>(heap_.get()); }

  bool as_bool() const { return num_.b; }
  // Int or Bool only: a BigInt has no 64-bit value (see to_bigint).
  std::int64_t as_int() const { return kind_ == Kind::Bool ? (num_.b ? 1 : 0) : num_.i; }
  // Any number; OverflowError for an integer past the range of a double, as the host.
  double as_float() const;
  const BigInt& as_bigint() const;
  // Any int-like value as a BigInt.
  BigInt to_bigint() const;
  // Empty text (and an Undefined without a hint) holds nothing: making or copying one
  // touches no reference count.
  const std::string& as_string() const {
    return heap_ ? *static_cast<const std::string*>(heap_.get()) : empty_text_;
  }
  // List or Tuple. A list read in place from JSON is made as a list once per render.
  ListData& as_list() const { return is_json_view() ? json_list() : *static_cast<ListData*>(heap_.get()); }
  DictData& as_dict() const { return is_json_view() ? json_dict() : *static_cast<DictData*>(heap_.get()); }
  Object& as_object() const;
  std::shared_ptr<Object> object_ptr() const { return std::static_pointer_cast<Object>(heap_); }
  // Hint of an Undefined value (the message its misuse raises).
  const std::string& undefined_hint() const { return as_string(); }
  bool undefined_is_security() const { return num_.b; }
  // Raises the error an Undefined raises when it is used.
  [[noreturn]] void fail_undefined() const;

  bool truthy() const;
  std::string str() const;   // the host's str()
  std::string repr() const;  // the host's repr()
  std::string type_name() const;  // "str", "int", "dict", ...
  // Whether the host's object for this value has the attribute `name` (a `__dunder__`):
  // reading one it has is refused as unsafe, one it lacks is merely missing.
  bool has_dunder(std::string_view name) const;
  void mark_safe(bool safe = true) { flags_ = static_cast<std::uint8_t>(safe ? (flags_ | kSafe) : (flags_ & ~kSafe)); }
  bool identical(const Value& other) const;  // the host's `is`

 private:
  friend struct DictData;
  // Text that refers to `s` without owning it: an aliasing pointer with no owner, so no
  // allocation, and copies touch no reference count.
  static Value borrowed_text(const std::string& s) {
    Value v;
    v.kind_ = Kind::String;
    v.heap_ = std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<std::string*>(&s));
    return v;
  }
  std::string container_repr() const;
  ListData& json_list() const;
  DictData& json_dict() const;
  static Value json_item_of_other_type(const Json& j);

 public:
  // A value of an item of a JSON array or object read in place (see view_json).
  static Value json_item(const Json& j) {
    if (!j.is_string()) return json_item_of_other_type(j);
    return borrowed_text(*j.get_ptr<const std::string*>());
  }
  // Text that refers to `s` without owning it (see view_json).
  static Value borrowed(const std::string& s) { return borrowed_text(s); }

 private:
  Kind kind_ = Kind::Undefined;
  // kSafe: text marked safe for autoescaping. kJsonView: a list or dict that reads JSON in
  // place (see view_json).
  static constexpr std::uint8_t kSafe = 1;
  static constexpr std::uint8_t kJsonView = 2;
  std::uint8_t flags_ = 0;
  union {
    bool b;
    std::int64_t i;
    double f;
  } num_{};
  static std::shared_ptr<void> make_text(std::string s);
  static inline const std::string empty_text_;
  std::shared_ptr<void> heap_;  // text, list, dict or object
};

bool operator==(const Value& a, const Value& b);

// Whether a callable of the host type `type` ("function", "method", "type",
// "builtin_function_or_method") has the attribute `name` (see Value::has_dunder).
bool callable_has_dunder(std::string_view type, std::string_view name);
inline bool operator!=(const Value& a, const Value& b) { return !(a == b); }

// Freeing a list or dict frees what it holds one container after another instead of
// recursing, so that a value nested a million levels deep is freed on a bounded stack.
struct ListData {
  ListData() = default;
  ListData(const ListData&) = delete;
  ListData& operator=(const ListData&) = delete;
  ~ListData();
  std::vector<Value> items;
  // The render that made it, and where it keeps it (see budget.hpp); 0 when none did.
  std::uint64_t scope = 0;
  std::uint32_t slot = 0;
};

// Insertion-ordered map, as the host's dict.
struct DictData {
  DictData() = default;
  DictData(const DictData&) = delete;
  DictData& operator=(const DictData&) = delete;
  ~DictData();
  std::vector<std::pair<Value, Value>> entries;
  std::uint64_t scope = 0;  // as ListData
  std::uint32_t slot = 0;
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void set(Value key, Value value);
  bool erase(const Value& key);
  // popitem(): removes the last entry.
  void pop_last();

 private:
  // A dict of the running render with more than a few entries finds its keys by hash, as
  // the host's dict does, instead of by a scan. The index covers the first `indexed_`
  // entries and catches up with entries appended since; it is dropped when entries are
  // removed from the middle or the end. Dicts of the caller are never indexed: several
  // renders may read them at once.
  const std::pair<Value, Value>* find_entry(const Value& key) const;
  const std::pair<Value, Value>* find_entry(std::string_view key) const;
  template <class Matches>
  const std::pair<Value, Value>* indexed_find(std::size_t hash, Matches matches) const;
  mutable std::unique_ptr<std::unordered_multimap<std::size_t, std::uint32_t>> index_;
  mutable std::uint32_t indexed_ = 0;
};

// Anything with attributes or a call: namespaces, loops, macros, functions, cyclers.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string type_name() const = 0;
  // The type as the host names it where an attribute is missing ("jinja2.utils.Cycler").
  virtual std::string qualified_type_name() const { return type_name(); }
  // See Value::has_dunder. By default, what an instance of a class of the host has.
  virtual bool has_dunder(std::string_view name) const;
  // Undefined when absent.
  virtual Value get_attr(Runtime& rt, std::string_view name);
  // False when the object refuses attribute assignment.
  virtual bool set_attr(std::string_view name, Value value);
  virtual bool is_callable() const { return false; }
  virtual Value call(Runtime& rt, Args& args);
  virtual std::string str() const;
  virtual std::string repr() const { return str(); }
};

}  // namespace jinja
