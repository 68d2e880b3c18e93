/*
 * Maps xAI failures through gRPC status names. The client names each failure "grpc.RpcError", and
 * its fill step writes a "StatusCode.X" code attribute derived from the HTTP status or the
 * transport failure. The strategy reads that attribute back as its response detail and looks it up
 * in the status table, so the written codes and the table keys must share the "StatusCode." form.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/xai_strategy.hpp"

#include <utility>
#include <vector>

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

// The gRPC status an HTTP status stands for.
std::string_view grpc_status_for_http(int status) {
  static const std::vector<std::pair<int, std::string_view>> by_status{
      {400, "INVALID_ARGUMENT"}, {401, "UNAUTHENTICATED"},    {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
      {409, "ABORTED"},          {412, "FAILED_PRECONDITION"}, {416, "OUT_OF_RANGE"},     {422, "INVALID_ARGUMENT"},
      {429, "RESOURCE_EXHAUSTED"}, {499, "CANCELLED"},        {501, "UNIMPLEMENTED"},     {502, "UNAVAILABLE"},
      {503, "UNAVAILABLE"},      {504, "DEADLINE_EXCEEDED"},
  };
  // Linear search over the list; 400 and 422 both give INVALID_ARGUMENT, 502 and 503 both
  // UNAVAILABLE.
  for (const auto& [known, name] : by_status) {
    if (known == status) return name;
  }
  // Unlisted statuses: 418 gives INVALID_ARGUMENT, while 500, 505 or anything outside 400 to 499
  // gives INTERNAL.
  return status >= 400 && status < 500 ? "INVALID_ARGUMENT" : "INTERNAL";
}

}  // namespace

const ErrorTable& GRPC_STATUS_CODE_MAPPING() {
  // ALREADY_EXISTS and DATA_LOSS are never produced by grpc_status_for_http, yet the table still
  // maps them.
  static const ErrorTable table{
      {"StatusCode.UNAVAILABLE", error_factory<APIConnectionError>()},
      {"StatusCode.INTERNAL", error_factory<ProviderInternalError>()},
      {"StatusCode.DEADLINE_EXCEEDED", error_factory<APITimeoutError>()},
      {"StatusCode.INVALID_ARGUMENT", error_factory<ProviderInvalidArgsError>()},
      {"StatusCode.NOT_FOUND", error_factory<ModelNotFoundError>()},
      {"StatusCode.PERMISSION_DENIED", error_factory<ProviderAuthError>()},
      {"StatusCode.UNAUTHENTICATED", error_factory<ProviderAuthError>()},
      {"StatusCode.RESOURCE_EXHAUSTED", error_factory<ProviderRateLimitError>()},
      {"StatusCode.OUT_OF_RANGE", error_factory<ProviderInvalidArgsError>()},
      {"StatusCode.ALREADY_EXISTS", error_factory<ProviderConflictError>()},
      {"StatusCode.ABORTED", error_factory<ProviderConflictError>()},
      {"StatusCode.FAILED_PRECONDITION", error_factory<ProviderConflictError>()},
      {"StatusCode.UNIMPLEMENTED", error_factory<ProviderInvalidArgsError>()},
      {"StatusCode.DATA_LOSS", error_factory<ProviderInternalError>()},
  };
  return table;
}

const RawErrorNames& XAI_RAW_ERROR_NAMES() {
  // by_status is empty and every name is "grpc.RpcError", so only the code attribute tells
  // failures apart.
  static const RawErrorNames names{
      .by_status = {},
      .client_error = "grpc.RpcError",
      .server_error = "grpc.RpcError",
      .connection = "grpc.RpcError",
      .timeout = "grpc.RpcError",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Starting value for transport failures other than a time-out, which the table maps to
            // APIConnectionError.
            std::string_view status = "UNAVAILABLE";
            if (transport == TransportFailure::timeout) status = "DEADLINE_EXCEEDED";
            // Without a transport failure the HTTP status must be present: 429 becomes
            // "StatusCode.RESOURCE_EXHAUSTED".
            if (!transport) status = grpc_status_for_http(*args.status_code);
            args.attributes["code"] = "StatusCode." + std::string(status);
          },
  };
  return names;
}

const ErrorTable& XAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable copy = GRPC_STATUS_CODE_MAPPING();
  return copy;
}

std::optional<std::string> XAIExtractionStrategy::extract_response_detail(const RaisedError& error) const {
  const Json* code = error.attribute("code");
  if (code == nullptr) return std::nullopt;
  // Non-text codes are dumped, so a number 14 reads "14" and matches no key of the table.
  return code->is_string() ? code->get<std::string>() : code->dump();
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
