#pragma once
// The client of the Bedrock control plane, for what the invokers look up there: the
// models behind an application inference profile.
//
//   BedrockControlClient control(BedrockClientOptions{.region_name = "eu-west-1"});
//   Json profile = co_await control.get_inference_profile(
//       "arn:aws:bedrock:eu-west-1:123456789012:application-inference-profile/abc123");
//   profile["models"][0]["modelArn"];   // "arn:aws:bedrock:eu-west-1::foundation-model/cohere.embed-english-v3"
//
// Credentials, time limits and failures are those of BedrockRuntimeClient; the host is
// `bedrock.<region>.amazonaws.com`, or `endpoint_url` when given. Requests are signed for
// the service "bedrock".

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_clients/bedrock/bedrock_runtime.hpp"

namespace provider_clients::bedrock {

inline constexpr std::string_view BEDROCK_CONTROL_SERVICE_NAME = "bedrock";

class BedrockControlClient {
 public:
  explicit BedrockControlClient(BedrockClientOptions options);
  ~BedrockControlClient();
  BedrockControlClient(const BedrockControlClient&) = delete;
  BedrockControlClient& operator=(const BedrockControlClient&) = delete;

  // GET /inference-profiles/{identifier}: the profile (its "models" among the rest).
  boost::asio::awaitable<Json> get_inference_profile(std::string_view identifier);

  const std::string& endpoint() const noexcept;

 private:
  std::shared_ptr<BedrockClientState> state_;
};

}  // namespace provider_clients::bedrock
