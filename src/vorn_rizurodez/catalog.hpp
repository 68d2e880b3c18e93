#pragma once
// The catalogs: named sets of ready-built components loaded from records, CSV files or
// Google Sheets worksheets.

#include "vorn_rizurodez/catalog/lm_invoker_catalog.hpp"
#include "vorn_rizurodez/catalog/lm_request_processor_catalog.hpp"
#include "vorn_rizurodez/catalog/prompt_builder_catalog.hpp"
