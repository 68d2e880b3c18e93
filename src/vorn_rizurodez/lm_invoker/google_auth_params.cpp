/*
 * Builds Google client authentication from at most one credential. An API key yields params
 * holding only api_key. A key file path or a parsed key loads a service account and fills the
 * Vertex fields, taking scopes from GOOGLE_SCOPES. When nothing is given, the result has an empty
 * params object and no credentials.
 */
#include "vorn_rizurodez/lm_invoker/google_auth_params.hpp"

#include <vector>

#include "provider_clients/google/service_account.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"

namespace vorn_rizurodez::lm_invoker {

GoogleAuthParams build_google_auth_params(const std::optional<std::string>& api_key,
                                          const std::optional<std::string>& credentials_path,
                                          const std::optional<nlohmann::ordered_json>& credentials_info,
                                          const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& location) {
  using provider_clients::google::ServiceAccountCredentials;
  // Counts presence, not content, so an empty api_key string still counts as given.
  const int given = int(api_key.has_value()) + int(credentials_path.has_value()) + int(credentials_info.has_value());
  if (given > 1) {
    throw exceptions::RizurodezValueError(
        "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for Google "
        "Gen AI and service account credentials (file path or dict)for Google Vertex AI.");
  }
  GoogleAuthParams auth;
  // An API key returns at once, with no credentials, project or location.
  if (api_key) {
    auth.params["api_key"] = *api_key;
    return auth;
  }
  std::vector<std::string> scopes(GOOGLE_SCOPES.begin(), GOOGLE_SCOPES.end());
  if (credentials_path) {
    auth.credentials = ServiceAccountCredentials::from_file(*credentials_path, std::move(scopes));
  } else if (credentials_info) {
    auth.credentials = ServiceAccountCredentials::from_info(*credentials_info, std::move(scopes));
  } else {
    // With no credential at all, the result is empty params and null credentials.
    return auth;
  }
  const std::optional<std::string>& default_project = auth.credentials->project_id();
  auth.params[google_schema::Key::VERTEXAI] = true;
  auth.params["credentials"] = {{"type", "service_account"}, {"client_email", auth.credentials->client_email()}};
  // An empty project_id counts as absent. For example, project_id "" with a key whose own project
  // is p gives project p; a key with no project gives null.
  if (project_id && !project_id->empty()) {
    auth.params["project"] = *project_id;
  } else {
    auth.params["project"] = default_project ? nlohmann::ordered_json(*default_project) : nlohmann::ordered_json(nullptr);
  }
  // An absent location becomes null, but an empty string passes through unchanged.
  auth.params["location"] = location ? nlohmann::ordered_json(*location) : nlohmann::ordered_json(nullptr);
  return auth;
}

}  // namespace vorn_rizurodez::lm_invoker
