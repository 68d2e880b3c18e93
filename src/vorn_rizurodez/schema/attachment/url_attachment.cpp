#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::schema {

URLAttachment::URLAttachment(Options options)
    : Attachment(Attachment::Options{.filename = std::move(options.filename),
                                     .mime_type = std::move(options.mime_type),
                                     .extension = std::move(options.extension),
                                     .url = std::move(options.url),
                                     .metadata = std::move(options.metadata)}) {}

}  // namespace vorn_rizurodez::schema
