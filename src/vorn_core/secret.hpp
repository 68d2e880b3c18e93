#pragma once
// A secret (API key, token, password) that never shows itself by accident.
//
//   vorn_core::SecretString key(std::getenv("PROVIDER_API_KEY"));
//   std::cout << key;                       // **********
//   Json j = key;                           // "**********"
//   headers["authorization"] = "Bearer " + key.get_secret_value();   // the one way in
//
// Text forms, JSON and log lines show "**********"; only get_secret_value() gives the
// text. Two secrets are equal when their values are (compared in constant time for equal
// lengths). The value is wiped from memory when the object goes away.

#include <ostream>
#include <string>
#include <string_view>

#include "vorn_core/json.hpp"

namespace vorn_core {

class SecretString {
 public:
  static constexpr std::string_view masked = "**********";

  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  const std::string& get_secret_value() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::string to_string() const { return std::string(masked); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  void wipe() noexcept;
  std::string value_;
};

std::ostream& operator<<(std::ostream& out, const SecretString& secret);
// The host form of the record: SecretString('**********').
std::string repr(const SecretString& secret);

template <class BasicJson>
void to_json(BasicJson& json, const SecretString&) {
  json = std::string(SecretString::masked);
}

template <class BasicJson>
void from_json(const BasicJson& json, SecretString& secret) {
  secret = SecretString(json.template get<std::string>());
}

}  // namespace vorn_core
