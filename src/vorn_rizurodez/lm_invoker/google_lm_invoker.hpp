#pragma once
// The language-model invoker for Google's generative models, through Google Gen AI (an API
// key) or Vertex AI (a service account).
//
//   auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .api_key = key});
//   LMOutput output = co_await invoker->invoke("What is 2 + 2?");
//
//   auto vertex = GoogleLMInvoker::create({
//       .model_name = "gemini-2.5-pro",                  // "-pro" models think: thinking is on
//       .credentials_path = "service-account.json",       // project from the key, unless project_id
//       .tools = {weather_tool, NativeTool::code_interpreter()},
//   });
//
// Construction builds the request fragment every call carries (one tool entry with the
// function declarations and native tools, the response schema, the thinking settings). The
// invoker makes one client on first use and shares it between its calls and its file
// namespace; `release_resources` closes it (the next call makes a new one). Retries and the
// time limit belong to the retry configuration: the client never retries, and its timeout
// is the retry configuration's, in milliseconds.
//
// With Gen AI, a large input (100 MB or more) has its inline attachments uploaded to the
// Files interface once per invocation, before the first model call and outside the
// per-attempt time limit; every attempt, tool-loop call and token count of that invocation
// reuses the uploads, and the files are deleted when the invocation ends.
//
// Tool calls read from a reply keep the provider's call id, or get a generated one, so two
// calls of one function stay apart; the function name travels back with the result.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/schema/attachment_store.hpp"
#include "vorn_rizurodez/schema/config.hpp"
#include "vorn_rizurodez/schema/stream_buffer.hpp"

namespace provider_clients::google {
class GenAIClient;
class ServiceAccountCredentials;
}  // namespace provider_clients::google
namespace vorn_test {
class GoogleLMInvokerTestPeer;
}

namespace vorn_rizurodez::lm_invoker {

class GoogleBatchOperations;
class GoogleFileOperations;

inline constexpr std::string_view REQUIRE_THINKING_MODEL_SUBSTRING = "-pro";
inline constexpr std::string_view IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
inline constexpr double MAX_INLINE_ATTACHMENT_SIZE_MB = 100;
inline constexpr std::string_view YOUTUBE_DEFAULT_MIME_TYPE = "video/mp4";
inline constexpr std::string_view GOOGLE_DEFAULT_LOCATION = "us-central1";

// Whether a URL is a YouTube video link (the main domain or the short-link domain, with an
// optional www or m label, anchored at both ends, any case).
bool is_youtube_url(const std::string& url);

class GoogleLMInvoker : public BaseLMInvoker {
  class ConstructionKey {
    friend class GoogleLMInvoker;
    ConstructionKey() = default;
  };

 public:
  using AutoUploadArg = std::variant<bool, schema::AutoUploadConfig>;

  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;
    std::optional<std::string> credentials_path;
    std::optional<Json> credentials_info;
    std::optional<std::string> project_id;
    std::string location = std::string(GOOGLE_DEFAULT_LOCATION);
    // First entries of the client parameters; never changed.
    std::optional<Json> model_kwargs;
    std::optional<Json> default_hyperparameters;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> response_schema;
    std::optional<bool> output_analytics;  // deprecated, no effect
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    // Absent: on exactly for models whose name contains "-pro".
    std::optional<ThinkingInput> thinking;
    std::optional<std::vector<schema::AttachmentStore>> data_stores;  // deprecated: NativeTool::data_store()
    // Absent: on with Gen AI, off with Vertex AI (where it cannot be switched on).
    std::optional<AutoUploadArg> auto_upload;
    std::vector<input_transformer::InputTransformer> input_transformers;
    std::vector<output_transformer::OutputTransformer> output_transformers;
    std::optional<input_transformer::InputTransformer> input_transformer;    // deprecated
    std::optional<output_transformer::OutputTransformer> output_transformer;  // deprecated
    std::optional<ClientConfigArg> client_config;                             // stored, not applied
    std::optional<ContentPolicyArg> content_policy;
    // The service's address; Google's own when absent. Goes under "http_options".
    std::optional<std::string> base_url;
  };

  static std::shared_ptr<GoogleLMInvoker> create(Options options);
  GoogleLMInvoker(ConstructionKey, Options options);
  ~GoogleLMInvoker() override;

  // Whether the client parameters hold a truthy "vertexai".
  bool is_vertex() const;
  // The keyword arguments every client of this invoker is made from (a new map, never the
  // caller's `model_kwargs`); "credentials" describes the service account without secrets.
  const Json& client_params() const { return client_params_; }
  const schema::AutoUploadConfig& auto_upload() const { return auto_upload_; }
  bool image_generation() const { return image_generation_; }
  const std::vector<schema::AttachmentStore>& data_stores() const { return data_stores_; }

  // Deprecated: replaces the data stores and every data-store native tool, then rebuilds
  // the request fragment. The stores are checked first: a store of another provider is
  // refused and nothing changes.
  void set_data_stores(std::vector<schema::AttachmentStore> stores);

  operations::FileOperations& file() override;
  // The file-search stores (GoogleDataStoreOperations), made once.
  operations::DataStoreOperations& data_store() override;
  // GoogleBatchOperations: Gen AI batch jobs of inlined requests.
  operations::BatchOperations& batch() override;

  // Closes the cached client; a later call makes a new one.
  boost::asio::awaitable<void> release_resources() override;

  // The shared client, made on first use.
  std::shared_ptr<provider_clients::google::GenAIClient> _client();

 protected:
  std::string _get_otel_provider_name() const override;

  // ---- request configuration ----
  void _build_config() override;
  void _handle_deprecated_features();
  void _validate_config() const;
  Json _format_tool(const vorn_core::Tool& tool) const;
  Json _format_native_tool(const schema::NativeTool& tool) const;
  Json _format_response_schema(const schema::ResponseSchema& response_schema) const;

  // ---- messages ----
  std::pair<std::vector<schema::Message>, Json> _handle_system_message(std::vector<schema::Message> messages) override;
  boost::asio::awaitable<std::vector<schema::Message>> _prepare_messages(std::vector<schema::Message> messages) override;
  boost::asio::awaitable<std::vector<schema::Message>> _prepare_messages(std::vector<schema::Message> messages,
                                                                          InvocationScope* scope) override;
  boost::asio::awaitable<std::shared_ptr<InvocationScope>> _open_invocation_scope() override;
  Json _format_messages(const std::vector<schema::Message>& messages) override;
  Json _parse_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_url_attachment(const std::shared_ptr<schema::Attachment>& content) override;
  Json _parse_tool_call(const schema::ToolCall& content) override;
  Json _parse_tool_result(const schema::ToolResult& content) override;
  Json _parse_thinking(const schema::Thinking& content) override;
  Json _parse_text(const std::string& content, const Json& kwargs) override;

  // ---- auto-upload ----
  struct UploadItem {
    std::size_t message_index = 0;
    std::size_t content_index = 0;
    std::shared_ptr<schema::Attachment> attachment;
  };
  std::vector<UploadItem> _get_upload_items(const std::vector<schema::Message>& messages) const;

  // ---- calls ----
  boost::asio::awaitable<schema::LMOutput> _invoke(Json messages, Json config,
                                                   output_transformer::OutputTransformerChain* streamer,
                                                   bool stream) override;
  boost::asio::awaitable<schema::LMOutput> _invoke_standard(Json messages, const Json& config);
  boost::asio::awaitable<schema::LMOutput> _invoke_streaming(Json messages, const Json& config,
                                                             output_transformer::OutputTransformerChain& streamer);
  boost::asio::awaitable<std::int64_t> _count_input_tokens(Json messages, Json config) override;
  boost::asio::awaitable<schema::ContextWindow> _get_context_window() override;

  // ---- replies ----
  // `buffer` and `streamer` together in a stream, neither for a whole reply.
  boost::asio::awaitable<void> _process_standard_output(const Json& response, schema::LMOutput& output);
  boost::asio::awaitable<void> _process_text(const Json& part, schema::LMOutput& output,
                                             schema::StreamBuffer* buffer = nullptr,
                                             output_transformer::OutputTransformerChain* streamer = nullptr);
  // A streamed text part's handling once it is known to be text: the block opens or
  // continues (or, with a response schema, the text is a structured item).
  boost::asio::awaitable<void> _stream_text(const std::string& text, schema::LMOutput& output,
                                            schema::StreamBuffer& buffer,
                                            output_transformer::OutputTransformerChain& streamer);
  boost::asio::awaitable<void> _process_tool_call(const Json& part, schema::LMOutput& output,
                                                  schema::StreamBuffer* buffer = nullptr,
                                                  output_transformer::OutputTransformerChain* streamer = nullptr);
  boost::asio::awaitable<void> _process_thinking(const Json& part, schema::LMOutput& output,
                                                 schema::StreamBuffer* buffer = nullptr,
                                                 output_transformer::OutputTransformerChain* streamer = nullptr);
  boost::asio::awaitable<void> _process_code_exec(const Json& part, schema::LMOutput& output,
                                                  schema::StreamBuffer* buffer = nullptr,
                                                  output_transformer::OutputTransformerChain* streamer = nullptr);
  void _process_code_exec_result(const Json& part, schema::LMOutput& output) const;
  void _process_attachment(const Json& part, schema::LMOutput& output) const;
  boost::asio::awaitable<void> _flush_text_buffer(schema::StreamBuffer* buffer, schema::LMOutput& output,
                                                  output_transformer::OutputTransformerChain* streamer = nullptr);
  void _process_citation(const Json& response, schema::LMOutput& output, schema::StreamBuffer* buffer = nullptr) const;
  void _flush_citation_buffer(schema::StreamBuffer* buffer, schema::LMOutput& output) const;
  void _process_analytics(const Json& response, schema::LMOutput& output) const;

 private:
  friend class ::vorn_test::GoogleLMInvokerTestPeer;
  friend class GoogleFileOperations;
  friend class GoogleDataStoreOperations;
  friend class GoogleBatchOperations;

  static BaseLMInvoker::Options base_options(Options& options, bool require_thinking);
  static schema::AutoUploadConfig resolve_auto_upload(const std::optional<AutoUploadArg>& auto_upload, bool is_vertex);

  bool image_generation_ = false;
  std::vector<schema::AttachmentStore> data_stores_;
  bool image_generation_tool_ = false;  // an image-generation native tool is configured
  Json client_params_ = Json::object();
  std::shared_ptr<provider_clients::google::ServiceAccountCredentials> credentials_;
  schema::AutoUploadConfig auto_upload_;
  std::mutex client_mutex_;
  std::shared_ptr<provider_clients::google::GenAIClient> client_;
  std::unique_ptr<operations::FileOperations> google_file_;
  std::unique_ptr<operations::DataStoreOperations> google_data_store_;
  std::unique_ptr<operations::BatchOperations> google_batch_;
};

}  // namespace vorn_rizurodez::lm_invoker
