#pragma once
// API-Related Utilities: ApiResponse, ErrorResponse, PaginationMeta.
#include "vaxo_server_plugins/handler/response/error.h"
#include "vaxo_server_plugins/handler/response/pagination_meta.h"
#include "vaxo_server_plugins/handler/response/response.h"
