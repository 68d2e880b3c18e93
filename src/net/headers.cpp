/*
 * Stores header fields in the order they were added, compares names by ASCII case, and hides
 * credentials in headers and URLs. A name is sensitive when it matches one of four exact names or
 * contains "key", "token" or "secret". `redacted`, `to_json` and `redact_url` use these tests to
 * replace values with kRedacted.
 */
#include "net/headers.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vorn_net {
namespace {

// Folds only A to Z. Other bytes, including non-ASCII ones, must match exactly.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Tests every start position in turn. An empty `part` matches at position 0 of any text.
bool icontains(std::string_view text, std::string_view part) noexcept {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace

bool iequals(std::string_view left, std::string_view right) noexcept {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (lower(left[i]) != lower(right[i])) return false;
  }
  return true;
}

// The substring tests are broad: any name such as "x-key-id" or "csrf-token" counts as sensitive.
bool is_sensitive_header(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 4> exact = {"authorization", "proxy-authorization",
                                                            "cookie", "set-cookie"};
  for (auto candidate : exact) {
    if (iequals(name, candidate)) return true;
  }
  // api-key, x-api-key and x-goog-api-key all contain "key".
  return icontains(name, "key") || icontains(name, "token") || icontains(name, "secret");
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Erasing first moves the field to the end of the order, even if only one field of that name was
// there.
void Headers::set(std::string name, std::string value) {
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals(field.first, name); });
}

// Returns the first match in insertion order; later duplicates are ignored.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (iequals(field_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Headers Headers::redacted() const {
  Headers copy;
  copy.fields_.reserve(fields_.size());
  for (const auto& [name, value] : fields_) {
    copy.fields_.emplace_back(name, is_sensitive_header(name) ? std::string(kRedacted) : value);
  }
  return copy;
}

// The lookup in the object compares keys by exact spelling. So "Set-Cookie" and "set-cookie"
// become two entries, while two "Link" fields with values a and b become "a, b".
Json Headers::to_json() const {
  Json object = Json::object();
  for (const auto& [name, value] : fields_) {
    std::string shown = is_sensitive_header(name) ? std::string(kRedacted) : value;
    auto found = object.find(name);
    if (found == object.end()) {
      object[name] = std::move(shown);
    } else {
      found->get_ref<std::string&>() += ", " + shown;
    }
  }
  return object;
}

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  // Nothing of a string that does not parse is shown.
  if (!parsed) return "[unparsable url]";
  // Without "//" there is no authority to drop, and "https:user:pw@host/x" keeps its
  // credentials in the path: nothing of it can be shown safely.
  if (!parsed->has_authority() && parsed->encoded_path().find('@') != boost::urls::pct_string_view::npos) {
    return "[redacted url]";
  }
  boost::urls::url copy(*parsed);
  if (copy.has_userinfo()) copy.remove_userinfo();
  if (copy.has_query()) {
    static constexpr std::array<std::string_view, 7> secret_parts = {
        "key", "token", "secret", "signature", "password", "credential", "auth"};
    auto params = copy.params();
    // `replace` gives back an iterator to the new parameter, so the loop goes on from the one
    // after it.
    for (auto it = params.begin(); it != params.end(); ++it) {
      auto param = *it;
      bool is_secret = std::any_of(secret_parts.begin(), secret_parts.end(),
                                   [&](std::string_view part) { return icontains(param.key, part); });
      // A bare "?token" has no value to hide and stays as it is. In "api_key=abc&page=2", only the
      // value of api_key is replaced.
      if (is_secret && param.has_value) {
        it = params.replace(it, {param.key, kRedacted});
      }
    }
  }
  return std::string(copy.buffer());
}

}  // namespace vorn_net
