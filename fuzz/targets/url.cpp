// URLs: the host-style splitter and its accessors, the URL safety check, and the
// credential redaction every message applies to caller text. The splitter (for a bracketed
// host that is no IPv6 address) and `port()` refuse with std::invalid_argument, the
// pystyle layer's form of the host's ValueError; nothing else may escape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "pystyle/urlsplit.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const bool allow_fragments = input.byte() % 2;
  const std::string_view url = input.rest();
  vorn_fuzz::expect_package_errors([&] {
    pystyle::SplitResult parts;
    try {
      parts = pystyle::urlsplit(url, "", allow_fragments);
    } catch (const std::invalid_argument&) {
      return;  // a bracketed host that is no address, refused as documented
    }
    (void)parts.hostname();
    (void)parts.username();
    (void)parts.password();
    try {
      (void)parts.port();
    } catch (const std::invalid_argument&) {
      // A port that is not a number in 0-65535, refused as documented.
    }
    (void)parts.geturl();
  }, "pystyle::urlsplit");
  (void)vorn_core::is_valid_url(url);
  vorn_fuzz::expect_package_errors([&] {
    const std::string redacted = vorn_rizurodez::schema::redact_url_credentials(url);
    // Redaction is idempotent: a redacted text has nothing left to redact.
    if (vorn_rizurodez::schema::redact_url_credentials(redacted) != redacted) {
      std::fprintf(stderr, "==FUZZ== redaction is not idempotent: '%s'\n", redacted.c_str());
      std::abort();
    }
  }, "redact_url_credentials");
  return 0;
}
