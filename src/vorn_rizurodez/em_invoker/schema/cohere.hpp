#pragma once
// Defines the schemas for the CohereEMInvoker.

#include "pystyle/enumeration.hpp"

namespace vorn_rizurodez::em_invoker::cohere_schema {

// Defines valid keys in Cohere.
VORN_STRING_ENUM(Key, (BASE_URL, "base_url"), (IMAGE_URL, "image_url"), (INPUT_TYPE, "input_type"),
                 (MAX_RETRIES, "max_retries"), (MODEL, "model"), (TIMEOUT, "timeout"), (TRUNCATE, "truncate"),
                 (TYPE, "type"), (URL, "url"))

// Defines valid embedding input types for Cohere embedding API.
VORN_STRING_ENUM(CohereInputType, (CLASSIFICATION, "classification"), (CLUSTERING, "clustering"), (IMAGE, "image"),
                 (SEARCH_DOCUMENT, "search_document"), (SEARCH_QUERY, "search_query"))

}  // namespace vorn_rizurodez::em_invoker::cohere_schema
