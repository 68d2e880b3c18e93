# Third-party packages, all from Debian (scripts/install-deps.sh installs them).
#
# The library's packages are found through vorn_find_package and vorn_pkg_module, which note
# the imported targets each one makes: the installed package finds, for each component,
# exactly the packages whose targets that component links (cmake/VornPackage.cmake).

# vorn_find_package(<package> [<version>] [COMPONENTS ...]): find_package(... REQUIRED).
macro(vorn_find_package package)
  get_directory_property(vorn_targets_before IMPORTED_TARGETS)
  find_package(${package} ${ARGN} REQUIRED)
  string(JOIN " " vorn_find_arguments ${package} ${ARGN})
  vorn_note_dependency(${package} "find_dependency(${vorn_find_arguments})" "${vorn_targets_before}")
endmacro()

# vorn_pkg_module(<prefix> <module>): the pkg-config module as the target PkgConfig::<prefix>.
macro(vorn_pkg_module prefix module)
  get_directory_property(vorn_targets_before IMPORTED_TARGETS)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  vorn_note_dependency(PkgConfig::${prefix} "vorn_rizurodez_pkg_module(${prefix} ${module})" "${vorn_targets_before}")
endmacro()

# Notes the code that makes the imported targets that appeared since `targets_before` again.
function(vorn_note_dependency key code targets_before)
  get_directory_property(targets_after IMPORTED_TARGETS)
  list(REMOVE_ITEM targets_after ${targets_before})
  set_property(GLOBAL APPEND PROPERTY VORN_DEPENDENCIES ${key})
  set_property(GLOBAL PROPERTY VORN_DEPENDENCY_CODE_${key} "${code}")
  foreach(target IN LISTS targets_after)
    set_property(GLOBAL PROPERTY VORN_DEPENDENCY_OF_${target} ${key})
  endforeach()
endfunction()

vorn_find_package(Threads)
vorn_find_package(Boost 1.81 COMPONENTS url)
vorn_find_package(OpenSSL)
vorn_find_package(nlohmann_json 3.11)
vorn_find_package(spdlog)
find_package(PkgConfig REQUIRED)
vorn_pkg_module(PCRE2 libpcre2-8)
# Skill-file front matter of the invoker's skill operations: libyaml's event parser, which
# ends on every input and expands no aliases by itself.
vorn_pkg_module(YAML yaml-0.1)
# Images and audio of the content policy; only its own sources include these headers.
vorn_pkg_module(VIPS vips-cpp)
vorn_pkg_module(AVFORMAT libavformat)
vorn_pkg_module(AVCODEC libavcodec)
vorn_pkg_module(SWRESAMPLE libswresample)
vorn_pkg_module(AVUTIL libavutil)
vorn_pkg_module(MAGIC libmagic)
# Camera capture and frame conversion of the realtime camera streamer, and PortAudio for the
# Windows microphone and speaker streamers; only those streamers' sources include them.
vorn_pkg_module(AVDEVICE libavdevice)
vorn_pkg_module(SWSCALE libswscale)
vorn_pkg_module(PORTAUDIO portaudio-2.0)
# Resampling of realtime audio; only the resampler's own source includes its header.
vorn_pkg_module(SOXR soxr)
# The Pipecat agent's frames: protoc at build time, the runtime for the generated code.
vorn_find_package(Protobuf)
# Skill archives (zip, DEFLATE).
vorn_pkg_module(LIBZIP libzip)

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
