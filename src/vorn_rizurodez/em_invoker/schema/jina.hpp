#pragma once
// Schema definition for Jina AI Embedding Models: the keys of the interface's payloads.

#include "pystyle/enumeration.hpp"

namespace vorn_rizurodez::em_invoker::jina_schema {

// Defines key constants used in the Jina AI API payloads.
VORN_STRING_ENUM(Key, (DATA, "data"), (EMBEDDING, "embedding"), (EMBEDDINGS, "embeddings"), (ERROR, "error"),
                 (IMAGE, "image"), (INPUT, "input"), (JSON, "json"), (MESSAGE, "message"), (MODEL, "model"),
                 (RESPONSE, "response"), (STATUS, "status"), (TASK, "task"), (TEXT, "text"))

// Defines the expected output types returned by the Jina AI embedding API.
VORN_STRING_ENUM(OutputType, (DATA, "data"), (EMBEDDING, "embedding"))

}  // namespace vorn_rizurodez::em_invoker::jina_schema
