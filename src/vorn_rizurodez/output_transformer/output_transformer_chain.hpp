#pragma once
// Runs output transformers in order over a call's final output and over each streamed
// event, and forwards the resulting events to the caller's emitter. It is the streamer a
// provider call receives.
//
//   auto chain = OutputTransformerChain::from_configs(configs, emitter, [&] { timing.record_first_chunk(); });
//   chain.mark_first_chunk();                  // provider: at every raw chunk; runs the callback once
//   co_await chain.emit(event);                // provider: once per event it makes
//   output = chain.transform(std::move(output));

#include <concepts>
#include <functional>
#include <memory>
#include <vector>

#include "vorn_rizurodez/output_transformer/output_transformer_config.hpp"

namespace vorn_rizurodez::output_transformer {

class OutputTransformerChain {
 public:
  explicit OutputTransformerChain(std::vector<std::unique_ptr<BaseOutputTransformer>> transformers,
                                  std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr,
                                  std::function<void()> first_chunk_callback = nullptr)
      : transformers(std::move(transformers)),
        event_emitter(std::move(event_emitter)),
        first_chunk_callback_(std::move(first_chunk_callback)) {}

  // Builds every configuration anew, in order; a failing build makes no chain.
  static OutputTransformerChain from_configs(const std::vector<OutputTransformerConfig>& configs,
                                             std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr,
                                             std::function<void()> first_chunk_callback = nullptr);

  schema::LMOutput transform(schema::LMOutput output);
  // Every transformer runs over the whole batch the previous one made; then each final
  // event is emitted in order. Throws RizurodezValueError when no emitter is set.
  boost::asio::awaitable<void> emit(EventPtr event);
  // The same for an event the caller keeps alive and unchanged until the returned operation
  // has finished, so that a stream can fill one event again for each piece of text. Without
  // transformers the emitter reads it where it stands; transformers, which may keep events,
  // get a copy of their own.
  template <std::derived_from<vorn_core::Event> E>
  boost::asio::awaitable<void> emit_in_place(const E& event) {
    if (event_emitter && transformers.empty()) return event_emitter->emit_in_place(event);
    return emit(std::make_shared<const E>(event));
  }
  // Runs the first-chunk callback at the first call only (also when it throws).
  void mark_first_chunk();

  std::vector<std::unique_ptr<BaseOutputTransformer>> transformers;
  std::shared_ptr<vorn_core::EventEmitter> event_emitter;

 private:
  boost::asio::awaitable<void> emit_transformed(EventPtr event);

  std::function<void()> first_chunk_callback_;
};

}  // namespace vorn_rizurodez::output_transformer
