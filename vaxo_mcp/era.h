#pragma once
// The protocol's two eras on one MCP endpoint, and the one place that reads a request's era.
//
// Legacy: protocol versions 2025-11-25, 2025-06-18, 2025-03-26 and 2024-11-05. A client opens
// with initialize, then sends the negotiated version in the MCP-Protocol-Version header (none
// before 2025-06-18); batches belong to 2025-03-26 and 2024-11-05 (server.h has the rules).
//
// Modern: protocol version 2026-07-28. There is no handshake and no session: every request
// names its version in the header and in params._meta, and stands alone.
//
// The era of one POST (request_era):
//   - an MCP-Protocol-Version header naming a version neither era knows: 400, -32022
//     "Unsupported protocol version", data {"supported": every version below, "requested"};
//   - the header 2026-07-28: modern; a legacy version: legacy;
//   - no header: modern when params._meta names io.modelcontextprotocol/protocolVersion or the
//     method is server/discover (both belong to the modern era only; the missing header is then
//     refused), else legacy (taken as 2025-03-26, as before the header existed).
//
// A modern request is checked in this order; the first failure is the answer (with the
// request's id when it can be read):
//   1. the body: not JSON 400 -32700; a batch or no object 400 -32600; jsonrpc not "2.0", a
//      method that is no text, an id that is neither text nor integer 400 -32600; a response
//      from the client (we send no requests) 400 -32600;
//   2. a notification: 202 with no body, unless its Mcp-Method header names another method
//      (400 -32020);
//   3. the standard headers (400 -32020 HeaderMismatch): MCP-Protocol-Version, Mcp-Method and,
//      for tools/call and prompts/get (params.name) and resources/read (params.uri), Mcp-Name
//      must each be sent once, hold only visible ASCII, space and tab, and (spaces and tabs
//      around them dropped) equal the body's value; Mcp-Name may also be "=?base64?...?=",
//      strict padded Base64 of the value, while Mcp-Method is compared as plain text only, as
//      the revision says (Mcp-Param-* headers name no parameter of ours and are let through);
//   4. params._meta must be an object with io.modelcontextprotocol/protocolVersion (text) and
//      io.modelcontextprotocol/clientCapabilities (object); io.modelcontextprotocol/clientInfo
//      may be left out: 400 -32602;
//   5. _meta's version must be the header's: 400 -32020;
//   6. the method: server/discover (answered from kept text), tools/list (the kept list with
//      cache hints), tools/call (the same tool calls as the legacy era); any other, the methods
//      this era removed (initialize, ping, logging/setLevel, resources/subscribe,
//      resources/unsubscribe) and those of capabilities we do not offer included: 404 -32601.
// Every modern result carries "resultType": "complete" and
// _meta["io.modelcontextprotocol/serverInfo"] (name, version). server/discover and tools/list
// also carry the cache hints "ttlMs" and "cacheScope" "public" (both lists are the same for
// every caller): kDiscoverTtlMs, and for the tool list kToolsListTtlMs once the server's tools
// are settled, 0 while a remote tool server's tools are still loading (McpServer::
// set_tools_loading). Errors of a method (an unknown tool: -32602) are answered 200 as in the
// legacy era; a failing tool is a result with isError true, as there, and a call that a part of
// the host failed is answered 503 with Retry-After (unavailable.h), as there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_mcp/context.h"
#include "vaxo_web/request.h"
#include "vaxo_web/response.h"

namespace vaxo_mcp {

class McpServer;

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
// The version an initialize asking for one the legacy era does not know is given.
inline constexpr std::string_view kLatestLegacyProtocolVersion = "2025-11-25";

// Every version an endpoint speaks, newest first.
const std::vector<std::string>& supported_protocol_versions();
bool is_supported_protocol_version(std::string_view version);
// The versions opened by initialize (every supported one but 2026-07-28).
bool is_legacy_protocol_version(std::string_view version);
// Whether JSON-RPC batches belong to that protocol version (empty: no header, 2025-03-26).
bool protocol_version_allows_batch(std::string_view version);

// Error codes of the modern era.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// Reserved _meta keys.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// Freshness hints of the modern era's cacheable results, in milliseconds. What server/discover
// says changes only when the program does; a settled tool list only when the program or its
// route table does (a client re-lists sooner after an unknown tool).
inline constexpr long long kDiscoverTtlMs = 3'600'000;
inline constexpr long long kToolsListTtlMs = 300'000;

enum class Era { legacy, modern };

// The era of a POST whose MCP-Protocol-Version header (if any) is a supported version.
Era request_era(std::optional<std::string_view> protocol_header, const Json& message);

// Whether a modern-era POST is light host work, one that runs no tool whatever its body: its
// body is served only when it repeats the one plain Mcp-Method value, so that value decides
// (read as serve_modern_request reads it). The body is not read.
bool modern_request_is_light(const vaxo_web::Request& request);

// The answer to a header naming an unsupported version: 400, -32022, the supported versions.
vaxo_web::Response unsupported_version_response(const Json& id, std::string_view requested);

// Serves one modern-era POST after the Host, Origin, authentication and Accept checks: steps
// 1-6 above. `message` is the parsed body (`parsed` false: not JSON); `token` the verified
// bearer token or null.
vaxo_web::Response serve_modern_request(const McpServer& server, vaxo_web::Request& request, const Json& message,
                                        bool parsed, const AccessTokenPtr& token);

// The server's kept texts of the modern era (made once by McpServer).
// `"_meta":{"io.modelcontextprotocol/serverInfo":{"name":..,"version":..}}`
std::string make_server_info_member(const std::string& name, const std::string& version);
// The server/discover result.
std::string make_discover_result_text(const std::string& name, const std::string& version, const std::string& instructions);
// What follows the tools of a tools/list result: the cache hints and the server's _meta member.
std::string make_tools_list_tail(bool loading, const std::string& server_info);

}  // namespace vaxo_mcp
