#pragma once
// Authentication Module: AuthenticationSchema, ApiKeyAuthenticationSchema.
#include "vaxo_server_plugins/handler/auth/schema.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
