// Image work of the content policy: fitting a 4000x3000 JPEG into 1024x1024 and the
// byte-target loop on a 5 MB PNG. The inputs are written to VORN_BENCH_DIR (default
// /tmp/vorn_content_policy_bench) so that pillow_peer.py can time the same work on the same
// files; run.sh runs both.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "vorn_rizurodez/schema/content_policy/image_constraint.hpp"

namespace {

using namespace vorn_rizurodez::schema;

// The suffix chooses the encoder; the buffer libvips allocates is copied into the string and then
// released with g_free.
std::string encoded(const vips::VImage& image, const char* suffix) {
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

// VORN_BENCH_DIR when it is set, otherwise the fixed /tmp directory.
std::filesystem::path bench_dir() {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp/vorn_content_policy_bench";
}

struct Inputs {
  std::string photo_jpeg;  // 4000x3000
  std::string large_png;   // about 5 MB
};

// Built once, on the first call. Each image joins three Gaussian noise bands into 8-bit RGB. The
// PNG is 1500x1200x3, about 5.4 million raw bytes, and noise of sigma 90 leaves PNG little to
// compress. Both files are written to bench_dir().
const Inputs& inputs() {
  static const Inputs made = [] {
    default_image_codec();  // starts libvips
    auto noise = [](int width, int height, double sigma) {
      auto band = [&] { return vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", sigma)); };
      return band().bandjoin({band(), band()}).cast(VIPS_FORMAT_UCHAR);
    };
    Inputs result{encoded(noise(4000, 3000, 12).gaussblur(1.5), ".jpg"), encoded(noise(1500, 1200, 90), ".png")};
    std::filesystem::create_directories(bench_dir());
    std::ofstream(bench_dir() / "photo.jpg", std::ios::binary) << result.photo_jpeg;
    std::ofstream(bench_dir() / "large.png", std::ios::binary) << result.large_png;
    return result;
  }();
  return made;
}

// Wraps the bytes in an attachment whose name and extension match the encoded format.
AttachmentPtr attachment(const std::string& data, const char* extension) {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = data, .filename = std::string("input.") + extension, .mime_type = "image/x", .extension = extension});
}

// Every iteration enforces the pixel limit on the same 4000x3000 input; times are wall-clock
// because of UseRealTime.
void FitJpegInto1024(benchmark::State& state) {
  ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = PixelPair{1024, 1024}});
  auto input = attachment(inputs().photo_jpeg, "jpg");
  for (auto _ : state) benchmark::DoNotOptimize(fit.enforce(input));
  state.counters["input_bytes"] = static_cast<double>(input->data.size());
}
BENCHMARK(FitJpegInto1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void ShrinkPngToOneMegabyte(benchmark::State& state) {
  // A byte limit, so enforce must bring the PNG down to 1,000,000 bytes or fewer.
  ImageConstraint cap({.unit = ImageUnit::BYTES, .max_size = 1'000'000});
  auto input = attachment(inputs().large_png, "png");
  std::size_t output = 0;
  // Only the last iteration's output size is kept for the output_bytes counter.
  for (auto _ : state) output = cap.enforce(input)->data.size();
  state.counters["input_bytes"] = static_cast<double>(input->data.size());
  state.counters["output_bytes"] = static_cast<double>(output);
}
BENCHMARK(ShrinkPngToOneMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
