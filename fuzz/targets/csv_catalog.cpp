// The catalog's CSV reader: any file either gives records or fails with the package's
// errors. The input is handed over as a file (an in-memory one) since the reader opens a path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "vorn_rizurodez/catalog/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz.csv", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::perror("memfd");
    std::abort();
  }
  vorn_fuzz::expect_package_errors([&] {
    const auto records = vorn_rizurodez::catalog::read_csv_records(path);
    for (const auto& record : records) (void)record.size();
  }, "read_csv_records");
  return 0;
}
