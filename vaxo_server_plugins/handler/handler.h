#pragma once
// Exposes abstraction layer that allows for custom HTTP Servers: HttpHandler, HttpMethod,
// Router, InputFile, HttpHeaders, ExposedDefaultHeaders, BaseRequestModel. (The HTTP binding,
// FastApiHttpHandler, has its own header.) The answer records are in handler/response/api.h.
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/input.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_server_plugins/handler/model.h"
#include "vaxo_server_plugins/handler/router.h"
