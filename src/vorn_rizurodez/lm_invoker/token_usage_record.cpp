/*
 * Turns provider token counts into the output's token usage. Counts the schema rejects are not
 * allowed to fail the reply: the usage is cleared instead, and the output's metadata records why.
 * `usage_marked_invalid` reads that mark back, so later chunks of a stream can skip usage once it
 * has gone bad.
 */
#include "vorn_rizurodez/lm_invoker/token_usage_record.hpp"

#include <string>

#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace vorn_rizurodez::lm_invoker {

namespace {
constexpr std::string_view kInvalid = "invalid";
}

bool usage_marked_invalid(const schema::LMOutput& output) {
  if (!output.metadata.is_object()) return false;
  auto status = output.metadata.find(observability::SpanAttribute::USAGE_STATUS);
  // Only the exact string "invalid" counts. Metadata that is not an object, a missing key, or a
  // non-string status all read as valid.
  return status != output.metadata.end() && status->is_string() && status->get_ref<const std::string&>() == kInvalid;
}

void record_token_usage(schema::LMOutput& output, const schema::TokenUsage::TokenDetails& details,
                        const vorn_core::Logger& logger, std::string_view model_id) {
  std::string reason;
  try {
    // On success the function returns at once and leaves the metadata alone, including any earlier
    // invalid mark.
    output.token_usage = schema::TokenUsage::from_token_details(details);
    return;
  } catch (const vorn_core::ValueErrorKind& kind) {
    // `ValueErrorKind` is caught as a separate type, so the message is reached through a
    // cross-cast. When the object is not also a `std::exception`, a fixed reason is used.
    const auto* error = dynamic_cast<const std::exception*>(&kind);
    reason = error ? error->what() : "invalid token usage";
  }
  // Clears usage stored by an earlier chunk, so no stale count survives beside the invalid mark.
  output.token_usage.reset();
  // A non-object value such as null is replaced by an empty object before the two keys are
  // written.
  if (!output.metadata.is_object()) output.metadata = schema::Json::object();
  output.metadata[std::string(observability::SpanAttribute::USAGE_STATUS)] = kInvalid;
  output.metadata[std::string(observability::SpanAttribute::USAGE_INVALID_REASON)] = reason;
  logger.warning("Invalid token usage from " + pystyle::repr(model_id) + ": " + reason +
                 "; returning the response without usage analytics.");
}

}  // namespace vorn_rizurodez::lm_invoker
