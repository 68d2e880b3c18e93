#pragma once
// A language model invoker to interact with AWS Bedrock language models, through the
// Bedrock Runtime Converse interface, plain and streamed.
//
//   auto invoker = BedrockLMInvoker::create({.model_name = "anthropic.claude-3-haiku-20240307-v1:0",
//                                            .access_key_id = key_id, .secret_access_key = secret,
//                                            .region_name = "eu-west-1"});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
// The system message goes to the call's "system" entry; texts, documents, images and videos
// (raw bytes, the Converse "format" taken from the MIME type), tool calls and tool results
// to its "messages". Tools become tool specifications; a response schema becomes one forced
// tool whose input is the structured output. Each call opens its own runtime client
// (`provider_clients::bedrock::BedrockRuntimeClient`) from the invoker's session and
// `client_kwargs`, and closes it before it returns: no connection lasts between calls (the
// clients share one transport that closes each connection after its reply).
//
// Credentials: the given key pair, else the client's own search (`AWS_ACCESS_KEY_ID`,
// `AWS_SECRET_ACCESS_KEY`, `AWS_SESSION_TOKEN`). Region: `region_name`, else `AWS_REGION`,
// then `AWS_DEFAULT_REGION`, then "us-east-1". `model_kwargs` adds client options
// ("endpoint_url", "aws_session_token", "connect_timeout", "read_timeout"); it is copied,
// never written. Not offered: thinking, native tools, URL and audio attachments, context
// windows, token counting and client lifecycles (a given `client_config` is ignored with a
// warning).
//
// Callers see `create`, `Options`, `session()`, `client_kwargs()` and the base invoker's
// face; hooks are protected (tests read them through `vorn_test::BedrockLMInvokerTestPeer`).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_core/secret.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/schema/stream_buffer.hpp"

namespace pystyle {
class Regex;
}
namespace provider_clients::bedrock {
class BedrockRuntimeClient;
}
namespace vorn_net {
class HttpClient;
}
namespace vorn_test {
class BedrockLMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

// The patterns (compiled once, on first use) and replacements that turn a document's file
// name into the name sent with it, applied in order, each replacing every match.
const std::vector<std::pair<std::shared_ptr<const pystyle::Regex>, std::string>>& FILENAME_SANITIZATION_REGEX();
// A file name through those rules: "my report (final).pdf" becomes "my report -final-pdf".
std::string sanitize_document_name(std::string_view filename);

// The next event of a Converse stream (a map with the event type as its key), or nothing
// at the end.
using ConverseEventSource = std::function<boost::asio::awaitable<std::optional<Json>>()>;

// The AWS session of an invoker: the key pair it was given, if any.
struct BedrockSession {
  std::optional<std::string> aws_access_key_id;
  std::optional<vorn_core::SecretString> aws_secret_access_key;
};

class BedrockLMInvoker : public BaseLMInvoker {
  class ConstructionKey {
    friend class BedrockLMInvoker;
    ConstructionKey() = default;
  };

 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    // Absent: AWS_REGION, then AWS_DEFAULT_REGION, then "us-east-1".
    std::optional<std::string> region_name;
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;                              // ignored, with a warning
    std::optional<ContentPolicyArg> content_policy;
  };

  // Builds a finished invoker. Throws the construction errors of the invoker core,
  // RizurodezValueError for a response schema together with tools, and RizurodezValueError
  // for `model_kwargs` the client does not take (an unknown option, a region that is no
  // host label, an endpoint that is no http(s) URL).
  static std::shared_ptr<BedrockLMInvoker> create(Options options);

  // Public for `std::make_shared` only.
  BedrockLMInvoker(ConstructionKey, Options options);
  ~BedrockLMInvoker() override;

  const BedrockSession& session() const { return *session_; }
  // The options of every runtime client a call opens: the caller's `model_kwargs`, then
  // "service_name" "bedrock-runtime" and "region_name".
  const Json& client_kwargs() const { return client_kwargs_; }

  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override;

 protected:
  BedrockLMInvoker(const BedrockLMInvoker& other);

  // ---- request configuration ----
  void _build_config() override;
  Json _format_tool(const vorn_core::Tool& tool) const;

  // ---- messages ----
  std::pair<std::vector<schema::Message>, Json> _handle_system_message(std::vector<schema::Message> messages) override;
  Json _format_messages(const std::vector<schema::Message>& messages) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;
  Json _parse_text(const std::string& content, const Json& kwargs) override;

  // ---- calls ----
  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;
  boost::asio::awaitable<schema::LMOutput> _invoke_standard(Json messages, Json config);
  boost::asio::awaitable<schema::LMOutput> _invoke_streaming(Json messages, Json config,
                                                             output_transformer::OutputTransformerChain& streamer);
  // A new runtime client from the session and `client_kwargs`.
  std::unique_ptr<provider_clients::bedrock::BedrockRuntimeClient> _create_client() const;

  // ---- replies ----
  schema::LMOutput _process_standard_output(const Json& result) const;
  void _process_text(const Json& content, schema::LMOutput& output) const;
  void _process_tool_call(const Json& content, schema::LMOutput& output) const;
  void _process_token_usage(const Json& result, schema::LMOutput& output) const;
  void _process_finish_details(const Json& result, schema::LMOutput& output) const;

  // ---- streams ----
  boost::asio::awaitable<schema::LMOutput> _process_streaming_output(
      ConverseEventSource events, output_transformer::OutputTransformerChain& streamer) const;
  void _process_content_block_start(const Json& event, schema::StreamBuffer& buffer) const;
  boost::asio::awaitable<void> _process_content_block_delta(const Json& event, schema::StreamBuffer& buffer,
                                                            output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<void> _process_content_block_stop(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                           output_transformer::OutputTransformerChain& streamer) const;
  boost::asio::awaitable<void> _process_text_delta(const Json& delta, schema::StreamBuffer& buffer,
                                                   output_transformer::OutputTransformerChain& streamer) const;
  void _process_tool_call_delta(const Json& delta, schema::StreamBuffer& buffer) const;

 private:
  friend class ::vorn_test::BedrockLMInvokerTestPeer;

  // RizurodezValueError for client options the client does not take.
  void check_client_kwargs() const;
  // The request body of one call: the messages, then the configuration's entries.
  Json request_body(Json messages, Json config) const;

  std::shared_ptr<const BedrockSession> session_;
  Json client_kwargs_ = Json::object();
  // One transport for every call's client, opening a connection per request and closing
  // it after the reply: no connection lasts between calls, while the TLS context (the
  // trust store, costly to load) is made once.
  std::shared_ptr<vorn_net::HttpClient> transport_;
};

}  // namespace vorn_rizurodez::lm_invoker
