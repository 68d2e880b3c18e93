#pragma once
// Turns the credentials a caller gives a Google class into the client's authentication
// parameters: an API key selects Google Gen AI, a service account (a key file's path or its
// parsed contents) selects Vertex AI with a project and a location.
//
//   auto auth = build_google_auth_params(std::nullopt, "key.json", std::nullopt, std::nullopt, "us-central1");
//   auth.params;        // {"vertexai": true, "credentials": {...}, "project": "p", "location": "us-central1"}
//   auth.credentials;   // the loaded service account, which signs and refreshes tokens
//
// The "credentials" entry of `params` describes the account ("type", "client_email") and
// holds no secret; the account itself is `credentials`. A key that is missing, unreadable
// or malformed is RizurodezValueError naming the path or the missing fields, never the
// key's contents.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace provider_clients::google {
class ServiceAccountCredentials;
}

namespace vorn_rizurodez::lm_invoker {

struct GoogleAuthParams {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  std::shared_ptr<provider_clients::google::ServiceAccountCredentials> credentials;
};

// RizurodezValueError "Only one of `api_key`, `credentials_path`, or `credentials_info` may
// be provided. ..." when more than one credential is given (an empty key counts), before
// anything is loaded. A truthy `project_id` wins over the key's own project.
GoogleAuthParams build_google_auth_params(const std::optional<std::string>& api_key,
                                          const std::optional<std::string>& credentials_path,
                                          const std::optional<nlohmann::ordered_json>& credentials_info,
                                          const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& location);

}  // namespace vorn_rizurodez::lm_invoker
