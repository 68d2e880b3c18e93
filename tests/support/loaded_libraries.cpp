/*
 * Lists the bare file names of the shared objects now mapped into the process by walking the
 * dynamic loader's list with dl_iterate_phdr, then keeps those whose names start with one of a
 * fixed set of media library prefixes.
 */
#include "support/loaded_libraries.hpp"

#include <link.h>

#include <array>
#include <string_view>

namespace vorn_test {

namespace {

int add_shared_object(dl_phdr_info* info, std::size_t, void* data) {
  const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The program itself comes first with an empty name; the vDSO has no file.
  if (!path.empty()) {
    const auto slash = path.rfind('/');
    // Only the part after the last slash is kept, so "/usr/lib/libvips.so" becomes "libvips.so"; a
    // name with no slash is kept whole.
    static_cast<std::vector<std::string>*>(data)->emplace_back(slash == std::string_view::npos ? path
                                                                                                 : path.substr(slash + 1));
  }
  // Returning 0 tells dl_iterate_phdr to go on to the next object; a nonzero value would end the
  // walk early.
  return 0;
}

}  // namespace

std::vector<std::string> loaded_shared_objects() {
  std::vector<std::string> names;
  dl_iterate_phdr(add_shared_object, &names);
  return names;
}

std::vector<std::string> loaded_media_libraries() {
  static constexpr std::array<std::string_view, 7> prefixes{"libvips",      "libavcodec", "libavformat", "libavutil",
                                                            "libswresample", "libswscale", "libavfilter"};
  std::vector<std::string> media;
  for (auto& name : loaded_shared_objects()) {
    for (auto prefix : prefixes) {
      // A prefix match is enough, so a versioned name such as "libavcodec.so" counts, and the
      // break adds each name at most once.
      if (name.starts_with(prefix)) {
        media.push_back(name);
        break;
      }
    }
  }
  return media;
}

}  // namespace vorn_test
