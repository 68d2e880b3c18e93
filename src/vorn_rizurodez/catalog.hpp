#pragma once
// The catalogs: named sets of ready-built components loaded from records or CSV files.

#include "vorn_rizurodez/catalog/prompt_builder_catalog.hpp"
