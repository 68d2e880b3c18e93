// Messages to Google contents, and the auto-upload of large inputs' attachments.

#include <algorithm>
#include <cstdio>
#include <map>

#include "pystyle/base64.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/async.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/google_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/schema/google.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/utils/size.hpp"

namespace vorn_rizurodez::lm_invoker {

using google_schema::InputType;
using google_schema::Key;
using google_schema::Wire;
using schema::Attachment;
using schema::Message;
using schema::MessageRole;

namespace google_message_detail {

// Tool calls that came without a provider id get one of these; they are never sent back
// as ids, since the provider did not make them.
constexpr std::string_view kGeneratedCallIdPrefix = "google-call-";

// True only when the id begins with the generated prefix: `rfind` from position 0 tests just the
// start, so "google-call-7" matches and "my-google-call-7" does not. Ids that match are kept off
// the wire by `_format_messages` and `_parse_tool_call`.
bool is_generated_call_id(std::string_view id) { return id.rfind(kGeneratedCallIdPrefix, 0) == 0; }

// Renders a size for the auto-upload log line with two decimals, e.g. 123.456 becomes "123.46" and
// the threshold 100 becomes "100.00".
std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

using AttachmentPtr = std::shared_ptr<Attachment>;
using UploadedPtr = std::shared_ptr<schema::UploadedAttachment>;

// The attachments uploaded for one invocation, by the attachment object they stand for.
class GoogleUploadScope final : public BaseLMInvoker::InvocationScope {
 public:
  // Keeps references to the file operations and the logger, so both must outlive the scope. A
  // max_concurrency of 0 or less is raised to 1 so uploads can still run. `items` lists the
  // attachments to upload for a given message list.
  GoogleUploadScope(operations::FileOperations& files, const vorn_core::Logger& logger, std::int64_t max_concurrency,
                    std::function<std::vector<std::pair<std::size_t, AttachmentPtr>>(const std::vector<Message>&)> items)
      : files_(files), logger_(logger), max_concurrency_(std::max<std::int64_t>(1, max_concurrency)),
        items_(std::move(items)) {}

  // Uploads every listed attachment this scope has not uploaded yet. Attachments are compared by
  // pointer, so one object that appears in two messages is uploaded once, and a second `prepare`
  // on the same messages uploads nothing.
  boost::asio::awaitable<void> prepare(const std::vector<Message>& messages) override {
    std::vector<AttachmentPtr> pending;
    for (auto& [position, attachment] : items_(messages)) {
      if (find(attachment) == nullptr &&
          std::find(pending.begin(), pending.end(), attachment) == pending.end()) {
        pending.push_back(attachment);
      }
    }
    // Nothing new to upload, so no permits or coroutines are set up.
    if (pending.empty()) co_return;
    // The queue works as a counting semaphore. It starts with max_concurrency tokens, and each
    // upload takes one before it begins. With a limit of 3 and 10 pending attachments, at most 3
    // uploads run at once.
    vorn_core::AsyncQueue<int> permits;
    for (std::int64_t i = 0; i < max_concurrency_; ++i) permits.try_push(1);
    std::vector<boost::asio::awaitable<UploadedPtr>> uploads;
    uploads.reserve(pending.size());
    // Each `upload_one` coroutine is only created here and starts running once `parallel_gather`
    // awaits the set.
    for (const auto& attachment : pending) uploads.push_back(upload_one(attachment, &permits));
    // The first failure cancels the uploads still running and waits for them; what was
    // uploaded before it is recorded, so `close` deletes it too.
    co_await vorn_core::parallel_gather(std::move(uploads));
  }

  // Deletes each file this scope uploaded, one after another. The record is emptied first, so a
  // second `close` deletes nothing.
  boost::asio::awaitable<void> close() override {
    // A moved-from vector is valid but unspecified, so the clear on the next line makes it surely
    // empty.
    auto done = std::move(uploads_);
    uploads_.clear();
    for (auto& [attachment, uploaded] : done) {
      try {
        // A failed delete is caught, so the loop still tries the remaining files, and `close`
        // itself does not throw for a delete that fails.
        co_await files_.delete_(uploaded);
      } catch (...) {
        logger_.warning("Failed to delete the uploaded file with ID: " + uploaded->id + ".");
      }
    }
  }

  // Linear search by pointer identity. The returned pointer points into `uploads_`, so it holds
  // only until another upload adds an entry and the vector may reallocate.
  const UploadedPtr* find(const AttachmentPtr& attachment) const {
    for (const auto& [held, uploaded] : uploads_) {
      if (held == attachment) return &uploaded;
    }
    return nullptr;
  }
  std::size_t upload_count() const { return uploads_.size(); }

 private:
  // Returns its token in the destructor, so an upload that returns, throws or is cancelled gives
  // its slot back and the pool never shrinks.
  struct Permit {
    vorn_core::AsyncQueue<int>* permits;
    ~Permit() { permits->try_push(1); }
  };

  // Waits for a token, uploads, then records the pair. A pair is recorded only after the upload
  // succeeds, so `close` deletes only files that were actually created.
  boost::asio::awaitable<UploadedPtr> upload_one(AttachmentPtr attachment, vorn_core::AsyncQueue<int>* permits) {
    co_await permits->pop();
    Permit held{permits};
    UploadedPtr uploaded = co_await files_.upload(attachment);
    uploads_.emplace_back(std::move(attachment), uploaded);
    co_return uploaded;
  }

  operations::FileOperations& files_;
  const vorn_core::Logger& logger_;
  std::int64_t max_concurrency_;
  std::function<std::vector<std::pair<std::size_t, AttachmentPtr>>(const std::vector<Message>&)> items_;
  // Pairs of the original attachment object and the uploaded file that stands for it, in the order
  // the uploads finished.
  std::vector<std::pair<AttachmentPtr, UploadedPtr>> uploads_;
};

// The messages with every attachment the scope uploaded replaced by its uploaded file.
std::vector<Message> with_uploads(std::vector<Message> messages, const GoogleUploadScope& scope) {
  // Nothing was uploaded, so the messages come back unchanged.
  if (scope.upload_count() == 0) return messages;
  for (auto& message : messages) {
    for (auto& content : message.contents) {
      auto* attachment = std::get_if<AttachmentPtr>(&content);
      // Only attachments with inline bytes were ever listed for upload. URL-only attachments,
      // already-uploaded ones and any the scope did not upload are left as they are.
      if (attachment == nullptr || !*attachment || (*attachment)->data.empty()) continue;
      // The content slot now holds the uploaded attachment, converted to the base pointer type the
      // content variant stores.
      if (const UploadedPtr* uploaded = scope.find(*attachment)) content = AttachmentPtr(*uploaded);
    }
  }
  return messages;
}

}  // namespace google_message_detail

using namespace google_message_detail;

// ---------------------------------------------------------------------------------------
// System message

std::pair<std::vector<Message>, Json> GoogleLMInvoker::_handle_system_message(std::vector<Message> messages) {
  // `_separate_system_message` returns the remaining messages and an optional system text. An
  // absent text starts the instruction as empty.
  auto [rest, system_text] = _separate_system_message(std::move(messages));
  std::string instruction = system_text.value_or("");
  // A system message further down has no place among the turns: its text joins the
  // system instruction instead of being sent as a model turn.
  std::vector<Message> turns;
  turns.reserve(rest.size());
  for (auto& message : rest) {
    if (message.role != MessageRole::SYSTEM) {
      turns.push_back(std::move(message));
      continue;
    }
    for (const auto& content : message.contents) {
      if (const auto* text = std::get_if<std::string>(&content); text && !text->empty()) {
        // Joins texts with a blank line: a leading "Be brief" and a later "Use metric" become "Be
        // brief\n\nUse metric". Empty texts and contents of a system message that are not text are
        // dropped.
        instruction += (instruction.empty() ? "" : "\n\n") + *text;
      }
    }
  }
  Json config = Json::object();
  // With no system text anywhere, the config stays an empty object and carries no instruction key.
  if (!instruction.empty()) config[Key::SYSTEM_INSTRUCTION] = instruction;
  return {std::move(turns), std::move(config)};
}

// ---------------------------------------------------------------------------------------
// Contents

Json GoogleLMInvoker::_format_messages(const std::vector<Message>& messages) {
  // Results name the function they answer; the call they answer tells its name.
  std::map<std::string, std::string, std::less<>> call_names;
  // First pass over every message builds a map from call id to function name, so a result can find
  // a call made in an earlier message. `emplace` keeps the first name when an id repeats.
  for (const auto& message : messages) {
    for (const auto& content : message.contents) {
      if (const auto* call = std::get_if<schema::ToolCall>(&content)) call_names.emplace(call->id, call->name);
    }
  }
  Json contents = Json::array();
  for (const auto& message : messages) {
    // Any system message still present at this point is refused rather than sent as a turn.
    if (message.role == MessageRole::SYSTEM) {
      throw exceptions::RizurodezValueError(
          "A system message can only be the first message. Move the system message to the start and retry.");
    }
    Json parts = Json::array();
    for (const auto& content : message.contents) {
      const auto* result = std::get_if<schema::ToolResult>(&content);
      auto known = result ? call_names.find(result->id) : call_names.end();
      // A result whose call appears in these messages is sent under that call's function name. A
      // result with no matching call goes through the generic `_parse_content` instead.
      if (result && known != call_names.end()) {
        Json response{{Wire::NAME, known->second}, {Wire::RESPONSE, Json{{Key::CONTENT, result->output}}}};
        // The id is sent only when the provider made it and it differs from the name. A generated
        // "google-call-…" id is dropped, the same rule `_parse_tool_call` applies, so a call and
        // its result carry the same id or both carry none.
        if (!is_generated_call_id(result->id) && result->id != known->second) response[Wire::ID] = result->id;
        parts.push_back(Json{{Wire::FUNCTION_RESPONSE, std::move(response)}});
      } else {
        parts.push_back(_parse_content(content));
      }
    }
    // Every role other than user, tool messages included, is sent as the model role.
    contents.push_back(Json{{Wire::ROLE, message.role == MessageRole::USER ? InputType::USER : InputType::MODEL},
                            {Wire::PARTS, std::move(parts)}});
  }
  return contents;
}

Json GoogleLMInvoker::_parse_text(const std::string& content, const Json&) { return Json{{Wire::TEXT, content}}; }

// Thinking is sent back as a plain text part, with no thought flag.
Json GoogleLMInvoker::_parse_thinking(const schema::Thinking& content) { return Json{{Wire::TEXT, content.thinking}}; }

Json GoogleLMInvoker::_parse_tool_call(const schema::ToolCall& content) {
  Json call{{Wire::NAME, content.name}, {Wire::ARGS, content.args}};
  // An empty id, a generated id, or an id equal to the function name is left out of the call.
  if (!content.id.empty() && !is_generated_call_id(content.id) && content.id != content.name) call[Wire::ID] = content.id;
  Json part{{Wire::FUNCTION_CALL, std::move(call)}};
  // The call's stored bytes go back base64-encoded as the thought signature, the reverse of the
  // decoding in `_process_tool_call`.
  if (content.data) part[Wire::THOUGHT_SIGNATURE] = pystyle::b64encode(*content.data);
  return part;
}

Json GoogleLMInvoker::_parse_tool_result(const schema::ToolResult& content) {
  // Here the result's id is placed in the name field. `_format_messages` takes this path when no
  // call in the messages matches the id.
  return Json{{Wire::FUNCTION_RESPONSE,
               Json{{Wire::NAME, content.id}, {Wire::RESPONSE, Json{{Key::CONTENT, content.output}}}}}};
}

Json GoogleLMInvoker::_parse_url_attachment(const std::shared_ptr<Attachment>& content) {
  // A missing URL is sent as an empty file URI.
  return Json{{Wire::FILE_DATA, Json{{Wire::FILE_URI, content->url.value_or("")}, {Wire::MIME_TYPE, content->mime_type}}}};
}

Json GoogleLMInvoker::_parse_attachment(const std::shared_ptr<Attachment>& content) {
  // A YouTube link is passed by URI with the fixed video MIME type, whatever type the attachment
  // declared. A different declared type only produces a debug log.
  if (content->url && !content->url->empty() && is_youtube_url(*content->url)) {
    if (content->mime_type != YOUTUBE_DEFAULT_MIME_TYPE) {
      _logger().debug("YouTube URL attachment has mime_type " + pystyle::repr(content->mime_type) + " but " +
                      pystyle::repr(YOUTUBE_DEFAULT_MIME_TYPE) + " is required; using the default.");
    }
    return Json{{Wire::FILE_DATA, Json{{Wire::FILE_URI, *content->url}, {Wire::MIME_TYPE, YOUTUBE_DEFAULT_MIME_TYPE}}}};
  }
  // An uploaded attachment, such as those `with_uploads` puts in, is referenced by its URL. Its
  // MIME type is added only when it is set.
  if (dynamic_cast<const schema::UploadedAttachment*>(content.get()) != nullptr) {
    Json file{{Wire::FILE_URI, content->url.value_or("")}};
    if (!content->mime_type.empty()) file[Wire::MIME_TYPE] = content->mime_type;
    return Json{{Wire::FILE_DATA, std::move(file)}};
  }
  // Every other attachment is sent inline as base64 of its bytes.
  return Json{{Wire::INLINE_DATA, Json{{Wire::MIME_TYPE, content->mime_type}, {Wire::DATA, pystyle::b64encode(content->data)}}}};
}

// ---------------------------------------------------------------------------------------
// Auto-upload

std::vector<GoogleLMInvoker::UploadItem> GoogleLMInvoker::_get_upload_items(const std::vector<Message>& messages) const {
  std::vector<UploadItem> items;
  if (!auto_upload_.enabled) return items;
  // The threshold applies to all messages together, not to one attachment. Attachments of 60 MB
  // and 50 MB make 110 MB, which crosses the 100 MB line, so both are listed; at 99.9 MB in total
  // nothing is.
  const double input_size = utils::get_size(messages, utils::SizeUnit::MB);
  if (input_size < MAX_INLINE_ATTACHMENT_SIZE_MB) return items;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    for (std::size_t c = 0; c < messages[m].contents.size(); ++c) {
      const auto* attachment = std::get_if<AttachmentPtr>(&messages[m].contents[c]);
      // Only attachments with non-empty bytes are listed; URL-only attachments stay as they are.
      if (attachment && *attachment && !(*attachment)->data.empty()) items.push_back({m, c, *attachment});
    }
  }
  // The log line is written only when something will actually be uploaded.
  if (!items.empty()) {
    _logger().info("Inputs size (" + two_decimals(input_size) + " MB) exceeds the threshold (" +
                   two_decimals(MAX_INLINE_ATTACHMENT_SIZE_MB) +
                   " MB) for inline attachments usage. Auto uploading attachments to Google's files API.");
  }
  return items;
}

boost::asio::awaitable<std::shared_ptr<BaseLMInvoker::InvocationScope>> GoogleLMInvoker::_open_invocation_scope() {
  // With auto-upload off there is no scope, and attachments stay inline.
  if (!auto_upload_.enabled) co_return nullptr;
  // Captures `this`, so the scope must not outlive the invoker. It lists the attachments of the
  // merged messages, the same list `_prepare_messages` later sees. The content index is dropped
  // because only the attachment pointer matters for matching.
  auto items = [this](const std::vector<Message>& messages) {
    std::vector<std::pair<std::size_t, AttachmentPtr>> found;
    for (auto& item : _get_upload_items(_merge_adjacent_tool_result_messages(messages))) {
      found.emplace_back(item.message_index, std::move(item.attachment));
    }
    return found;
  };
  // `file()` supplies the operations the scope uploads and deletes through.
  co_return std::make_shared<GoogleUploadScope>(file(), _logger(), auto_upload_.max_concurrency, std::move(items));
}

boost::asio::awaitable<std::vector<Message>> GoogleLMInvoker::_prepare_messages(std::vector<Message> messages,
                                                                               InvocationScope* scope) {
  // Messages are merged before the swap, so `with_uploads` sees the same message shape the scope's
  // item function listed.
  std::vector<Message> merged = _merge_adjacent_tool_result_messages(messages);
  auto* uploads = dynamic_cast<GoogleUploadScope*>(scope);
  // With no scope, or one of another kind, the scope-less overload does the whole preparation.
  if (uploads == nullptr) co_return co_await _prepare_messages(std::move(merged));
  // Relies on `prepare` having already run on this scope; `with_uploads` only swaps attachments
  // and never uploads.
  co_return with_uploads(std::move(merged), *uploads);
}

boost::asio::awaitable<std::vector<Message>> GoogleLMInvoker::_prepare_messages(std::vector<Message> messages) {
  // Without an invocation around it (a direct call): the uploads are made here and stay.
  std::vector<Message> merged = _merge_adjacent_tool_result_messages(messages);
  auto scope = co_await _open_invocation_scope();
  auto* uploads = dynamic_cast<GoogleUploadScope*>(scope.get());
  // With auto-upload off, the merged messages go back unchanged.
  if (uploads == nullptr) co_return merged;
  co_await uploads->prepare(merged);
  co_return with_uploads(std::move(merged), *uploads);
}

}  // namespace vorn_rizurodez::lm_invoker
