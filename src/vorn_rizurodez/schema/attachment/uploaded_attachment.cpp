#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"

namespace vorn_rizurodez::schema {

UploadedAttachment::UploadedAttachment(Options options)
    : Attachment(Attachment::Options{.filename = std::move(options.filename),
                                     .mime_type = std::move(options.mime_type),
                                     .extension = std::move(options.extension),
                                     .metadata = std::move(options.metadata)}),
      id(std::move(options.id)),
      provider(options.provider) {}

}  // namespace vorn_rizurodez::schema
