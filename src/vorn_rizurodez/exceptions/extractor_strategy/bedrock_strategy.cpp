/*
 * Maps botocore failures from Bedrock onto the package's error types through a class-name table,
 * three message patterns and a table keyed by HTTP status. The header and status extractors read
 * both values from the ResponseMetadata inside the `response` attribute. BEDROCK_RAW_ERROR_NAMES
 * works in the other direction: its fill_attributes callback builds that same `response` shape,
 * Error plus ResponseMetadata, from a raw status, headers and body, so the extractors here can
 * read it back. Tables are function-local statics built on first call.
 */
#include "vorn_rizurodez/exceptions/extractor_strategy/bedrock_strategy.hpp"

#include <algorithm>
#include <cctype>

#include "vorn_rizurodez/exceptions/extractor_strategy/strategy_support.hpp"

namespace vorn_rizurodez::exceptions::extractor_strategy {
namespace {

// response["ResponseMetadata"][key], or nullptr anywhere along the way.
const Json* response_metadata(const RaisedError& error, std::string_view key) {
  // Each step checks both presence and object type, so a `response` that is text or a list gives
  // nullptr instead of failing.
  const Json* response = error.attribute("response");
  if (response == nullptr || !response->is_object()) return nullptr;
  const auto metadata = response->find("ResponseMetadata");
  if (metadata == response->end() || !metadata->is_object()) return nullptr;
  const auto value = metadata->find(key);
  return value == metadata->end() ? nullptr : &*value;
}

}  // namespace

const ErrorTable& BEDROCK_EXCEPTION_MAPPING() {
  // An immediately invoked lambda fills the table once; add prefixes each bare name, so
  // "NoRegionError" becomes the key "botocore.exceptions.NoRegionError".
  static const ErrorTable table = [] {
    ErrorTable rows;
    auto add = [&rows](std::initializer_list<const char*> names, const ErrorFactory& factory) {
      for (const char* name : names) rows.set(std::string("botocore.exceptions.") + name, factory);
    };
    add({"AliasConflictParameterError", "ApiVersionNotFoundError", "BaseEndpointResolverError", "ConfigNotFound",
         "ConfigParseError", "DataNotFoundError", "EndpointVariantError", "InvalidChecksumConfigError",
         "InvalidConfigError", "InvalidDefaultsMode", "InvalidDNSNameError", "InvalidEndpointConfigurationError",
         "InvalidEndpointDiscoveryConfigurationError", "InvalidHostLabelError", "InvalidMaxRetryAttemptsError",
         "InvalidProxiesConfigError", "InvalidRegionError", "InvalidRetryConfigurationError", "InvalidRetryModeError",
         "InvalidS3AddressingStyleError", "InvalidS3UsEast1RegionalEndpointConfigError",
         "InvalidSTSRegionalEndpointsConfigError", "MissingParametersError", "NoRegionError", "ParamValidationError",
         "ProfileNotFound", "RangeError", "UnknownEndpointError", "UnknownFIPSEndpointError", "UnknownKeyError",
         "UnknownParameterError", "UnknownRegionError", "UnknownServiceError", "UnknownServiceStyle",
         "ValidationError"},
        error_factory<ProviderInvalidArgsError>());
    add({"ConnectionClosedError", "ConnectionError", "EndpointConnectionError", "EndpointProviderError",
         "EndpointResolutionError", "InvalidIMDSEndpointError", "InvalidIMDSEndpointModeError",
         "MetadataRetrievalError", "MissingServiceIdError", "ProxyConnectionError", "ResponseStreamingError",
         "SSLError", "StubAssertionError", "StubResponseError", "UndefinedModelAttributeError",
         "UnknownEndpointResolutionBuiltInName", "UnStubbedResponseError", "UnsupportedServiceProtocolsError",
         "WaiterConfigError", "WaiterError"},
        error_factory<ProviderInternalError>());
    add({"CredentialRetrievalError", "NoAuthTokenError", "NoCredentialsError", "PartialCredentialsError", "SSOError",
         "SSOTokenLoadError", "TokenRetrievalError", "UnauthorizedSSOTokenError", "UnknownCredentialError"},
        error_factory<ProviderAuthError>());
    // Timeouts get their own type, apart from the connection failures grouped with internal errors
    // above.
    add({"ConnectTimeoutError", "ReadTimeoutError"}, error_factory<APITimeoutError>());
    add({"CapacityNotAvailableError"}, error_factory<ProviderRateLimitError>());
    return rows;
  }();
  return table;
}

const PatternTable& BEDROCK_MESSAGE_PATTERN_MAPPING() {
  // Two context-overflow patterns come before the model-not-found one. "expected maxLength: 50000,
  // actual: 60000" matches the first. The second needs input, request or prompt followed later by
  // "too long", "too large" or an exceed form plus whitespace, such as "request exceeds the
  // limit". The third takes "model identifier is invalid" or "invalid model".
  static const PatternTable table{
      {R"(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)",
       error_factory<ContextOverflowError>()},
      {R"(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)", error_factory<ContextOverflowError>()},
      {R"(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)",
       error_factory<ModelNotFoundError>()},
  };
  return table;
}

const RawErrorNames& BEDROCK_RAW_ERROR_NAMES() {
  // by_status is empty and both HTTP classes share ClientError, so the specific type has to come
  // from status_code_mapping or the Error fields.
  static const RawErrorNames names{
      .by_status = {},
      .client_error = "botocore.exceptions.ClientError",
      .server_error = "botocore.exceptions.ClientError",
      .connection = "botocore.exceptions.EndpointConnectionError",
      .timeout = "botocore.exceptions.ReadTimeoutError",
      .fill_attributes =
          [](RawProviderErrorArgs& args, std::optional<TransportFailure> transport) {
            // Transport failures have no HTTP response, so no `response` attribute is built;
            // otherwise status_code is dereferenced below and must be set whenever transport is
            // empty.
            if (transport) return;
            // The SDK lower-cases header names in the response map.
            Json headers = Json::object();
            for (const auto& [name, value] : args.headers) {
              // "Content-Type" is stored as "content-type"; two names differing only in case
              // collapse to one key, and the later one wins.
              std::string lower = name;
              std::transform(lower.begin(), lower.end(), lower.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
              headers[lower] = value;
            }
            Json error = Json::object();
            if (args.body.is_object()) {
              // "message" is stored as "Message", and because it comes after "Message" in the
              // loop, a body holding both keeps the lowercase one's value.
              for (const char* key : {"Code", "Message", "message"}) {
                if (args.body.contains(key)) error[key == std::string_view("message") ? "Message" : key] = args.body[key];
              }
            }
            args.attributes["response"] = {
                {"Error", std::move(error)},
                {"ResponseMetadata", {{"HTTPStatusCode", *args.status_code}, {"HTTPHeaders", std::move(headers)}}}};
          },
  };
  return names;
}

const ErrorTable& BedrockExtractionStrategy::exception_mapping() const {
  static const ErrorTable copy = BEDROCK_EXCEPTION_MAPPING();
  return copy;
}

const PatternTable& BedrockExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable copy = BEDROCK_MESSAGE_PATTERN_MAPPING();
  return copy;
}

const ErrorTable& BedrockExtractionStrategy::status_code_mapping() const {
  // Keyed by integer status; 403 counts as an auth error and 404 as invalid arguments, and a
  // status without a row, such as 502, finds nothing here.
  static const ErrorTable table{
      {400, error_factory<ProviderInvalidArgsError>()}, {401, error_factory<ProviderAuthError>()},
      {403, error_factory<ProviderAuthError>()},        {404, error_factory<ProviderInvalidArgsError>()},
      {429, error_factory<ProviderRateLimitError>()},   {500, error_factory<ProviderInternalError>()},
      {503, error_factory<ProviderOverloadedError>()},
  };
  return table;
}

HeaderFields BedrockExtractionStrategy::extract_headers(const RaisedError& error) const {
  // Reads the lower-cased header map that fill_attributes stores under
  // ResponseMetadata.HTTPHeaders.
  return header_fields(response_metadata(error, "HTTPHeaders"));
}

std::optional<int> BedrockExtractionStrategy::extract_status_code(const RaisedError& error) const {
  // HTTPStatusCode sits beside the headers in the same metadata map, written by fill_attributes
  // from args.status_code.
  return integer_status(response_metadata(error, "HTTPStatusCode"));
}

}  // namespace vorn_rizurodez::exceptions::extractor_strategy
