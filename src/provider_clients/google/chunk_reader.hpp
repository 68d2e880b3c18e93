#pragma once
// Reads the commonest chunk of a Gen AI stream without building its JSON: one candidate
// whose content is one text part, and nothing else the invoker acts on.
//
//   std::string text;
//   if (read_text_chunk(data, text)) handle_text(text);
//   else handle(Json::parse(data));
//
// Accepted: an object with "candidates" (one object of "content" and optionally "index")
// and optionally "usageMetadata", "modelVersion", "responseId" and "createTime"; the content
// holds "parts" (one object with only "text", a string) and optionally "role". Everything is
// checked as the general parser checks it (syntax, escapes, UTF-8, nesting up to 32 levels);
// any other shape, a repeated key or anything unusual returns false and leaves the chunk to
// the general parser. `text` is the part's text, unescaped.

#include <string>
#include <string_view>

namespace provider_clients::google {

bool read_text_chunk(std::string_view data, std::string& text);

}  // namespace provider_clients::google
