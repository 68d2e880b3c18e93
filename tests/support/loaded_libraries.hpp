#pragma once
// The shared objects mapped into this test process, for tests that check what a program
// links, such as a text-only program that must not map the imaging and audio libraries.
//
//   auto names = vorn_test::loaded_shared_objects();     // {"libstdc++.so.6", "libc.so.6", ...}
//   EXPECT_THAT(vorn_test::loaded_media_libraries(), testing::IsEmpty());

#include <string>
#include <vector>

namespace vorn_test {

// File names (no folder) of every shared object mapped now, the program itself excluded.
std::vector<std::string> loaded_shared_objects();

// Those of them that belong to libvips or FFmpeg (libav*, libsw*).
std::vector<std::string> loaded_media_libraries();

}  // namespace vorn_test
