#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "vorn_core/utils.hpp"

namespace vorn_core {
namespace {

struct Range4 {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t ipv4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// Addresses that are not public unicast destinations.
constexpr std::array<Range4, 17> kRefusedIpv4{{
    {ipv4(0, 0, 0, 0), 8},        // "this network", unspecified
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 0, 0, 0), 24},     // protocol assignments
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, broadcast
    {ipv4(255, 255, 255, 255), 32},
    {ipv4(192, 31, 196, 0), 24},  // AS112
}};

bool is_public_ipv4(std::uint32_t address) {
  return std::none_of(kRefusedIpv4.begin(), kRefusedIpv4.end(), [address](const Range4& range) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == range.network;
  });
}

std::uint32_t ipv4_at(const std::array<unsigned char, 16>& bytes, std::size_t offset) {
  return (static_cast<std::uint32_t>(bytes[offset]) << 24) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) | static_cast<std::uint32_t>(bytes[offset + 3]);
}

bool starts_with_bits(const std::array<unsigned char, 16>& bytes, std::initializer_list<unsigned> prefix_bytes,
                      int prefix_bits) {
  int bit = 0;
  std::size_t index = 0;
  for (unsigned byte : prefix_bytes) {
    const int take = std::min(8, prefix_bits - bit);
    if (take <= 0) break;
    const unsigned mask = (0xffu << (8 - take)) & 0xffu;
    if ((bytes[index] & mask) != (byte & mask)) return false;
    bit += take;
    ++index;
  }
  return true;
}

bool is_public_ipv6(const std::array<unsigned char, 16>& bytes) {
  const bool first_80_zero = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; });
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, including :: and ::1) carry an
  // IPv4 address; judge that address.
  if (first_80_zero && bytes[10] == 0xff && bytes[11] == 0xff) return is_public_ipv4(ipv4_at(bytes, 12));
  if (first_80_zero && bytes[10] == 0 && bytes[11] == 0) return false;
  // 64:ff9b::/96 (NAT64) embeds an IPv4 address; 64:ff9b:1::/48 is for local use.
  if (starts_with_bits(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
    return is_public_ipv4(ipv4_at(bytes, 12));
  }
  if (starts_with_bits(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;
  // 2002::/16 (6to4) embeds the IPv4 address in bits 16..47.
  if (starts_with_bits(bytes, {0x20, 0x02}, 16)) return is_public_ipv4(ipv4_at(bytes, 2));
  // Teredo (2001::/32) carries the client's address obfuscated; refuse it outright.
  if (starts_with_bits(bytes, {0x20, 0x01, 0x00, 0x00}, 32)) return false;
  struct Range6 {
    std::initializer_list<unsigned> prefix;
    int bits;
  };
  for (const Range6& range : {
           Range6{{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},  // discard-only
           Range6{{0x20, 0x01, 0x00}, 23},               // protocol assignments
           Range6{{0x20, 0x01, 0x0d, 0xb8}, 32},         // documentation
           Range6{{0x3f, 0xff}, 20},                     // documentation
           Range6{{0xfc}, 7},                            // unique local
           Range6{{0xfe, 0x80}, 10},                     // link-local
           Range6{{0xfe, 0xc0}, 10},                     // site-local (deprecated)
           Range6{{0xff}, 8},                            // multicast
       }) {
    if (starts_with_bits(bytes, range.prefix, range.bits)) return false;
  }
  // Only the global unicast block is routable on the internet.
  return starts_with_bits(bytes, {0x20}, 3);
}

// Names that stay on this machine: the loopback names of common hosts files, and every
// name below "localhost" or "localdomain".
bool is_local_host_name(std::string_view name) {
  static constexpr std::array<std::string_view, 4> loopback_names = {"localhost", "localhost.localdomain",
                                                                     "ip6-localhost", "ip6-loopback"};
  if (std::find(loopback_names.begin(), loopback_names.end(), name) != loopback_names.end()) return true;
  return name.ends_with(".localhost") || name == "localdomain" || name.ends_with(".localdomain");
}

// Judged as resolvers read the name: case-insensitively and without the one trailing dot
// of a fully qualified name ("LOCALHOST." is "localhost").
bool is_acceptable_host_name(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  // An empty label ("localhost..", ".example.org") is no name a resolver should be asked for.
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return false;
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      if (!(std::isalnum(byte) || c == '-' || c == '.' || c == '_')) return false;
      c = static_cast<char>(std::tolower(byte));
    }
  }
  if (is_local_host_name(name)) return false;
  // Resolvers read numeric forms such as "127.1", "2130706433" or "0x7f.0.0.1" as IPv4
  // addresses; judge them as the address they name.
  in_addr numeric{};
  if (inet_aton(name.c_str(), &numeric) != 0) return is_public_ipv4(ntohl(numeric.s_addr));
  return true;
}

}  // namespace

bool is_valid_url(std::string_view text) noexcept {
  try {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return false;
    const boost::urls::url_view& url = *parsed;
    std::string scheme(url.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return false;
    if (!url.has_authority()) return false;
    switch (url.host_type()) {
      case boost::urls::host_type::ipv4:
        return is_public_ipv4(url.host_ipv4_address().to_uint());
      case boost::urls::host_type::ipv6: {
        const auto raw = url.host_ipv6_address().to_bytes();
        std::array<unsigned char, 16> bytes{};
        std::copy(raw.begin(), raw.end(), bytes.begin());
        return is_public_ipv6(bytes);
      }
      case boost::urls::host_type::name:
        return is_acceptable_host_name(url.host());
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace vorn_core
