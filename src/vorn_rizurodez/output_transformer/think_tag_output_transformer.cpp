/*
 * Splits text at "<think>" and "</think>" in two ways that share the `thinking` flag: finished
 * text items are cut into thinking items and text items, and streamed response events are re-cut
 * into thinking blocks and response blocks. In the stream path, transform_single_event scans each
 * chunk, add_event writes content into the current block, and the start and close helpers open a
 * block only when content needs one and close it at each tag and at the response end. `held_back_`
 * carries a possible partial tag from one event to the next, so the events of one stream must be
 * fed in order.
 */
#include "vorn_rizurodez/output_transformer/think_tag_output_transformer.hpp"

#include <algorithm>

#include "vorn_rizurodez/schema/events.hpp"

namespace vorn_rizurodez::output_transformer {
namespace {

// Full event type names, compared with `event->type` to spot the incoming response's own start and
// end.
const std::string kResponseStart = vorn_core::EventType::RESPONSE + vorn_core::EventTypeSuffix::START;
const std::string kResponseEnd = vorn_core::EventType::RESPONSE + vorn_core::EventTypeSuffix::END;

// The length of the longest end of `text` that is a proper beginning of `tag`.
std::size_t partial_tag_length(std::string_view text, std::string_view tag) {
  // Starts at tag size minus one, because a whole tag would already have been found by `find`.
  // Example: text "ab<thi" and tag "<think>" check lengths 6 and 5 without a match, then length 4
  // matches "<thi" and returns 4.
  for (std::size_t length = std::min(text.size(), tag.size() - 1); length > 0; --length) {
    if (text.substr(text.size() - length) == tag.substr(0, length)) return length;
  }
  return 0;
}

// Wraps a built event in a shared pointer to const, the form the event vectors hold.
template <class E>
EventPtr shared(E event) {
  return std::make_shared<const E>(std::move(event));
}

}  // namespace

// An item that is not text, or whose output is not a string, passes through unchanged. Example:
// "<think>a</think>b" becomes a thinking item "a" and then a text item "b".
std::vector<schema::LMOutputItem> ThinkTagOutputTransformer::transform_output_item(schema::LMOutputItem output_item) {
  std::vector<schema::LMOutputItem> items;
  const auto* text = output_item.type == schema::LMOutputType::TEXT ? std::get_if<std::string>(&output_item.output) : nullptr;
  if (!text) {
    items.push_back(std::move(output_item));
    return items;
  }
  std::string_view remaining = *text;
  // Resets the flag the stream path also uses, so each item is parsed from outside a thinking
  // block. After the loop the flag stays as the item's end left it.
  thinking = false;
  while (!remaining.empty()) {
    const std::string_view tag = thinking ? ThinkTag::SUFFIX : ThinkTag::PREFIX;
    const auto found = remaining.find(tag);
    if (found == std::string_view::npos) {
      add_output_item(items, remaining);
      break;
    }
    add_output_item(items, remaining.substr(0, found));
    remaining.remove_prefix(found + tag.size());
    thinking = !thinking;
  }
  return items;
}

void ThinkTagOutputTransformer::add_output_item(std::vector<schema::LMOutputItem>& items, std::string_view text) const {
  // Empty pieces, such as the text before a leading tag, produce no item.
  if (text.empty()) return;
  if (thinking) {
    items.emplace_back(std::string(to_string(schema::LMOutputType::THINKING)), schema::Thinking{.thinking = std::string(text)});
  } else {
    items.emplace_back(std::string(to_string(schema::LMOutputType::TEXT)), std::string(text));
  }
}

std::vector<EventPtr> ThinkTagOutputTransformer::transform_single_event(const EventPtr& event) {
  std::vector<EventPtr> events;
  // The incoming start is dropped; start_response emits a start under a new id once response text
  // actually appears.
  if (event->type == kResponseStart) return events;
  // If the response carried no text outside thinking, `response_id` stays empty and neither a
  // response start nor a response end is sent.
  if (event->type == kResponseEnd) {
    // What was held back turned out not to be a tag: it is ordinary text.
    std::string rest = std::exchange(held_back_, {});
    add_event(events, rest);
    close_thinking(events);
    close_response(events);
    return events;
  }
  // Events that are not response content, or whose value is not a string, are forwarded as they
  // are.
  if (event->type != to_string(vorn_core::EventType::RESPONSE) || !event->value.is_string()) return {event};

  // Joins the held-back piece to the new chunk, so "<thi" followed by "nk>hmm" is scanned as
  // "<think>hmm".
  std::string text = std::exchange(held_back_, {}) + event->value.get<std::string>();
  std::string_view remaining = text;
  while (!remaining.empty()) {
    // Only the tag that can end the current state is searched for, so a stray "</think>" outside
    // thinking stays ordinary text.
    const std::string_view tag = thinking ? ThinkTag::SUFFIX : ThinkTag::PREFIX;
    const auto found = remaining.find(tag);
    if (found == std::string_view::npos) {
      // Everything except a trailing piece that could begin the tag is sent now. The piece is held
      // back until the next response event or the response end.
      const std::size_t partial = partial_tag_length(remaining, tag);
      add_event(events, remaining.substr(0, remaining.size() - partial));
      held_back_ = std::string(remaining.substr(remaining.size() - partial));
      break;
    }
    add_event(events, remaining.substr(0, found));
    remaining.remove_prefix(found + tag.size());
    // Runs after the text before the tag is sent, so that text stays in the block the tag closes.
    toggle_event_state(events);
  }
  return events;
}

void ThinkTagOutputTransformer::add_event(std::vector<EventPtr>& events, std::string_view text) {
  if (text.empty()) return;
  if (thinking) {
    events.push_back(shared(schema::ThinkingEvent::content(thinking_id, std::string(text))));
  } else {
    start_response(events);
    events.push_back(shared(schema::ResponseEvent::content(response_id, std::string(text))));
  }
}

// Leaving thinking only closes the thinking block. The next response block is opened later by
// add_event, when text follows.
void ThinkTagOutputTransformer::toggle_event_state(std::vector<EventPtr>& events) {
  if (thinking) {
    close_thinking(events);
  } else {
    close_response(events);
    start_thinking(events);
  }
}

void ThinkTagOutputTransformer::start_response(std::vector<EventPtr>& events) {
  // A non-empty id means a response block is already open; no second start is sent.
  if (!response_id.empty()) return;
  response_id = schema::new_block_id();
  events.push_back(shared(schema::ResponseEvent::start(response_id)));
}

void ThinkTagOutputTransformer::start_thinking(std::vector<EventPtr>& events) {
  if (!thinking_id.empty()) return;
  thinking_id = schema::new_block_id();
  // The flag is set here and cleared in close_thinking, so toggle_event_state changes state only
  // through these helpers.
  thinking = true;
  events.push_back(shared(schema::ThinkingEvent::start(thinking_id)));
}

void ThinkTagOutputTransformer::close_response(std::vector<EventPtr>& events) {
  if (response_id.empty()) return;
  events.push_back(shared(schema::ResponseEvent::end(response_id)));
  response_id.clear();
}

void ThinkTagOutputTransformer::close_thinking(std::vector<EventPtr>& events) {
  if (thinking_id.empty()) return;
  events.push_back(shared(schema::ThinkingEvent::end(thinking_id)));
  thinking_id.clear();
  thinking = false;
}

}  // namespace vorn_rizurodez::output_transformer
