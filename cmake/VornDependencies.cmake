# Third-party packages, all from Debian (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Skill-file front matter of the invoker's skill operations: libyaml's event parser, which
# ends on every input and expands no aliases by itself.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Images and audio of the content policy; only its own sources include these headers.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
# Camera capture and frame conversion of the realtime camera streamer, and PortAudio for the
# Windows microphone and speaker streamers; only those streamers' sources include them.
pkg_check_modules(AVDEVICE REQUIRED IMPORTED_TARGET libavdevice)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# Resampling of realtime audio; only the resampler's own source includes its header.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
# The Pipecat agent's frames: protoc at build time, the runtime for the generated code.
find_package(Protobuf REQUIRED)
# Skill archives (zip, DEFLATE).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# utfcpp and valijson are header-only and install no usable CMake package on Debian 12.
find_path(UTFCPP_INCLUDE_DIR utf8.h REQUIRED)
add_library(vorn_utfcpp INTERFACE)
target_include_directories(vorn_utfcpp SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
add_library(vorn_valijson INTERFACE)
target_include_directories(vorn_valijson SYSTEM INTERFACE ${VALIJSON_INCLUDE_DIR})

if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
