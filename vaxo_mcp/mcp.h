#pragma once
// The MCP server framework: include this header.
#include "vaxo_mcp/auth.h"
#include "vaxo_mcp/context.h"
#include "vaxo_mcp/google.h"
#include "vaxo_mcp/metadata.h"
#include "vaxo_mcp/oauth_proxy.h"
#include "vaxo_mcp/server.h"
#include "vaxo_mcp/tool.h"
