/*
 * Implements the dynamic Value: constructors that charge the render budget for text and
 * containers, the host-style dunder sets, repr, str and type names, truthiness, equality, and JSON
 * conversion both ways. JSON becomes values in one of two ways. from_json copies the whole tree;
 * view_json wraps arrays and objects as views whose list or dict contents are built on first read
 * and kept per render in a JsonViewStore. Dicts are vectors of key/value pairs, and they gain a
 * hash index once they are large and owned by the running render. Container destructors pass
 * nested contents to a thread-local queue, so freeing deep data runs as a loop rather than as
 * recursion.
 */
#include "jinja/value.hpp"

#include <cmath>
#include <algorithm>

#include "jinja/bigint.hpp"
#include "jinja/budget.hpp"
#include "jinja/environment.hpp"
#include "jinja/ops.hpp"
#include "jinja/text.hpp"

namespace jinja {
namespace {

// The attributes `__x__` each kind of host object has, beyond those every object has.
bool in_dunders(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Names that every Value answers to whatever its kind. has_dunder checks these before the
// kind-specific lists.
bool common_dunder(std::string_view name) {
  return in_dunders({"__class__", "__delattr__", "__dir__", "__doc__", "__eq__", "__format__", "__ge__",
                     "__getattribute__", "__gt__", "__hash__", "__init__", "__init_subclass__", "__le__", "__lt__",
                     "__ne__", "__new__", "__reduce__", "__reduce_ex__", "__repr__", "__setattr__", "__sizeof__",
                     "__str__", "__subclasshook__"},
                    name);
}

bool function_dunder(std::string_view name) {
  return in_dunders({"__annotations__", "__builtins__", "__call__", "__closure__", "__code__", "__defaults__",
                     "__dict__", "__get__", "__globals__", "__kwdefaults__", "__module__", "__name__", "__qualname__"},
                    name);
}

// Dunders of callables, by the host type they stand for.
bool callable_dunder(std::string_view type, std::string_view name) {
  // A type string not listed here gets no callable-specific dunders, which leaves only the common
  // ones.
  if (type == "function") return function_dunder(name);
  if (type == "method") return function_dunder(name) || in_dunders({"__func__", "__self__"}, name);
  if (type == "builtin_function_or_method")
    return in_dunders({"__call__", "__module__", "__name__", "__qualname__", "__self__", "__text_signature__"}, name);
  if (type == "type")
    return in_dunders({"__base__", "__bases__", "__basicsize__", "__call__", "__dict__", "__dictoffset__", "__flags__",
                       "__instancecheck__", "__itemsize__", "__module__", "__mro__", "__name__", "__prepare__",
                       "__qualname__", "__subclasscheck__", "__subclasses__", "__text_signature__",
                       "__weakrefoffset__"},
                      name);
  return false;
}

// A callable object wrapping a C++ function. `type_` selects both its dunder set and how str shows
// it: type "type" prints as <class 'name'>, "function" as <function name>, and anything else as a
// built-in function.
class NativeFunction : public Object {
 public:
  NativeFunction(std::string name, std::function<Value(Runtime&, Args&)> fn, std::string type)
      : name_(std::move(name)), fn_(std::move(fn)), type_(std::move(type)) {}
  std::string type_name() const override { return type_; }
  bool has_dunder(std::string_view name) const override { return callable_has_dunder(type_, name); }
  bool is_callable() const override { return true; }
  Value call(Runtime& rt, Args& args) override { return fn_(rt, args); }
  std::string str() const override {
    if (type_ == "type") return "<class '" + name_ + "'>";
    if (type_ == "function") return "<function " + name_ + ">";
    return "<built-in function " + name_ + ">";
  }

 private:
  std::string name_;
  std::function<Value(Runtime&, Args&)> fn_;
  std::string type_;
};

}  // namespace

std::shared_ptr<void> Value::make_text(std::string s) {
  // Empty text is common (Undefined, ""): it holds nothing (see as_string).
  if (s.empty()) return nullptr;
  // Charges a fixed cost plus the byte count before allocating, so text over budget fails before
  // it is made.
  budget::charge(budget::kTextCost + s.size());
  return std::make_shared<std::string>(std::move(s));
}

Value Value::none() {
  Value v;
  v.kind_ = Kind::None;
  return v;
}

Value Value::integer(const BigInt& i) {
  // Values that fit in 64 bits are stored inline as Int. A BigInt kind therefore always holds a
  // number outside that range, which truthy relies on when it treats every BigInt as nonzero.
  if (auto small = i.to_int64()) return Value(*small);
  if (i.bit_length() > BigInt::kMaxBits)
    throw OverflowError("integer too large: integers are kept exactly up to " + std::to_string(BigInt::kMaxBits) +
                        " bits");
  // Charged at about one byte per eight bits of the number, on top of the fixed cost.
  budget::charge(budget::kTextCost + i.bit_length() / 8);
  Value v;
  v.kind_ = Kind::BigInt;
  v.heap_ = std::make_shared<BigInt>(i);
  return v;
}

// No kind check is made; the caller must already know the value is a BigInt.
const BigInt& Value::as_bigint() const { return *static_cast<const BigInt*>(heap_.get()); }

BigInt Value::to_bigint() const { return kind_ == Kind::BigInt ? as_bigint() : BigInt::from_int(as_int()); }

Value Value::undefined(std::string hint, bool is_security) {
  Value v;
  // The hint goes in heap_ and the security flag in the bool slot of num_; fail_undefined reads
  // both back.
  v.heap_ = make_text(std::move(hint));
  v.num_.b = is_security;
  return v;
}

Value Value::safe_string(std::string s) {
  Value v(std::move(s));
  v.flags_ |= kSafe;
  return v;
}

Value Value::list(std::vector<Value> items) {
  // The container and every item are charged before ownership is taken, so a list too large for
  // the render fails before it is stored. adopt records the data's scope and slot, which the
  // destructor later hands to budget::forget.
  budget::charge(budget::kContainerCost + budget::times(items.size(), budget::item_cost()));
  Value v;
  v.kind_ = Kind::List;
  auto data = std::make_shared<ListData>();
  data->items = std::move(items);
  budget::adopt(*data);
  v.heap_ = std::move(data);
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  // A tuple shares the list's storage and charges; only the kind differs.
  Value v = list(std::move(items));
  v.kind_ = Kind::Tuple;
  return v;
}

Value Value::dict() {
  budget::charge(budget::kContainerCost);
  Value v;
  v.kind_ = Kind::Dict;
  auto data = std::make_shared<DictData>();
  budget::adopt(*data);
  v.heap_ = std::move(data);
  return v;
}

Value Value::object(std::shared_ptr<Object> obj) {
  Value v;
  v.kind_ = Kind::Object;
  v.heap_ = std::move(obj);
  return v;
}

Value Value::function(std::string name, std::function<Value(Runtime&, Args&)> fn, std::string type_name) {
  return object(std::make_shared<NativeFunction>(std::move(name), std::move(fn), std::move(type_name)));
}

bool Value::has_dunder(std::string_view name) const {
  // A common dunder is present on every kind except Object, where the object's own has_dunder
  // decides.
  if (common_dunder(name)) return kind_ != Kind::Object || as_object().has_dunder(name);
  switch (kind_) {
    case Kind::String:
      return in_dunders({"__add__", "__contains__", "__getitem__", "__getnewargs__", "__iter__", "__len__", "__mod__",
                         "__mul__", "__rmod__", "__rmul__"},
                        name);
    case Kind::List:
      return in_dunders({"__add__", "__class_getitem__", "__contains__", "__delitem__", "__getitem__", "__iadd__",
                         "__imul__", "__iter__", "__len__", "__mul__", "__reversed__", "__rmul__", "__setitem__"},
                        name);
    case Kind::Tuple:
      return in_dunders({"__add__", "__class_getitem__", "__contains__", "__getitem__", "__getnewargs__", "__iter__",
                         "__len__", "__mul__", "__rmul__"},
                        name);
    case Kind::Dict:
      return in_dunders({"__class_getitem__", "__contains__", "__delitem__", "__getitem__", "__ior__", "__iter__",
                         "__len__", "__or__", "__reversed__", "__ror__", "__setitem__"},
                        name);
    case Kind::Bool:
    case Kind::Int:
    case Kind::BigInt:
    case Kind::Float:
      // All numeric kinds share the arithmetic dunders. Bool, Int and BigInt also get the bitwise
      // and index dunders, which Float does not.
      return in_dunders({"__abs__", "__add__", "__bool__", "__ceil__", "__divmod__", "__float__", "__floor__",
                         "__floordiv__", "__getnewargs__", "__int__", "__mod__", "__mul__", "__neg__", "__pos__",
                         "__pow__", "__radd__", "__rdivmod__", "__rfloordiv__", "__rmod__", "__rmul__", "__round__",
                         "__rpow__", "__rsub__", "__rtruediv__", "__sub__", "__truediv__", "__trunc__"},
                        name) ||
             (kind_ != Kind::Float && in_dunders({"__and__", "__index__", "__invert__", "__lshift__", "__or__",
                                                  "__rand__", "__rlshift__", "__ror__", "__rrshift__", "__rshift__",
                                                  "__rxor__", "__xor__"},
                                                 name));
    // Beyond the common names, None has only __bool__.
    case Kind::None: return name == "__bool__";
    case Kind::Object: return as_object().has_dunder(name);
    default: return false;
  }
}

namespace {

// The lists and dicts made of JSON read in place, one per array or object and render
// (see Value::view_json): found again by the JSON node they stand for, so that each is
// made once however often the render reads it, and a value keeps its identity.
class JsonViewStore {
 public:
  template <class Data>
  Data* find(const Json* node) const {
    // The last node found or added is checked first, because reads tend to repeat on the same
    // array. After that, the probe walks linearly from the hashed slot until it meets the node or
    // an empty slot.
    if (node == last_node_) return static_cast<Data*>(last_);
    if (table_.empty()) return nullptr;
    for (std::size_t i = slot_of(node);; i = (i + 1) & (table_.size() - 1)) {
      if (table_[i].node == node) {
        last_node_ = node;
        last_ = table_[i].data;
        return static_cast<Data*>(last_);
      }
      if (table_[i].node == nullptr) return nullptr;
    }
  }

  ListData& add_list(const Json* node) {
    // The data is owned through unique_ptr, so its address stays fixed while lists_ grows. It is
    // registered empty, and the caller fills it afterwards.
    ListData& made = *lists_.emplace_back(std::make_unique<ListData>());
    remember(node, &made);
    return made;
  }

  DictData& add_dict(const Json* node) {
    DictData& made = *dicts_.emplace_back(std::make_unique<DictData>());
    remember(node, &made);
    return made;
  }

 private:
  struct Entry {
    const Json* node = nullptr;
    void* data = nullptr;
  };

  std::size_t slot_of(const Json* node) const {
    auto bits = reinterpret_cast<std::uintptr_t>(node);
    // The low four bits are dropped because aligned nodes mostly share them. The rest are
    // multiplied to mix them, shifted down by 32, and masked to the power-of-two table size.
    return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 32) & (table_.size() - 1);
  }

  void remember(const Json* node, void* data) {
    // The table grows at half full: first to 16 slots, then doubling. For example, the ninth entry
    // into 16 slots ((8+1)*2 = 18 > 16) rehashes into 32. Staying at most half full keeps an empty
    // slot for find and place to stop at.
    if ((count_ + 1) * 2 > table_.size()) {
      std::vector<Entry> old(table_.empty() ? 16 : table_.size() * 2);
      old.swap(table_);
      for (const Entry& e : old)
        if (e.node != nullptr) place(e);
    }
    place({node, data});
    ++count_;
    last_node_ = node;
    last_ = data;
  }

  void place(Entry e) {
    std::size_t i = slot_of(e.node);
    while (table_[i].node != nullptr) i = (i + 1) & (table_.size() - 1);
    table_[i] = e;
  }

  std::vector<Entry> table_;
  std::size_t count_ = 0;
  // mutable so that the const find can update this one-entry cache.
  mutable const Json* last_node_ = nullptr;
  mutable void* last_ = nullptr;
  std::vector<std::unique_ptr<ListData>> lists_;
  std::vector<std::unique_ptr<DictData>> dicts_;
};

// Outside a render (a value kept past it), each read makes its own copy: an address may
// stand for other JSON by then. Kept until a render ends on the thread.
thread_local std::unique_ptr<JsonViewStore> detached_json_views;

// The store of the render running on this thread; nullptr outside a render.
JsonViewStore* json_view_store() {
  // Outside a render the detached store is still made, because callers then add to it directly.
  // Returning nullptr makes them skip the cache lookup.
  if (budget::current == nullptr) {
    if (!detached_json_views) detached_json_views = std::make_unique<JsonViewStore>();
    return nullptr;
  }
  // The render's store is held as a type-erased shared pointer on budget::current and made on the
  // first JSON read.
  auto& held = budget::current->json_views;
  if (!held) held = std::make_shared<JsonViewStore>();
  return static_cast<JsonViewStore*>(held.get());
}

}  // namespace

void budget::drop_detached_json_views() { detached_json_views.reset(); }

ListData& Value::json_list() const {
  const Json* node = &json();
  JsonViewStore* store = json_view_store();
  if (store != nullptr) {
    if (auto* made = store->find<ListData>(node)) return *made;
  }
  // Registered before it is filled. The list lives as long as its store: the render, or until
  // drop_detached_json_views. Items come from json_item, so nested arrays and objects stay views,
  // each built only when read.
  ListData& made = (store != nullptr ? store : detached_json_views.get())->add_list(node);
  const auto& array = node->get_ref<const Json::array_t&>();
  made.items.reserve(array.size());
  for (const Json& item : array) made.items.push_back(json_item(item));
  return made;
}

DictData& Value::json_dict() const {
  const Json* node = &json();
  JsonViewStore* store = json_view_store();
  if (store != nullptr) {
    if (auto* made = store->find<DictData>(node)) return *made;
  }
  DictData& made = (store != nullptr ? store : detached_json_views.get())->add_dict(node);
  const auto& object = node->get_ref<const Json::object_t&>();
  made.entries.reserve(object.size());
  // Keys are borrowed from the JSON's own text rather than copied.
  for (const auto& [name, item] : object) made.entries.emplace_back(borrowed_text(name), json_item(item));
  return made;
}
Object& Value::as_object() const { return *static_cast<Object*>(heap_.get()); }

bool Value::is_callable() const { return kind_ == Kind::Object && as_object().is_callable(); }

double Value::as_float() const {
  switch (kind_) {
    case Kind::Float: return num_.f;
    case Kind::Int: return static_cast<double>(num_.i);
    case Kind::Bool: return num_.b ? 1.0 : 0.0;
    case Kind::BigInt: {
      // An empty result from to_double, meaning the number is too large for a double, becomes
      // OverflowError.
      if (auto d = as_bigint().to_double()) return *d;
      throw OverflowError("int too large to convert to float");
    }
    // Every non-numeric kind reads as 0.0.
    default: return 0.0;
  }
}

void Value::fail_undefined() const {
  // An empty hint falls back to the generic message.
  std::string message = as_string().empty() ? "'undefined' is undefined" : as_string();
  // The flag set by undefined(..., true) selects SecurityError over UndefinedError.
  if (num_.b) throw SecurityError(message);
  throw UndefinedError(message);
}

namespace {

// Converts JSON into values. Object keys repeat across the items of a list (every message
// has "role" and "content"), so each distinct key text is allocated once per conversion.
class JsonConverter {
 public:
  Value convert(const Json& j) {
    // The depth rises on the way in, and Leave lowers it on every exit, including a throw. The
    // limit therefore counts levels along the current path, not nodes: the 1001st level throws.
    if (++depth_ > 1000) throw ValueError("variables nested too deeply");
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    switch (j.type()) {
      case Json::value_t::null: return Value::none();
      case Json::value_t::boolean: return Value(j.get<bool>());
      case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
      // Unsigned JSON integers go through BigInt because they may exceed int64; Value::integer
      // folds the ones that fit back into Int.
      case Json::value_t::number_unsigned: return Value::integer(BigInt::from_uint(j.get<std::uint64_t>()));
      case Json::value_t::number_float: return Value(j.get<double>());
      case Json::value_t::string: return text(j.get_ref<const std::string&>());
      // Arrays and objects are read as the vectors they are stored in: the JSON library's
      // own iterators check the type on every step.
      case Json::value_t::array: {
        const auto& array = j.get_ref<const Json::array_t&>();
        std::vector<Value> items;
        items.reserve(array.size());
        for (const Json& e : array) items.push_back(convert(e));
        return Value::list(std::move(items));
      }
      case Json::value_t::object: {
        const auto& object = j.get_ref<const Json::object_t&>();
        Value d = Value::dict();
        auto& entries = d.as_dict().entries;
        entries.reserve(object.size());
        for (const auto& [name, value] : object) {
          // The key first: converting the value may make further keys.
          Value k = key(name);
          entries.emplace_back(std::move(k), convert(value));
        }
        return d;
      }
      // Any other JSON type becomes its dumped text.
      default: return Value(j.dump());
    }
  }

 private:
  Value text(const std::string& s) { return Value(s); }

  const Value& key(const std::string& text) {
    // A linear search over at most 64 cached keys. A hit returns the same Value, so equal keys
    // share one text.
    for (const auto& k : keys_)
      if (k.as_string() == text) return k;
    // Reserved once, so that the keys returned stay where they are while the conversion
    // goes on (a key is used after the value beside it is converted). Made on first use.
    if (keys_.capacity() == 0) keys_.reserve(kMaxKeys);
    // Past 64 distinct keys, each new key is built in scratch_, which the next such key
    // overwrites. This holds because the caller copies the key into a local before converting the
    // value.
    if (keys_.size() < kMaxKeys) {
      keys_.emplace_back(text);
      return keys_.back();
    }
    scratch_ = Value(text);
    return scratch_;
  }

  static constexpr std::size_t kMaxKeys = 64;
  int depth_ = 0;
  std::vector<Value> keys_;
  Value scratch_;
};

}  // namespace

// A fresh converter for each call, so the key cache and the depth count never carry over from one
// conversion to the next.
Value Value::from_json(const Json& j) { return JsonConverter().convert(j); }

namespace {

// Refuses variables nested deeper than from_json takes them: a value, of any kind, more
// than 1000 levels down (the outermost is level 1).
// `j` is an array or an object; the walk reads their stored vectors directly.
void check_json_depth(const Json& j, int depth) {
  constexpr int kMaxDepth = 1000;
  // A container at level 1000 passes only when empty, since its items would sit at level 1001; any
  // container below level 1000 is refused outright. This matches convert refusing any value at
  // level 1001.
  if (depth >= kMaxDepth && (depth > kMaxDepth || !j.empty())) throw ValueError("variables nested too deeply");
  if (const auto* array = j.get_ptr<const Json::array_t*>()) {
    for (const Json& item : *array)
      if (item.is_structured()) check_json_depth(item, depth + 1);
    return;
  }
  // Not an array, so it is an object: only structured values are passed in.
  for (const auto& entry : *j.get_ptr<const Json::object_t*>())
    if (entry.second.is_structured()) check_json_depth(entry.second, depth + 1);
}

}  // namespace

Value Value::view_json(const Json& j) {
  // The depth is checked once up front, because the view builds nested levels lazily and keeps no
  // count of its own.
  if (j.is_structured()) check_json_depth(j, 1);
  return json_item(j);
}

Value Value::json_item_of_other_type(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value::none();
    case Json::value_t::boolean: return Value(*j.get_ptr<const Json::boolean_t*>());
    case Json::value_t::number_integer: return Value(std::int64_t{*j.get_ptr<const Json::number_integer_t*>()});
    case Json::value_t::number_unsigned:
      return Value::integer(BigInt::from_uint(*j.get_ptr<const Json::number_unsigned_t*>()));
    case Json::value_t::number_float: return Value(double{*j.get_ptr<const Json::number_float_t*>()});
    case Json::value_t::string: return borrowed_text(*j.get_ptr<const Json::string_t*>());
    case Json::value_t::array:
    case Json::value_t::object: {
      Value v;
      v.kind_ = j.is_array() ? Kind::List : Kind::Dict;
      v.flags_ = kJsonView;
      // As borrowed text: no owner, so copies touch no reference count.
      v.heap_ = std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<Json*>(&j));
      return v;
    }
    default: return Value(j.dump());
  }
}

Json Value::to_json() const {
  if (is_json_view()) return json();
  // Guards the recursion through nested lists and dicts below.
  budget::RecursionGuard guard;
  switch (kind_) {
    case Kind::None: return nullptr;
    case Kind::Bool: return num_.b;
    case Kind::Int: return num_.i;
    case Kind::BigInt: {
      // JSON numbers of the library go to 64 bits unsigned.
      if (!as_bigint().is_negative() && as_bigint().bit_length() <= 64) {
        std::uint64_t u = 0;
        for (char c : as_bigint().to_string(10)) u = u * 10 + static_cast<std::uint64_t>(c - '0');
        return u;
      }
      throw OverflowError("int too large to convert to JSON");
    }
    case Kind::Float: return num_.f;
    case Kind::String: return as_string();
    case Kind::List:
    case Kind::Tuple: {
      Json arr = Json::array();
      for (const auto& v : as_list().items) arr.push_back(v.to_json());
      return arr;
    }
    case Kind::Dict: {
      Json obj = Json::object();
      // Keys that are not text are written under their str, so key 1 becomes "1". When two keys
      // share a str, the later value stays.
      for (const auto& [k, v] : as_dict().entries) obj[k.is_string() ? k.as_string() : k.str()] = v.to_json();
      return obj;
    }
    default: throw TypeError("Object of type " + type_name() + " is not JSON serializable");
  }
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return num_.b;
    case Kind::Int: return num_.i != 0;
    case Kind::BigInt: return true;  // never zero
    case Kind::Float: return num_.f != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::List:
    case Kind::Tuple: return is_json_view() ? !json().empty() : !as_list().items.empty();
    case Kind::Dict: return is_json_view() ? !json().empty() : !as_dict().entries.empty();
    case Kind::Object: return true;
  }
  return false;
}

std::string Value::str() const {
  switch (kind_) {
    case Kind::Undefined: return "";
    case Kind::String: return as_string();
    case Kind::Object: return as_object().str();
    // Apart from Undefined, text and objects, str is repr, so items inside a list's str stay
    // quoted.
    default: return repr();
  }
}

namespace {

// Containers whose repr is being written on this thread: one met again is a cycle, and
// is shown as the host shows it ("[...]", "{...}").
thread_local std::vector<const void*> repr_in_progress;

struct ReprGuard {
  // active is false when the container is already being written further up. Only an active guard
  // pushes and pops, and guards unwind in reverse order, so the stack stays balanced.
  explicit ReprGuard(const void* p) : active(std::find(repr_in_progress.begin(), repr_in_progress.end(), p) ==
                                             repr_in_progress.end()) {
    if (active) repr_in_progress.push_back(p);
  }
  ~ReprGuard() {
    if (active) repr_in_progress.pop_back();
  }
  ReprGuard(const ReprGuard&) = delete;
  ReprGuard& operator=(const ReprGuard&) = delete;
  bool active;
};

}  // namespace

std::string Value::repr() const {
  if (kind_ == Kind::List || kind_ == Kind::Tuple || kind_ == Kind::Dict || kind_ == Kind::Object) {
    budget::RecursionGuard depth("maximum recursion depth exceeded while getting the repr of an object");
    // Objects go to their own repr without cycle tracking here.
    if (kind_ == Kind::Object) return as_object().repr();
    ReprGuard guard(heap_.get());
    if (!guard.active) return kind_ == Kind::Dict ? "{...}" : kind_ == Kind::List ? "[...]" : "(...)";
    return container_repr();
  }
  switch (kind_) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "None";
    case Kind::Bool: return num_.b ? "True" : "False";
    case Kind::Int: return std::to_string(num_.i);
    case Kind::BigInt: return text::integer_repr(as_bigint());
    case Kind::Float: return text::float_repr(num_.f);
    case Kind::String:
      return is_safe() ? "Markup(" + text::string_repr(as_string()) + ")" : text::string_repr(as_string());
    default: return container_repr();
  }
}

namespace {

// The repr of an item, counted as built: a list may hold one long text many times over,
// or the same list twice at every level, so that its repr is far longer than the list.
const std::string& charged(const std::string& piece) {
  budget::charge(piece.size());
  return piece;
}

}  // namespace

std::string Value::container_repr() const {
  switch (kind_) {
    case Kind::List:
    case Kind::Tuple: {
      const auto& items = as_list().items;
      std::string out = kind_ == Kind::List ? "[" : "(";
      for (std::size_t i = 0; i < items.size(); ++i) {
        // One step and one size check per item, so a long or deeply repeated repr fails while it
        // is being built.
        budget::step();
        if (i) out += ", ";
        out += charged(items[i].repr());
        budget::check(out.size());
      }
      // A one-item tuple keeps its trailing comma: (1,).
      if (kind_ == Kind::Tuple && items.size() == 1) out += ",";
      out += kind_ == Kind::List ? "]" : ")";
      return out;
    }
    case Kind::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : as_dict().entries) {
        if (!first) out += ", ";
        first = false;
        budget::step();
        out += charged(k.repr());
        out += ": ";
        out += charged(v.repr());
        budget::check(out.size());
      }
      return out + "}";
    }
    case Kind::Object: return as_object().repr();
    default: return "";
  }
}

std::string Value::type_name() const {
  switch (kind_) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::BigInt: return "int";
    case Kind::Float: return "float";
    case Kind::String: return is_safe() ? "Markup" : "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Object: return as_object().type_name();
  }
  return "object";
}

bool Value::identical(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::Bool: return num_.b == other.num_.b;
    case Kind::Int: return num_.i == other.num_.i;
    case Kind::BigInt: return as_bigint() == other.as_bigint();
    case Kind::Float: return num_.f == other.num_.f;
    case Kind::String: return as_string() == other.as_string();
    // Containers and objects are identical only when they share the same heap data.
    default: return heap_ == other.heap_;
  }
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Fast paths for the most common comparisons, text to text and Int to Int.
  if (a.kind() == K::String && b.kind() == K::String) return text::same(a.as_string(), b.as_string());
  if (a.kind() == K::Int && b.kind() == K::Int) return a.as_int() == b.as_int();
  // Numbers compare across kinds by value, so 1, 1.0 and True are equal.
  if (a.is_number() && b.is_number()) return ops::compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) {
    return false;
  }
  // Deeply nested (or, in mutable renders, self-containing) data fails instead of
  // exhausting the stack.
  budget::RecursionGuard guard("maximum recursion depth exceeded in comparison");
  // A container equals itself, as the host finds by identity before comparing items.
  if ((a.is_sequence_kind() || a.is_dict()) && a.identical(b)) return true;
  switch (a.kind()) {
    case K::Undefined:
    case K::None: return true;
    case K::String: return a.as_string() == b.as_string();
    case K::List:
    case K::Tuple: {
      const auto& x = a.as_list().items;
      const auto& y = b.as_list().items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        budget::step();
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case K::Dict: {
      const auto& x = a.as_dict().entries;
      const auto& y = b.as_dict();
      // Dicts are compared by looking up each key of `a` in `b`, so entry order does not matter
      // once the sizes match.
      if (x.size() != y.entries.size()) return false;
      for (const auto& [k, v] : x) {
        budget::step();
        const Value* other = y.find(k);
        if (other == nullptr || !(*other == v)) return false;
      }
      return true;
    }
    // Objects are equal only when they are the same object.
    case K::Object: return a.identical(b);
    default: return false;
  }
}

namespace {

// Contents of containers freed while another container is being freed. The outermost
// free drains them one after another; the list lives on that free's stack frame, so the
// thread keeps nothing between frees.
struct PendingRelease {
  std::vector<std::vector<Value>> items;
  std::vector<std::vector<std::pair<Value, Value>>> entries;
};
thread_local PendingRelease* pending_release = nullptr;

bool holds_more(const Value& v) { return v.is_sequence_kind() || v.is_dict() || v.is_object(); }
bool holds_more(const std::pair<Value, Value>& entry) { return holds_more(entry.first) || holds_more(entry.second); }

// The first free of a container with nested contents sets up a queue on its own stack frame.
// Containers freed while it clears push their contents onto the queue instead of recursing, and
// the loop frees them one at a time. A list nested 100000 deep thus takes one loop, not 100000
// nested destructor calls.
template <class Contents>
void release(Contents& contents, std::vector<Contents> PendingRelease::*queue) {
  // Texts and numbers free nothing further: no need to take turns.
  if (std::none_of(contents.begin(), contents.end(), [](const auto& item) { return holds_more(item); })) return;
  if (pending_release != nullptr) {
    (pending_release->*queue).push_back(std::move(contents));
    return;
  }
  PendingRelease pending;
  pending_release = &pending;
  contents.clear();
  while (!pending.items.empty() || !pending.entries.empty()) {
    if (!pending.items.empty()) {
      std::vector<Value> next = std::move(pending.items.back());
      pending.items.pop_back();
      // Clearing may free further containers, which push onto pending; the loop runs until both
      // queues are empty.
      next.clear();
    } else {
      std::vector<std::pair<Value, Value>> next = std::move(pending.entries.back());
      pending.entries.pop_back();
      next.clear();
    }
  }
  pending_release = nullptr;
}

}  // namespace

ListData::~ListData() {
  // A container adopted by a render gives its scope and slot back to the budget.
  if (scope != 0) budget::forget(scope, slot);
  release(items, &PendingRelease::items);
}

DictData::~DictData() {
  if (scope != 0) budget::forget(scope, slot);
  release(entries, &PendingRelease::entries);
}

namespace {

// Dicts with at least this many entries are looked up through a hash index when the running render
// owns them.
constexpr std::size_t kIndexFrom = 16;

// The hash of a key, equal for keys the host finds equal (1, 1.0 and True; a text and
// the same safe text).
std::size_t key_hash(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::String: return std::hash<std::string_view>{}(v.as_string());
    case K::Bool:
    case K::Int: return std::hash<std::int64_t>{}(v.as_int());
    case K::Float: {
      double f = v.as_float();
      // Integral floats hash as the equal integer, so 2.0 hashes like 2. Those of magnitude 9.2e18
      // or more share the fixed hash given to every BigInt, since they may equal one.
      if (std::isfinite(f) && f == std::trunc(f)) {
        if (std::fabs(f) < 9.2e18) return std::hash<std::int64_t>{}(static_cast<std::int64_t>(f));
        return 0x6b1d;  // as a big int of the same value
      }
      return std::hash<double>{}(f);
    }
    // All BigInts share one hash; the matcher tells them apart.
    case K::BigInt: return 0x6b1d;
    case K::Tuple: {
      budget::RecursionGuard guard;
      std::size_t h = 0x7a3c;
      // The hash folds in the items in order.
      for (const auto& item : v.as_list().items) h = h * 1000003 ^ key_hash(item);
      return h;
    }
    // Objects hash by address, which matches equality by identity.
    case K::Object: return std::hash<const void*>{}(&v.as_object());
    // The remaining kinds (None, Undefined, lists, dicts) hash by kind alone.
    default: return static_cast<std::size_t>(v.kind()) * 0x9e37;
  }
}

}  // namespace

template <class Matches>
const std::pair<Value, Value>* DictData::indexed_find(std::size_t hash, Matches matches) const {
  // An index that counts more entries than the dict now has is dropped and rebuilt.
  if (index_ && indexed_ > entries.size()) index_.reset();
  if (!index_) {
    index_ = std::make_unique<std::unordered_multimap<std::size_t, std::uint32_t>>();
    indexed_ = 0;
  }
  // Entries appended since the last lookup are indexed here, so set need not touch the index.
  // indexed_ counts how many entries, from the front, are in it.
  for (; indexed_ < entries.size(); ++indexed_) index_->emplace(key_hash(entries[indexed_].first), indexed_);
  auto [first, last] = index_->equal_range(hash);
  // Entries sharing a hash are told apart by `matches`.
  for (auto it = first; it != last; ++it) {
    const auto& entry = entries[it->second];
    if (matches(entry.first)) return &entry;
  }
  return nullptr;
}

const std::pair<Value, Value>* DictData::find_entry(std::string_view key) const {
  auto matches = [&](const Value& k) { return k.kind_ == Value::Kind::String && text::same(k.as_string(), key); };
  // Only dicts with at least 16 entries that the running render owns use the index; the others are
  // scanned in order.
  if (entries.size() >= kIndexFrom && budget::render_owns(scope))
    return indexed_find(std::hash<std::string_view>{}(key), matches);
  for (const auto& entry : entries)
    if (matches(entry.first)) return &entry;
  return nullptr;
}

const std::pair<Value, Value>* DictData::find_entry(const Value& key) const {
  // Text keys take the string path, so their hash is the same string hash that key_hash gives
  // text.
  if (key.is_string()) return find_entry(std::string_view(key.as_string()));
  auto matches = [&](const Value& k) { return k == key; };
  if (entries.size() >= kIndexFrom && budget::render_owns(scope)) return indexed_find(key_hash(key), matches);
  for (const auto& entry : entries)
    if (matches(entry.first)) return &entry;
  return nullptr;
}

const Value* DictData::find(std::string_view key) const {
  const auto* entry = find_entry(key);
  return entry != nullptr ? &entry->second : nullptr;
}

const Value* DictData::find(const Value& key) const {
  const auto* entry = find_entry(key);
  return entry != nullptr ? &entry->second : nullptr;
}

void DictData::set(Value key, Value value) {
  if (const auto* entry = find_entry(key)) {
    // An existing key keeps its position, so insertion order is kept; only the value is replaced.
    entries[static_cast<std::size_t>(entry - entries.data())].second = std::move(value);
    return;
  }
  // Only a new entry is charged.
  budget::charge(budget::entry_cost());
  entries.emplace_back(std::move(key), std::move(value));
}

bool DictData::erase(const Value& key) {
  const auto* entry = find_entry(key);
  if (entry == nullptr) return false;
  // The entries after it move up, and so do their places in the index: work as long as the
  // dict.
  budget::step(1 + entries.size() / 2);
  auto position = static_cast<std::uint32_t>(entry - entries.data());
  entries.erase(entries.begin() + position);
  // Only when the removed entry was in the index: its record goes and every later position moves
  // down by one. For example, removing entry 3 of 20 indexed entries turns positions 4..19 into
  // 3..18, and indexed_ becomes 19.
  if (index_ && indexed_ > position) {
    for (auto it = index_->begin(); it != index_->end();) {
      if (it->second == position) {
        it = index_->erase(it);
        continue;
      }
      if (it->second > position) --it->second;
      ++it;
    }
    --indexed_;
  }
  return true;
}

void DictData::pop_last() {
  entries.pop_back();
  // Dropping the whole index makes the next large lookup rebuild it from the start.
  index_.reset();
}

bool callable_has_dunder(std::string_view type, std::string_view name) {
  return common_dunder(name) || callable_dunder(type, name);
}

// Base defaults for objects: get_attr returns a default Value, set_attr refuses, call throws
// TypeError, and str shows the type name.
Value Object::get_attr(Runtime&, std::string_view) { return Value(); }
bool Object::has_dunder(std::string_view name) const {
  // __call__ is listed only for objects that report themselves callable.
  return common_dunder(name) || in_dunders({"__dict__", "__module__", "__weakref__"}, name) ||
         (name == "__call__" && is_callable());
}
bool Object::set_attr(std::string_view, Value) { return false; }
Value Object::call(Runtime&, Args&) { throw TypeError("'" + type_name() + "' object is not callable"); }
std::string Object::str() const { return "<" + type_name() + " object>"; }

}  // namespace jinja
