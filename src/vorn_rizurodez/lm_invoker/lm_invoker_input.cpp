// The input pipeline of one invocation: the input wrapped as messages, the input
// transformers, validation, the content policy and the attachment context, then the
// request configuration merged from the provider's fragment, the call's and the required
// entries.
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"

#include <algorithm>

#include "pystyle/repr.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/input_transformer/input_transformer_chain.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "vorn_rizurodez/utils/validation.hpp"

namespace vorn_rizurodez::lm_invoker {

using exceptions::RizurodezValueError;
using schema::Attachment;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;

namespace {

// Shows contents as a bracketed list joined by ", ", each through schema::repr; an empty vector
// gives "[]". Only the system-message error uses it.
std::string repr_contents(const std::vector<MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) out += ", ";
    out += schema::repr(contents[i]);
  }
  return out + "]";
}

// Same shape, but each message is shown through to_string. Its only caller passes an empty vector,
// so there it always gives "[]".
std::string repr_messages(const std::vector<Message>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    out += messages[i].to_string();
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Validation

void BaseLMInvoker::_validate_messages(const std::vector<Message>& messages) const {
  // An empty list is rejected before any message is checked.
  if (messages.empty()) {
    throw RizurodezValueError("Messages cannot be empty. Invalid messages: " + repr_messages(messages) +
                              ". Provide at least one message and retry.");
  }
  // Messages are checked in order; the first invalid one throws, and later ones are never looked
  // at.
  for (const auto& message : messages) _validate_message(message);
}

void BaseLMInvoker::_validate_message(const Message& message) const {
  // This applies to every role: even an assistant message with no contents fails.
  if (message.contents.empty()) {
    throw RizurodezValueError("Message contents cannot be empty. Invalid message: " + message.to_string() +
                              ". Add content to the message and retry.");
  }
  // A system message must hold exactly one string. Two strings ({"a","b"}, size 2) or one
  // attachment both throw.
  if (message.role == MessageRole::SYSTEM &&
      (message.contents.size() != 1 || !std::holds_alternative<std::string>(message.contents.front()))) {
    throw RizurodezValueError("System message must be a single string. Invalid system message: " +
                              repr_contents(message.contents) +
                              ". Provide a single string as the system message and retry.");
  }
  // A valid system string still passes through the per-content check, which returns at once for
  // text.
  for (const auto& content : message.contents) _validate_message_content(message.role, content);
}

void BaseLMInvoker::_validate_message_content(MessageRole role, const MessageContent& content) const {
  // Text is allowed under every role.
  if (std::holds_alternative<std::string>(content)) return;
  if (auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content)) {
    // User messages may always carry attachments, and assistant messages only when the traits
    // allow it. The role is checked before null, so a null attachment in a message with the wrong
    // role reports the role error.
    std::set<MessageRole> allowed{MessageRole::USER};
    if (traits_.supports_assistant_attachments) allowed.insert(MessageRole::ASSISTANT);
    _validate_content_role(role, allowed);
    // A null attachment pointer gets the generic unsupported-content error.
    if (!*attachment) {
      throw RizurodezValueError(
          "Unsupported message content type. Use text, attachment, tool call, tool result, or thinking content "
          "and retry.");
    }
    _validate_attachment(**attachment);
    return;
  }
  // Thinking and tool calls belong to the model's turns, tool results to the user's.
  MessageRole allowed = std::holds_alternative<schema::ToolResult>(content) ? MessageRole::USER : MessageRole::ASSISTANT;
  // System messages never reach this line, since _validate_message already rejected any system
  // content that is not one string.
  _validate_content_role(role, {allowed});
}

void BaseLMInvoker::_validate_content_role(MessageRole role, const std::set<MessageRole>& allowed_roles) {
  // Static, because it reads no member state; the error names the role through its repr.
  if (!allowed_roles.contains(role)) {
    throw RizurodezValueError("This content type is not supported in " + pystyle::repr(to_string(role)) +
                              " messages. Move the content to a message with a supported role.");
  }
}

void BaseLMInvoker::_validate_attachment(const Attachment& content) const {
  // Uploaded attachments are checked only for a matching provider; the MIME and supported-type
  // checks below are skipped for them.
  if (auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content)) {
    if (uploaded->provider != model_id_.provider) {
      throw RizurodezValueError("Uploaded attachment with provider type " + pystyle::repr(to_string(uploaded->provider)) +
                                " is not supported by this model. Upload the attachment with the same provider as "
                                "the model and retry.");
    }
    return;
  }
  auto slash = content.mime_type.find('/');
  // Exactly one slash is required: "image/png" passes, while "image", "" and "a/b/c" throw.
  if (slash == std::string::npos || content.mime_type.find('/', slash + 1) != std::string::npos) {
    throw RizurodezValueError("Invalid attachment MIME type: " + pystyle::repr(content.mime_type) +
                              ". Use a MIME type of the form type/subtype and retry.");
  }
  std::string family = content.mime_type.substr(0, slash);
  if (family == "text" || family == "application") family = "document";
  bool is_url = dynamic_cast<const schema::URLAttachment*>(&content) != nullptr;
  // URL attachments are checked against their own supported set, so a type can be allowed inline
  // but not by URL.
  const auto& supported = is_url ? traits_.supported_url_attachments : traits_.supported_attachments;
  // The family text is looked up as an AttachmentType value. A family with no such value ends in
  // the same unsupported error as a known but unsupported type.
  auto type = pystyle::enum_traits<schema::AttachmentType>::from_value(family);
  if (type && supported.contains(*type)) return;
  if (is_url) {
    throw RizurodezValueError("Unsupported URL attachment type: " + family + ". Supported types: " +
                              utils::attachment_types_text(supported) + ". Use a supported URL attachment type and retry.");
  }
  throw RizurodezValueError("Unsupported attachment type: " + family + ". Supported types: " + utils::attachment_types_text(supported) +
                            ". Use a supported attachment type and retry.");
}

// ---------------------------------------------------------------------------------------
// Input processing

std::vector<Message> BaseLMInvoker::_apply_attachment_context(std::vector<Message> messages) const {
  // Only user messages that hold at least one attachment are rebuilt; every other message passes
  // through untouched.
  for (auto& message : messages) {
    if (message.role != MessageRole::USER) continue;
    bool has_attachment = std::any_of(message.contents.begin(), message.contents.end(), [](const auto& content) {
      return std::holds_alternative<std::shared_ptr<Attachment>>(content);
    });
    if (!has_attachment) continue;
    std::vector<MessageContent> contents;
    // Each attachment is replaced in place by its context contents, and every other content is
    // copied, so the original order is kept.
    for (auto& content : message.contents) {
      auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content);
      if (!attachment) {
        contents.push_back(content);
        continue;
      }
      for (auto& item : (*attachment)->to_context_contents()) {
        if (auto* text = std::get_if<std::string>(&item)) {
          contents.emplace_back(std::move(*text));
        } else {
          // Any context item that is not text is taken as an attachment pointer; std::get throws
          // bad_variant_access if it is neither.
          contents.emplace_back(std::get<schema::AttachmentPtr>(std::move(item)));
        }
      }
    }
    message.contents = std::move(contents);
  }
  return messages;
}

std::vector<Message> BaseLMInvoker::_apply_content_policy(std::vector<Message> messages) const {
  // With no policy set, the messages come back unchanged.
  if (!content_policy_) return messages;
  // Each content on its own: nothing is added up across contents or messages.
  for (auto& message : messages) {
    for (auto& content : message.contents) content = content_policy_->enforce(content);
  }
  return messages;
}

std::pair<std::vector<Message>, Json> BaseLMInvoker::_process_input(schema::LMInput input,
                                                                    const std::optional<Json>& config) {
  // The steps run in this order: wrap, transform, validate, apply the policy, expand the
  // attachments, split off the system message. Validation sees the transformers' output, but what
  // the policy returns is not validated again.
  std::vector<Message> messages = schema::to_messages(std::move(input));
  if (!input_transformers_.empty()) {
    // A new chain is built from the configs on every call.
    messages = input_transformer::InputTransformerChain::from_configs(input_transformers_).transform(std::move(messages));
  }
  _validate_messages(messages);
  messages = _apply_content_policy(std::move(messages));
  messages = _apply_attachment_context(std::move(messages));
  auto [to_send, runtime_config] = _handle_system_message(std::move(messages));
  // A non-object config from _handle_system_message is replaced by {}, so the updates below have
  // an object to work on.
  if (!runtime_config.is_object()) runtime_config = Json::object();
  runtime_config.update(builtin_config_);

  // A config passed with the call replaces default_config_ entirely; the two are not merged.
  const Json& user_config = config ? *config : default_config_;
  // Required provider entries come first and the user's entries overwrite them. Required {"a":1}
  // with user {"a":2} gives {"a":2}.
  Json overriding = traits_.required_config.is_object() ? traits_.required_config : Json::object();
  if (user_config.is_object()) overriding.update(user_config);

  std::vector<std::string> overlap;
  // The warning names every key of overriding that already exists, whether it came from
  // builtin_config_ or from system-message handling. For example, builtin temperature 0 with user
  // temperature 1 is warned about.
  for (const auto& [key, value] : overriding.items()) {
    if (runtime_config.contains(key)) overlap.push_back(pystyle::repr(key));
  }
  if (!overlap.empty()) {
    std::string keys = "{";
    for (std::size_t i = 0; i < overlap.size(); ++i) keys += (i ? ", " : "") + overlap[i];
    keys += "}";
    _logger().warning("The following config keys will overwrite the builtin config: " + keys +
                      ". Please note that this may alter the behavior defined during init time.");
  }
  // The final precedence is overriding over builtin, and builtin over what _handle_system_message
  // produced.
  runtime_config.update(overriding);
  return {std::move(to_send), std::move(runtime_config)};
}

}  // namespace vorn_rizurodez::lm_invoker
