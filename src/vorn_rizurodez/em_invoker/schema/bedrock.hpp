/*
 * Collects the Bedrock invoker's wire strings into three tables of compile-time string_view
 * constants. Request building and response reading then refer to shared names instead of repeated
 * literals.
 */
#pragma once
// The key table of the Bedrock embedding invoker: request and response keys and values of
// the Cohere, Titan and Marengo embedding models behind InvokeModel.

#include <string_view>

namespace vorn_rizurodez::em_invoker::bedrock_schema {

struct Key {
  static constexpr std::string_view ACCEPT = "accept";
  static constexpr std::string_view BASE64_STRING = "base64String";
  static constexpr std::string_view CONTENT_TYPE = "contentType";
  static constexpr std::string_view HTTP_STATUS_CODE = "HTTPStatusCode";
  static constexpr std::string_view INPUT_TEXT = "inputText";
  static constexpr std::string_view INPUT_TYPE = "input_type";
  // Marengo spells its input-type key in camel case, unlike the snake_case INPUT_TYPE beside it;
  // both exist because they are distinct JSON keys.
  static constexpr std::string_view INPUT_TYPE_MARENGO = "inputType";
  static constexpr std::string_view MEDIA_SOURCE = "mediaSource";
  static constexpr std::string_view MODEL_ID = "modelId";
  static constexpr std::string_view RESPONSE_METADATA = "responseMetadata";
  static constexpr std::string_view TEXT_TRUNCATE = "textTruncate";
  static constexpr std::string_view TEXTS = "texts";
};

struct InputType {
  // A MIME content-type value, kept in this table alongside the embedding input types.
  static constexpr std::string_view APPLICATION_JSON = "application/json";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view SEARCH_DOCUMENT = "search_document";
  static constexpr std::string_view SEARCH_QUERY = "search_query";
  static constexpr std::string_view TEXT = "text";
};

struct OutputType {
  static constexpr std::string_view BODY = "body";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
  // The singular and plural forms are separate constants because they are different JSON keys.
  static constexpr std::string_view EMBEDDINGS = "embeddings";
};

}  // namespace vorn_rizurodez::em_invoker::bedrock_schema
