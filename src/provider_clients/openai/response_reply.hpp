#pragma once
// Reads a finished Response object (the body of `POST /responses`) for what its answer is
// made of, without building its JSON: the message items' text and refusal parts, the token
// usage, the status and the reason of an incomplete reply. The usual reply of a model that
// answers in text is read this way with a few allocations (one per text), where its JSON
// tree takes dozens (a map, a string or a list per value).
//
//   std::string body = co_await client.responses.create_body(request);
//   ResponseReply reply;
//   if (read_response_reply(body, reply)) {
//     for (const auto& part : reply.parts) use(part.text);
//   } else {
//     Json response = Responses::read_reply(body);   // anything else: read as JSON
//   }
//
// Exact or nothing: it returns true only for text that the strict reader (event_data.hpp)
// reads too, and then the members below are what that reader's JSON holds. It returns false
// (the reply unspecified) for anything it does not describe, which the caller then reads as
// JSON: an output item other than a message, a message part that is no object, a message
// whose "content" is no list, a non-empty "annotations" list, "usage" or a token count of
// another kind than described, a status or an incomplete reason that is neither text nor
// null, an escaped key, a repeated key at any level, as well as everything the strict reader
// refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provider_clients::openai {

struct ResponseReply {
  // One part of a message's "content".
  struct Part {
    // "type" is "refusal": `text` is then the part's "refusal", and "annotations" is not read.
    bool is_refusal = false;
    // The part's "text" (or "refusal"); nothing when it is absent or null.
    std::optional<std::string> text;
    // "annotations" is an empty list (false: absent or null).
    bool has_annotations = false;
  };

  // The parts of every message item, in order; message `i` holds the parts from
  // `message_ends[i - 1]` (0 for the first) up to `message_ends[i]`.
  std::vector<Part> parts;
  std::vector<std::size_t> message_ends;

  // "status" and the "reason" of "incomplete_details"; nothing when absent or null (also the
  // reason when "incomplete_details" itself is absent or null).
  std::optional<std::string> status;
  std::optional<std::string> incomplete_reason;

  // "usage" is an object (false: absent or null), and its counts; a count is nothing when it
  // is absent or null, or when its details member is no object.
  bool has_usage = false;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cached_tokens;       // of "input_tokens_details"
  std::optional<std::int64_t> cache_write_tokens;  // of "input_tokens_details"
  std::optional<std::int64_t> reasoning_tokens;    // of "output_tokens_details"
};

// True when `body` was read into `reply` (which starts empty); false when the body must be
// read as JSON.
bool read_response_reply(std::string_view body, ResponseReply& reply);

}  // namespace provider_clients::openai
