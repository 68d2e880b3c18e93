#pragma once
// A record of any type held by value behind one type, for fields that take records the
// package does not define (a structured output of the caller's own, say).
//
//   AnyRecord held(Person{.name = "Ann"});
//   held.to_json();                  // {"name": "Ann"}, through to_json(Json&, const Person&)
//   held.to_string();                // Person(name='Ann'), through Person::to_string() or repr()
//   const Person* person = held.get_if<Person>();   // nullptr for any other type
//
// The record type needs `to_json(Json&, const T&)` found by ADL and a text form: a member
// `to_string()`, or a `repr(const T&)` found by ADL.

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

namespace detail {
template <class T>
concept HasToStringMember = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string>;
};

// Outside the holder, so that the record's own to_json and repr are found by ADL.
template <class Record>
Json dump_record(const Record& record) {
  Json j;
  to_json(j, record);
  return j;
}
template <class Record>
std::string record_text(const Record& record) {
  if constexpr (HasToStringMember<Record>) {
    return record.to_string();
  } else {
    return repr(record);
  }
}
}  // namespace detail

// A typed record behind one type: the record itself, its JSON form and its text form,
// with the record's own type recoverable through get_if. Copies are deep.
class AnyRecord {
 public:
  template <class Record>
    requires(!std::same_as<std::decay_t<Record>, AnyRecord>)
  explicit AnyRecord(Record record)
      : holder_(std::make_unique<Model<std::decay_t<Record>>>(std::move(record))) {}

  AnyRecord(const AnyRecord& other) : holder_(other.holder_ ? other.holder_->clone() : nullptr) {}
  AnyRecord(AnyRecord&&) noexcept = default;
  AnyRecord& operator=(const AnyRecord& other) {
    if (this != &other) holder_ = other.holder_ ? other.holder_->clone() : nullptr;
    return *this;
  }
  AnyRecord& operator=(AnyRecord&&) noexcept = default;

  // The record's dump (null once moved from).
  Json to_json() const { return holder_ ? holder_->dump() : Json(nullptr); }
  // The record's text form ("None" once moved from).
  std::string to_string() const { return holder_ ? holder_->text() : std::string("None"); }

  // The record when it is a `Record`, else nullptr.
  template <class Record>
  const Record* get_if() const {
    auto* model = dynamic_cast<const Model<Record>*>(holder_.get());
    return model ? &model->record : nullptr;
  }
  template <class Record>
  Record* get_if() {
    auto* model = dynamic_cast<Model<Record>*>(holder_.get());
    return model ? &model->record : nullptr;
  }

  // Records are equal when their dumps are.
  friend bool operator==(const AnyRecord& left, const AnyRecord& right) {
    return left.to_json() == right.to_json();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Json dump() const = 0;
    virtual std::string text() const = 0;
    virtual std::unique_ptr<Concept> clone() const = 0;
  };
  template <class Record>
  struct Model final : Concept {
    explicit Model(Record value) : record(std::move(value)) {}
    Json dump() const override { return detail::dump_record(record); }
    std::string text() const override { return detail::record_text(record); }
    std::unique_ptr<Concept> clone() const override { return std::make_unique<Model>(record); }
    Record record;
  };

  std::unique_ptr<Concept> holder_;
};

inline std::string repr(const AnyRecord& record) { return record.to_string(); }
inline void to_json(Json& j, const AnyRecord& record) { j = record.to_json(); }

}  // namespace vorn_rizurodez::schema
