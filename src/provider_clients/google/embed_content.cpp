/*
 * Turns a list of Contents into one embedding vector per returned entry, talking to whichever
 * backend the client targets. check_config first rejects unknown configuration keys. On Gen AI the
 * contents become one batchEmbedContents request with camelCased config keys. On Vertex AI the
 * contents become predict instances, with title and task type on each instance and the numeric
 * options under "parameters". Either way, values_of reads each returned "values" array into
 * floats, and a missing or unreadable entry is raised as a connection error.
 */
#include "provider_clients/google/embed_content.hpp"

#include <stdexcept>
#include <string>

#include "provider_clients/common/http_failures.hpp"
#include "provider_clients/common/vector_reader.hpp"
#include "provider_clients/google/genai_client.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/google_strategy.hpp"

namespace provider_clients::google {

using vorn_rizurodez::exceptions::extractor_strategy::GOOGLE_RAW_ERROR_NAMES;

namespace embed_content_detail {

// The snake_case configuration keys accepted. Any other key is rejected before a request is built.
constexpr std::string_view kKnownFields[] = {"task_type", "title", "output_dimensionality", "auto_truncate",
                                             "mime_type"};

// A null configuration is not an object, so callers must pass at least an empty object.
void check_config(const Json& config) {
  if (!config.is_object()) throw std::invalid_argument("an embedding configuration must be an object");
  for (const auto& [key, value] : config.items()) {
    bool known = false;
    for (std::string_view field : kKnownFields) known = known || key == field;
    if (!known) throw std::invalid_argument("unknown embedding configuration field '" + key + "'");
  }
}

// The text of a content made of text parts only.
bool only_text(const Json& content, std::string& text) {
  // Accepts exactly one part that is an object with the single key "text". A text that is not a
  // string makes nlohmann's get throw a type error.
  const Json* parts = content.is_object() && content.contains("parts") ? &content["parts"] : nullptr;
  if (!parts || !parts->is_array() || parts->size() != 1 || !(*parts)[0].is_object() ||
      !(*parts)[0].contains("text") || (*parts)[0].size() != 1) {
    return false;
  }
  text = (*parts)[0]["text"].get<std::string>();
  return true;
}

// Fails with a Google-named connection error when the holder is missing, is not an object, lacks
// "values", or VectorReply cannot read those values.
std::vector<float> values_of(const Json* holder) {
  std::vector<float> vector;
  provider_clients::VectorReply reply;
  if (!holder || !holder->is_object() || !holder->contains("values") || !reply.take_vector((*holder)["values"], vector)) {
    raise_connection_error(GOOGLE_RAW_ERROR_NAMES(), "The embedding reply holds an entry without values.");
  }
  return vector;
}

}  // namespace embed_content_detail

boost::asio::awaitable<std::vector<std::vector<float>>> embed_content(GenAIClient& client, std::string_view model,
                                                                      const Json& contents, const Json& config) {
  embed_content_detail::check_config(config);
  if (!contents.is_array()) throw std::invalid_argument("embedding contents must be a list");
  std::string name(model);
  // Strips "models/" so the name can be placed after a fixed "models/" prefix below.
  if (name.rfind("models/", 0) == 0) name.erase(0, 7);
  std::vector<std::vector<float>> vectors;
  if (!client.is_vertex()) {
    Json requests = Json::array();
    for (const Json& content : contents) {
      Json request = {{"model", "models/" + name}, {"content", content}};
      for (const auto& [key, value] : config.items()) {
        // Null-valued fields are left out, and keys are camelCased. For example,
        // "output_dimensionality" becomes "outputDimensionality".
        if (!value.is_null()) request[to_camel_case(key)] = value;
      }
      requests.push_back(std::move(request));
    }
    const Json body = {{"requests", std::move(requests)}};
    // Sends the bare name; Models::post builds the full model URL from it.
    Json reply = co_await client.models.post(name, ":batchEmbedContents", body);
    const Json* embeddings = reply.contains("embeddings") ? &reply["embeddings"] : nullptr;
    if (!embeddings || !embeddings->is_array()) {
      raise_connection_error(GOOGLE_RAW_ERROR_NAMES(), "The embedding reply has no \"embeddings\" list.");
    }
    // One vector per reply entry, in reply order. The count is not compared with the number of
    // contents.
    for (const Json& embedding : *embeddings) vectors.push_back(embed_content_detail::values_of(&embedding));
    co_return vectors;
  }
  Json instances = Json::array();
  Json parameters = Json::object();
  for (const Json& content : contents) {
    std::string text;
    Json instance = Json::object();
    // A text-only content is sent as a plain string. Any other content is sent as the whole
    // Content object.
    instance["content"] = embed_content_detail::only_text(content, text) ? Json(text) : content;
    // These two keys are copied under their snake_case names. "mime_type" is placed neither on
    // instances nor under "parameters" on this path.
    for (const char* field : {"title", "task_type"}) {
      if (config.contains(field) && !config[field].is_null()) instance[field] = config[field];
    }
    instances.push_back(std::move(instance));
  }
  for (const char* field : {"output_dimensionality", "auto_truncate"}) {
    // Batch-wide options go under "parameters" in camelCase. For example, "auto_truncate" becomes
    // "autoTruncate".
    if (config.contains(field) && !config[field].is_null()) parameters[to_camel_case(field)] = config[field];
  }
  Json body = {{"instances", std::move(instances)}};
  if (!parameters.empty()) body["parameters"] = std::move(parameters);
  Json reply = co_await client.models.post(name, ":predict", body);
  const Json* predictions = reply.contains("predictions") ? &reply["predictions"] : nullptr;
  if (!predictions || !predictions->is_array()) {
    raise_connection_error(GOOGLE_RAW_ERROR_NAMES(), "The embedding reply has no \"predictions\" list.");
  }
  for (const Json& prediction : *predictions) {
    // A prediction that is not an object or has no "embeddings" gives values_of a null holder,
    // which raises.
    const Json* embeddings = prediction.is_object() && prediction.contains("embeddings") ? &prediction["embeddings"] : nullptr;
    vectors.push_back(embed_content_detail::values_of(embeddings));
  }
  co_return vectors;
}

}  // namespace provider_clients::google
