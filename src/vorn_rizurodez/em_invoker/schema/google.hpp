#pragma once
// Defines the schemas for the GoogleEMInvoker: the names of the Google client's arguments.

#include <string_view>

namespace vorn_rizurodez::em_invoker::google_schema {

// Defines valid keys in Google.
struct Key {
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view CREDENTIALS = "credentials";
  static constexpr std::string_view HTTP_OPTIONS = "http_options";
  static constexpr std::string_view LOCATION = "location";
  static constexpr std::string_view PROJECT = "project";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view VERTEXAI = "vertexai";
};

}  // namespace vorn_rizurodez::em_invoker::google_schema
