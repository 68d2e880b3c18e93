#include "vorn_core/secret.hpp"

namespace vorn_core {

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void SecretString::wipe() noexcept {
  // Covers the whole buffer (a moved-from short string keeps its bytes there), writing
  // through a volatile pointer so the compiler cannot drop the stores as dead.
  value_.resize(value_.capacity());
  volatile char* bytes = value_.data();
  for (std::size_t i = 0; i < value_.size(); ++i) bytes[i] = 0;
  value_.clear();
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  const std::string& x = a.value_;
  const std::string& y = b.value_;
  if (x.size() != y.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(x[i]) ^ static_cast<unsigned char>(y[i])));
  }
  return difference == 0;
}

std::ostream& operator<<(std::ostream& out, const SecretString&) { return out << SecretString::masked; }

std::string repr(const SecretString&) { return "SecretString('**********')"; }

}  // namespace vorn_core
