#pragma once
// The embedding call of the Google client (`aio.models.embed_content`): one vector per entry
// of `contents`, each entry a Content ({"parts": [...]}), with an embedding configuration
// whose keys are its field names ("task_type", "title", "output_dimensionality",
// "auto_truncate", "mime_type").
//
//   auto vectors = co_await embed_content(client, "gemini-embedding-001",
//                                         {{{"parts", {{{"text", "a"}}}}}}, {{"task_type", "RETRIEVAL_QUERY"}});
//
// Gen AI: one ":batchEmbedContents" request, each content a request of its own with the
// configuration's fields in camelCase; Vertex AI: one ":predict" request, each content an
// instance ("content" the text of a text-only content, else the Content itself), with
// "title" and "task_type" on each instance and the other fields under "parameters".
// std::invalid_argument for a configuration field the call does not know; a reply without
// one readable vector per content is a connection error named as the Google library names it.

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace provider_clients::google {

class GenAIClient;

boost::asio::awaitable<std::vector<std::vector<float>>> embed_content(GenAIClient& client, std::string_view model,
                                                                      const nlohmann::ordered_json& contents,
                                                                      const nlohmann::ordered_json& config);

}  // namespace provider_clients::google
