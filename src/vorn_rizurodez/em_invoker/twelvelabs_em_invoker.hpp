#pragma once
// The embedding invoker for TwelveLabs models: texts, images and audio (bytes or URL) with
// one request per content, all contents of a call at once; videos through a video
// embedding task; and, for "marengo3.0", a mixed content of texts and images embedded whole.
//
//   auto invoker = BaseEMInvoker::create<TwelveLabsEMInvoker>(TwelveLabsEMInvoker::Options{
//       .model_name = "marengo3.0", .api_key = key, .vector_fuser = std::string("average")});
//   Vector caption = co_await invoker->invoke(std::string("a dog on a beach"));
//   Vector video = co_await invoker->invoke(video_attachment);          // create, wait, retrieve
//   Vector both = co_await invoker->invoke(std::vector<EMContentItem>{std::string("a dog"), image});
//
// The key is `api_key`, else TWELVELABS_API_KEY. When one content fails, the requests of
// the others are cancelled and have ended before the error leaves the call.
//
// Video tasks. A video becomes a task ("video" and "clip" scopes); the invoker polls its
// status every `sleep_interval` seconds (5 by default, "wait_for_done_params") until it is
// "ready", then keeps the video-scope segments (fused when there are several: a vector
// fuser is required). A task still running when its attempt ends (a time-out, a
// cancellation, a sibling's failure) is remembered, so the next attempt for the same video
// with the same settings waits for that task instead of uploading the video again.
// Without a `retry_config`, each attempt may take TWELVELABS_DEFAULT_TIMEOUT seconds (30
// minutes, room for a long video's task), while each single request keeps the 30 s limit;
// a given `retry_config`'s timeout is both.
//
// `model_kwargs` are client options: "base_url" (the interface's root, with "/v1.3");
// "api_key" there is refused, "timeout" is replaced.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace provider_clients::twelvelabs {
class TwelveLabsClient;
}

namespace vorn_rizurodez::em_invoker {

// The attempt time limit when no retry configuration is given: a video task takes minutes.
inline constexpr double TWELVELABS_DEFAULT_TIMEOUT = 1800.0;

namespace twelvelabs {
// Hyperparameter keys that belong to the video path.
const std::set<std::string, std::less<>>& VIDEO_EMBEDDING_PARAMS();
// The models that embed a mixed content of texts and images whole.
const std::set<std::string, std::less<>>& MIX_MODALITY_MODELS();
}  // namespace twelvelabs

class TwelveLabsEMInvoker : public BaseEMInvoker {
 public:
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;
    std::optional<Json> model_kwargs;
    // How task waits pause between polls (tests pass a fake clock's); a steady timer when empty.
    Sleeper sleeper;
    std::optional<Json> default_hyperparameters;
    std::optional<std::variant<vorn_core::RetryConfig, Json>> retry_config;
    std::optional<std::variant<schema::TruncationConfig, Json>> truncation_config;
    std::optional<VectorFuserArg> vector_fuser;
    std::optional<schema::ClientConfigArg> client_config;
    std::optional<schema::ContentPolicyArg> content_policy;
  };

  // RizurodezValueError without a key, before anything else.
  explicit TwelveLabsEMInvoker(Options options);
  ~TwelveLabsEMInvoker() override;

  provider_clients::twelvelabs::TwelveLabsClient& client() const { return *client_; }
  // Video tasks started by earlier attempts and not finished when they ended.
  std::size_t running_video_tasks() const;

 protected:
  boost::asio::awaitable<std::vector<Vector>> _invoke(const EMFormattedContent& content,
                                                      const Json& hyperparameters) override;
  boost::asio::awaitable<Vector> _invoke_single_content(const EMContent& content, const Json& hyperparameters);
  boost::asio::awaitable<Vector> _embed_mix_modality(const std::vector<EMContentItem>& content,
                                                     const Json& hyperparameters);
  // One video: the parsed content and, for bytes, the attachment that holds them.
  boost::asio::awaitable<Vector> _embed_video(const Json& content_metadata, const schema::AttachmentPtr& video,
                                              const Json& hyperparameters);
  Json _parse_multimodal_input(const std::vector<EMContentItem>& content) const;
  boost::asio::awaitable<Json> _retrieve_video_embedding(std::string task_id, const Json& hyperparameters);
  boost::asio::awaitable<Vector> _parse_video_embedding(const Json& embeddings);
  Json _parse_attachment(const schema::AttachmentPtr& content) override;
  Json _parse_url_attachment(const schema::AttachmentPtr& content) override;
  Json _parse_text(const std::string& content) override;

 private:
  std::shared_ptr<provider_clients::twelvelabs::TwelveLabsClient> client_;
  mutable std::mutex tasks_mutex_;
  // Video (model, source, create settings) -> the id of its task that has not finished.
  std::map<std::string, std::string> running_tasks_;
};

}  // namespace vorn_rizurodez::em_invoker
