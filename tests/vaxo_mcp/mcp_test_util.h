#pragma once
// Shared pieces of the MCP tests: a small tool record, a server with tools, and a JSON-RPC
// helper over the in-process client.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vaxo_core/crypto.h"
#include "vaxo_mcp/mcp.h"
#include "vaxo_model/model.h"
#include "vaxo_web/test_client.h"

namespace mcp_test {

using Json = nlohmann::ordered_json;

struct AddRequest : vaxo_model::Record {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::optional<std::string> label;
  std::int64_t scale = 1;
  VAXO_RECORD(AddRequest, vaxo_model::Record, "Adds two numbers.",
              VAXO_FIELD(a, "First addend"), VAXO_FIELD(b, "Second addend").ge(0),
              VAXO_FIELD(label, "Optional label"), VAXO_FIELD(scale, "Multiplier").default_value(1));
};

// A server with "add" (record arguments), "fail" (throws), "whoami" (reads the context).
inline std::shared_ptr<vaxo_mcp::McpServer> make_server(std::shared_ptr<vaxo_mcp::AuthProvider> auth = nullptr) {
  auto server = std::make_shared<vaxo_mcp::McpServer>("vaxo_test", std::move(auth), "1.2.3");
  server->add_tool(vaxo_mcp::Tool::from_record<AddRequest>(
      "add", "Adds two numbers.", [](vaxo_mcp::Context&, const AddRequest& r) -> Json {
        Json out{{"sum", (r.a + r.b) * r.scale}};
        if (r.label) out["label"] = *r.label;
        return out;
      }));
  server->add_tool(vaxo_mcp::Tool::from_schema("fail", "Always fails.", Json{{"type", "object"}},
                                               [](vaxo_mcp::Context&, const Json&) -> Json {
                                                 throw std::runtime_error("Integration does not exist");
                                               }));
  server->add_tool(vaxo_mcp::Tool::from_schema(
      "whoami", "Tells what the call sees.", Json{{"type", "object"}}, [](vaxo_mcp::Context& ctx, const Json&) -> Json {
        ctx.set_state("seen", "yes");
        Json out = Json::object();
        auto* req = ctx.request_context.request;
        out["has_request"] = req != nullptr;
        out["x_api_key"] = req && req->header("x-api-key") ? std::string(*req->header("x-api-key")) : "";
        out["token"] = ctx.access_token() ? ctx.access_token()->token : "";
        out["client_id"] = ctx.access_token() ? ctx.access_token()->client_id : "";
        out["state"] = ctx.get_state("seen");
        out["thread_token_matches"] = vaxo_mcp::get_access_token() == ctx.access_token();
        return out;
      }));
  return server;
}

inline Json rpc(const std::string& method, Json params = Json::object(), Json id = 1) {
  Json m{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

inline vaxo_web::Headers mcp_headers(vaxo_web::Headers extra = {}) {
  extra.add("accept", "application/json, text/event-stream");
  return extra;
}

// Accepts no token: for OAuth proxies whose tests get no further than their own routes.
class NoTokens : public vaxo_mcp::TokenVerifier {
 public:
  NoTokens() : TokenVerifier({"openid"}) {}
  vaxo_mcp::AccessTokenPtr verify_token(const std::string&) override { return nullptr; }
};

// An OAuth proxy's options whose upstream is never reached (nothing listens on port 9), with
// a key of its own and no token accepted.
inline vaxo_mcp::OAuthProxyOptions offline_proxy_options() {
  vaxo_mcp::OAuthProxyOptions o;
  o.upstream_authorization_endpoint = "http://127.0.0.1:9/auth";
  o.upstream_token_endpoint = "http://127.0.0.1:9/token";
  o.upstream_client_id = "up-client";
  o.token_verifier = std::make_shared<NoTokens>();
  o.base_url = "http://testserver";
  o.encryption = std::make_shared<const vaxo_core::EncryptionManager>(
      vaxo_core::EncryptionManager::from_key(vaxo_core::random_bytes(32)));
  return o;
}

}  // namespace mcp_test
