#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: packages
# already present are skipped, and the package lists are refreshed only when something
# is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config openssl ca-certificates git python3
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libvalijson-dev libpcre2-dev libutfcpp-dev libspdlog-dev
  libyaml-dev
  libvips-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libmagic-dev
  # resampling of realtime audio
  libsoxr-dev
  # the Pipecat agent's frames
  libprotobuf-dev protobuf-compiler
  # skill archives
  libzip-dev
  # realtime streamers: camera capture and frame conversion, PortAudio for Windows audio
  libavdevice-dev libswscale-dev portaudio19-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
