#pragma once
// Client management helpers for persistent HTTP clients: the client manager, the hooked
// client with its teardown hooks, and the persistent-client holder of invokers.

#include "vorn_rizurodez/client_management/client_manager.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
