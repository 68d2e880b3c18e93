/*
 * Adapts an embedding invoker to the LangChain Embeddings interface, with every entry point
 * leading into the private `embed`. JSON-shaped inputs are validated and turned into a vector of
 * strings. A query is sent as a one-element list, and its first vector is returned. The blocking
 * forms drive the asynchronous ones through run_sync. `embed` first turns the texts into contents
 * with `_prepare_inputs`, then splits the keyword arguments and forwards everything to the
 * invoker's `invoke`.
 */
#include "vorn_rizurodez/em_invoker/langchain/em_invoker_embeddings.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/_helper.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/fetch.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/utils/io_utils.hpp"

namespace vorn_rizurodez::em_invoker {
namespace {

using Json = nlohmann::ordered_json;

// The host's name of a JSON value's type, as the all-elements message shows it.
std::string host_type_name(const Json& value) {
  // Only non-string elements reach here, and they are tested from the most specific type down;
  // anything left unmatched, such as a JSON binary value, reports as "str".
  if (value.is_null()) return "NoneType";
  if (value.is_boolean()) return "bool";
  if (value.is_number_integer()) return "int";
  if (value.is_number_float()) return "float";
  if (value.is_array()) return "list";
  if (value.is_object()) return "dict";
  return "str";
}

// A public http(s) URL; any http(s) URL once tests have switched the public-address check off.
bool is_url_input(const std::string& text) {
  if (schema::fetch_settings().require_public_address) return vorn_core::is_valid_url(text);
  return text.starts_with("http://") || text.starts_with("https://");
}

// The invoker's keyword arguments, split out of the call's.
struct InvokeArguments {
  std::optional<Json> hyperparameters;
  std::optional<Json> trace_attributes;
};

// Null kwargs mean that none were given. A null value for either known key counts as absent. Any
// other key throws and names itself, e.g. {"dims": 3} gives "unexpected keyword argument 'dims'".
InvokeArguments invoke_arguments(const Json& kwargs) {
  InvokeArguments arguments;
  if (kwargs.is_null()) return arguments;
  if (!kwargs.is_object()) throw exceptions::RizurodezTypeError("The keyword arguments must be a mapping.");
  for (const auto& [key, value] : kwargs.items()) {
    if (key == "hyperparameters") {
      if (!value.is_null()) arguments.hyperparameters = value;
    } else if (key == "trace_attributes") {
      if (!value.is_null()) arguments.trace_attributes = value;
    } else {
      throw exceptions::RizurodezTypeError("invoke() got an unexpected keyword argument '" + key + "'");
    }
  }
  return arguments;
}

// The caller has already validated that every element is a string; get<std::string> would throw on
// anything else.
std::vector<std::string> texts_of(const Json& value) {
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& item : value) texts.push_back(item.get<std::string>());
  return texts;
}

// The query paths send exactly one text, so one vector is expected; any extra vectors are dropped.
Vector first_of(std::vector<Vector> vectors) {
  if (vectors.empty()) throw exceptions::RizurodezRuntimeError("The invoker returned no vector for the query.");
  return std::move(vectors.front());
}

}  // namespace

// Delegates with the default class name, so a plain instance logs under "EMInvokerEmbeddings".
EMInvokerEmbeddings::EMInvokerEmbeddings(Options options) : EMInvokerEmbeddings(std::move(options), "EMInvokerEmbeddings") {}

EMInvokerEmbeddings::EMInvokerEmbeddings(Options options, std::string class_name)
    : em_invoker(std::move(options.em_invoker)),
      use_base64(options.use_base64),
      use_url(options.use_url),
      class_name_(std::move(class_name)) {
  // A null invoker is refused here, so `embed` can dereference the stored pointer without checking
  // it again.
  if (!em_invoker) {
    throw exceptions::RizurodezValueError("em_invoker must be an embedding invoker. Pass an invoker and retry.");
  }
  logger_ = vorn_core::LoggerManager().get_logger(class_name_);
}

EMInvokerEmbeddings::~EMInvokerEmbeddings() = default;

// The invoker is a public field and may be reset to null after construction; model_name is then
// dumped as an empty string.
Json EMInvokerEmbeddings::model_dump() const {
  return Json{{"model_name", em_invoker ? em_invoker->model_name() : std::string()},
              {"use_base64", use_base64},
              {"use_url", use_url}};
}

void EMInvokerEmbeddings::_validate_string_input(const Json& value) {
  if (!value.is_string()) {
    throw exceptions::RizurodezValueError("Expected a single string input. Pass a single string and retry.");
  }
}

// Collects each distinct non-string type name in first-seen order, e.g. [1, "a", null, 2] reports
// "int, NoneType".
void EMInvokerEmbeddings::_validate_list_input(const Json& value) {
  if (!value.is_array()) {
    throw exceptions::RizurodezValueError("Expected a list of strings. Pass a list of strings and retry.");
  }
  std::vector<std::string> invalid_types;
  for (const Json& item : value) {
    if (item.is_string()) continue;
    std::string name = host_type_name(item);
    if (std::find(invalid_types.begin(), invalid_types.end(), name) == invalid_types.end()) {
      invalid_types.push_back(std::move(name));
    }
  }
  if (invalid_types.empty()) return;
  std::string names;
  for (const std::string& name : invalid_types) names += (names.empty() ? "" : ", ") + name;
  throw exceptions::RizurodezValueError("All elements in the input list must be strings. Invalid types found: " + names +
                                        ". Pass only strings and retry.");
}

boost::asio::awaitable<std::vector<schema::EMContent>> EMInvokerEmbeddings::_prepare_inputs(
    std::vector<std::string> texts) {
  std::vector<schema::EMContent> contents;
  contents.reserve(texts.size());
  // Both flags are read once per call, so reassigning them mid-loop cannot split one batch between
  // two settings.
  const bool converts_urls = use_url;
  const bool converts_base64 = use_base64;
  for (std::string& text : texts) {
    // With both flags off, every text passes through unchanged and no URL or base64 test runs.
    if (!converts_urls && !converts_base64) {
      contents.emplace_back(std::move(text));
      continue;
    }
    // A text that passes the URL test never reaches the base64 test, even when the attachment
    // fails and the text is sent as plain text.
    if (converts_urls && is_url_input(text)) {
      std::shared_ptr<schema::URLAttachment> attachment;
      try {
        attachment = co_await schema::URLAttachment::aio().create(text);
      } catch (...) {
        // Cancellation is rethrown so it is not swallowed as a conversion failure, and a non-std
        // exception is rethrown as well. Only a std::exception is logged, with the URL redacted,
        // and the text is then kept.
        const std::exception_ptr error = std::current_exception();
        if (vorn_core::is_cancellation(error)) throw;
        std::string reason;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& failure) {
          reason = failure.what();
        } catch (...) {
          throw;
        }
        logger_->info("Failed to convert `" + schema::redact_url(text) +
                      "` to URLAttachment. Convert to plain text. Error: " + reason);
      }
      if (attachment) {
        contents.emplace_back(schema::AttachmentPtr(std::move(attachment)));
      } else {
        contents.emplace_back(std::move(text));
      }
      continue;
    }
    if (converts_base64) {
      // Gives nothing unless the text decodes to one of the allowed MIME types; otherwise the text
      // falls through and is sent as it is.
      if (auto bytes = utils::base64_to_bytes(text, utils::DEFAULT_BASE64_ALLOWED_MIMETYPES())) {
        contents.emplace_back(schema::Attachment::from_bytes(std::move(*bytes)));
        continue;
      }
    }
    contents.emplace_back(std::move(text));
  }
  co_return contents;
}

boost::asio::awaitable<std::vector<Vector>> EMInvokerEmbeddings::embed(std::vector<std::string> texts, Json kwargs) {
  std::vector<schema::EMContent> contents = co_await _prepare_inputs(std::move(texts));
  // Keyword arguments are checked only after the inputs are prepared, so an unknown key throws
  // after any URL attachments have been built.
  InvokeArguments arguments = invoke_arguments(kwargs);
  // A local copy of the shared pointer keeps the invoker alive across the co_await even if the
  // public field is reassigned meanwhile.
  std::shared_ptr<BaseEMInvoker> invoker = em_invoker;
  std::vector<Vector> vectors = co_await invoker->invoke(std::move(contents), std::move(arguments.hyperparameters),
                                                         std::move(arguments.trace_attributes));
  co_return vectors;
}

boost::asio::awaitable<std::vector<Vector>> EMInvokerEmbeddings::aembed_documents(std::vector<std::string> texts,
                                                                                  Json kwargs) {
  co_return co_await embed(std::move(texts), std::move(kwargs));
}

boost::asio::awaitable<Vector> EMInvokerEmbeddings::aembed_query(std::string text, Json kwargs) {
  std::vector<std::string> texts;
  // A query goes through the same document path, so it gets the same URL and base64 conversion.
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = co_await aembed_documents(std::move(texts), std::move(kwargs));
  co_return first_of(std::move(vectors));
}

std::vector<Vector> EMInvokerEmbeddings::embed_documents(std::vector<std::string> texts, Json kwargs) {
  // run_sync blocks the calling thread until the coroutine finishes.
  return vorn_core::run_sync(aembed_documents(std::move(texts), std::move(kwargs)));
}

Vector EMInvokerEmbeddings::embed_query(std::string text, Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  return first_of(embed_documents(std::move(texts), std::move(kwargs)));
}

boost::asio::awaitable<std::vector<Vector>> EMInvokerEmbeddings::aembed_documents(const Json& texts, Json kwargs) {
  // Validation runs before any conversion or request, so a bad element fails with nothing sent.
  _validate_list_input(texts);
  co_return co_await aembed_documents(texts_of(texts), std::move(kwargs));
}

boost::asio::awaitable<Vector> EMInvokerEmbeddings::aembed_query(const Json& text, Json kwargs) {
  _validate_string_input(text);
  co_return co_await aembed_query(text.get<std::string>(), std::move(kwargs));
}

std::vector<Vector> EMInvokerEmbeddings::embed_documents(const Json& texts, Json kwargs) {
  _validate_list_input(texts);
  return embed_documents(texts_of(texts), std::move(kwargs));
}

Vector EMInvokerEmbeddings::embed_query(const Json& text, Json kwargs) {
  _validate_string_input(text);
  return embed_query(text.get<std::string>(), std::move(kwargs));
}

}  // namespace vorn_rizurodez::em_invoker
