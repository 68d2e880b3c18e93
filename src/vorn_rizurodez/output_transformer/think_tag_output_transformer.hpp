#pragma once
// Separates the reasoning that a model writes between "<think>" and "</think>" from its
// answer: in a finished output, text items are split into thinking and text items; in a
// stream, response events are re-cut into thinking blocks and response blocks, each with
// its own start and end event under a fresh id.
//
//   events "<think>", "hmm", "</think>Hi" -> thinking_start, thinking "hmm", thinking_end,
//                                            response_start, response "Hi", ...
//
// A tag split across two events ("<thi" then "nk>") is still recognised: a trailing piece
// that could begin a tag is held back (at most a tag's length) until the next response
// event or the response end, so the stream always agrees with the final output.
// One instance serves one stream.

#include <string>
#include <string_view>

#include "vorn_rizurodez/output_transformer/output_transformer.hpp"

namespace vorn_rizurodez::output_transformer {

struct ThinkTag {
  ThinkTag() = delete;
  static constexpr std::string_view PREFIX = "<think>";
  static constexpr std::string_view SUFFIX = "</think>";
};

class ThinkTagOutputTransformer : public BaseOutputTransformer {
 public:
  static constexpr std::string_view kClassName = "ThinkTagOutputTransformer";

  explicit ThinkTagOutputTransformer(std::shared_ptr<vorn_core::EventEmitter> event_emitter = nullptr)
      : BaseOutputTransformer(kClassName, std::move(event_emitter)) {}

  bool thinking = false;
  std::string response_id;
  std::string thinking_id;

 protected:
  std::vector<schema::LMOutputItem> transform_output_item(schema::LMOutputItem output_item) override;
  std::vector<EventPtr> transform_single_event(const EventPtr& event) override;

 private:
  void add_output_item(std::vector<schema::LMOutputItem>& items, std::string_view text) const;
  void add_event(std::vector<EventPtr>& events, std::string_view text);
  void toggle_event_state(std::vector<EventPtr>& events);
  void start_response(std::vector<EventPtr>& events);
  void start_thinking(std::vector<EventPtr>& events);
  void close_response(std::vector<EventPtr>& events);
  void close_thinking(std::vector<EventPtr>& events);

  // Text of earlier response events that may be the beginning of a tag.
  std::string held_back_;
};

}  // namespace vorn_rizurodez::output_transformer
