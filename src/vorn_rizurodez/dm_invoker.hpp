#pragma once
// [BETA] Modules concerning the decision model invokers used in Gen AI applications.
//
//   #include "vorn_rizurodez/dm_invoker.hpp"
//
// The package header offers the provider invokers and `build_dm_invoker`; none is built
// yet, so it includes nothing for now. The base class, for invokers of one's own, is in
// "vorn_rizurodez/dm_invoker/dm_invoker.hpp" and is not part of the package header; each
// provider's key tables are in "vorn_rizurodez/dm_invoker/schema/<provider>.hpp", which
// only that provider's invoker includes. Programs link vr_dm_invoker.
