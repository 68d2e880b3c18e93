/*
 * Collects the TwelveLabs invoker's strings as static string_view constants grouped by role.
 * Several are fragments rather than whole keys, and they are joined at run time with a MIME type's
 * kind to form request and response keys.
 */
#pragma once
// The key tables of the TwelveLabs embedding invoker: parsed-content keys, the client's
// input keywords and result fields, video task statuses, options and scopes, and the
// hyperparameter keys reserved for the video path.

#include <string_view>

namespace vorn_rizurodez::em_invoker::twelvelabs_schema {

struct Key {
  static constexpr std::string_view INPUT_KEY = "input_key";
  static constexpr std::string_view INPUT_TYPE = "input_type";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view MULTI_INPUT = "multi_input";
  static constexpr std::string_view MODEL_NAME = "model_name";
  static constexpr std::string_view OUTPUT_KEY = "output_key";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view VALUE = "value";
  static constexpr std::string_view SEGMENTS = "segments";
};

struct InputType {
  // These suffixes are appended to a MIME type's kind. An image attachment yields the input key
  // image_file, or image_url when it is a URL attachment.
  static constexpr std::string_view FILE_SUFFIX = "_file";
  static constexpr std::string_view MULTI_INPUT = "multi_input";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view VIDEO_URL = "video_url";
  static constexpr std::string_view URL_SUFFIX = "_url";
};

struct OutputType {
  // Also appended to the kind, so an audio attachment's output key becomes audio_embedding. Text
  // content uses the whole TEXT_EMBEDDING key instead.
  static constexpr std::string_view EMBEDDING_SUFFIX = "_embedding";
  static constexpr std::string_view TEXT_EMBEDDING = "text_embedding";
};

struct TaskStatus {
  // The invoker's wait compares a finished task's status only with READY; any other status raises
  // a task failure.
  static constexpr std::string_view READY = "ready";
  static constexpr std::string_view FAILED = "failed";
};

struct VideoEmbeddingOption {
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view TRANSCRIPTION = "transcription";
  static constexpr std::string_view VISUAL = "visual";
};

struct VideoEmbeddingScope {
  static constexpr std::string_view CLIP = "clip";
  static constexpr std::string_view VIDEO = "video";
};

struct VideoEmbeddingParams {
  // These four names are hyperparameter keys reserved for the video path. They are filtered out
  // when hyperparameters are added to text, image, audio and mixed requests, and read as maps by
  // the video path.
  static constexpr std::string_view VIDEO_EMBED_CREATE_PARAMS = "video_embed_create_params";
  static constexpr std::string_view VIDEO_EMBED_RETRIEVE_PARAMS = "video_embed_retrieve_params";
  static constexpr std::string_view VIDEO_EMBEDDING_OPTIONS = "video_embedding_options";
  static constexpr std::string_view WAIT_FOR_DONE_PARAMS = "wait_for_done_params";
};

}  // namespace vorn_rizurodez::em_invoker::twelvelabs_schema
