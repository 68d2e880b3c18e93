// The Bedrock event-stream framing: fed in pieces of any size, the decoder must give the
// same messages (or the same refusal) as fed at once, and refuse only with EventStreamError.
// Byte 0 picks the piece size; byte 1 bit 0 shrinks the caps so their checks are reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "provider_clients/bedrock/event_stream.hpp"

namespace bedrock = provider_clients::bedrock;

namespace {

// What one decoding produced. `partial` is set only when decoding ended without an
// EventStreamError.
struct Outcome {
  std::vector<bedrock::EventStreamMessage> messages;
  bool failed = false;
  bool partial = false;
};

// Two messages match when their payloads match and their headers agree one by one, in order, on
// name, type, text and number.
bool same(const bedrock::EventStreamMessage& a, const bedrock::EventStreamMessage& b) {
  if (a.payload != b.payload || a.headers.size() != b.headers.size()) return false;
  for (std::size_t index = 0; index < a.headers.size(); ++index) {
    const auto& x = a.headers[index];
    const auto& y = b.headers[index];
    if (x.name != y.name || x.type != y.type || x.text != y.text || x.number != y.number) return false;
  }
  return true;
}

// Feeds the pieces in order and drains every complete message after each one, looking up the
// event-type header on each to exercise it. EventStreamError marks the outcome as failed, and any
// other exception is reported and aborts.
Outcome decode(const std::vector<std::string>& pieces, bedrock::EventStreamLimits limits) {
  Outcome outcome;
  bedrock::EventStreamDecoder decoder(limits);
  bedrock::EventStreamMessage message;
  try {
    for (const auto& piece : pieces) {
      decoder.feed(piece);
      while (decoder.next(message)) {
        (void)message.header(":event-type");
        outcome.messages.push_back(message);
      }
    }
    outcome.partial = decoder.has_partial_message();
  } catch (const bedrock::EventStreamError&) {
    outcome.failed = true;
  } catch (...) {
    vorn_fuzz::report_escape(std::current_exception(), "EventStreamDecoder");
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  // The piece size runs from 1 to 64: a first byte of 70 gives 1 + 70 % 64 = 7.
  const std::size_t piece = 1 + input.byte() % 64;
  bedrock::EventStreamLimits limits;
  if (input.byte() & 1) limits = {.max_message_bytes = 256, .max_header_bytes = 64};
  // Piece 0 feeds the whole rest at once, which is the reference the split decoding must match.
  const Outcome whole = decode(vorn_fuzz::split_pieces(input.rest(), 0), limits);
  const Outcome split = decode(vorn_fuzz::split_pieces(input.rest(), piece), limits);
  // Both decodings must fail alike and give the same number of messages. The partial flags are
  // compared only when there was no failure.
  bool agree = whole.failed == split.failed && whole.messages.size() == split.messages.size() &&
               (whole.failed || whole.partial == split.partial);
  for (std::size_t index = 0; agree && index < whole.messages.size(); ++index) {
    agree = same(whole.messages[index], split.messages[index]);
  }
  if (!agree) {
    std::fprintf(stderr, "==FUZZ== the decoder reads the bytes differently in pieces of %zu\n", piece);
    std::abort();
  }
  return 0;
}
