#pragma once
// The attachment kinds: a file with its bytes, a file at an external URL, and a file
// already uploaded to a provider.

#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
