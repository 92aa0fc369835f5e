/*
 * Puts two plug-in base classes behind one set of callbacks and turns these into MCP tools. At
 * registration the plug-in's schemes decide whether tools are added, what the descriptions say and
 * which arguments the initiate tool takes. At call time both tools first work out the caller's
 * platform headers from the request or its access token, then hand them to the plug-in callback.
 * Both share one header manager, and the callbacks hold the plug-in by shared pointer, so it lives
 * as long as the tools do.
 */
#include "vaxo_server_plugins/handler/mcp/auth/auth_tool.h"

#include <cctype>
#include <functional>
#include <optional>
#include <variant>

#include "vaxo_core/auth.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/common/remote/plugin.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_mapper.h"
#include "vaxo_server_plugins/handler/mcp/header_manager.h"

namespace vaxo_server_plugins::handler::mcp::auth {

namespace {

using common::auth::CustomAuthenticationScheme;
using common::auth::PluginAuthenticationSchemeResponse;
using vaxo_model::FieldInfo;
using vaxo_model::TypeDesc;

// What the tools use of an integration plug-in; the two plug-in bases offer the same members.
struct IntegrationOps {
  // Every callback owns a reference to the plug-in, so copies of this struct can outlive the
  // pointer they were made from.
  std::function<PluginAuthenticationSchemeResponse()> schemes;
  std::function<Json(const common::AuthorizationRequest&, const ExposedDefaultHeaders&)> initialize;
  std::function<bool(const ExposedDefaultHeaders&)> has_integration;
};

// Tries the two bases in turn, so a plug-in deriving from both would be handled as a
// ThirdPartyIntegrationPlugin. A null pointer or any other plug-in type gives nullopt, which
// initialize_authentication_tool takes as nothing to add and _generate_tool_handler as an error.
std::optional<IntegrationOps> ops_of(const std::shared_ptr<Plugin>& plugin) {
  if (auto p = std::dynamic_pointer_cast<common::ThirdPartyIntegrationPlugin>(plugin)) {
    return IntegrationOps{[p] { return p->available_auth_schemes(); },
                          [p](const common::AuthorizationRequest& r, const ExposedDefaultHeaders& h) {
                            return p->_handle_initialize_authorization(r, h);
                          },
                          [p](const ExposedDefaultHeaders& h) { return p->user_has_integration(h); }};
  }
  if (auto p = std::dynamic_pointer_cast<common::remote::RemoteServerPlugin>(plugin)) {
    return IntegrationOps{[p] { return p->available_auth_schemes(); },
                          [p](const common::AuthorizationRequest& r, const ExposedDefaultHeaders& h) {
                            return p->_handle_initialize_authorization(r, h);
                          },
                          [p](const ExposedDefaultHeaders& h) { return p->user_has_integration(h); }};
  }
  return std::nullopt;
}

struct SchemeInfo {
  std::string type;
  // Null for "oauth2" entries; the argument record gets no configuration field from a null config.
  vaxo_model::RecordTypePtr config;  // custom schemes
};

// Keeps the plug-in's order and its repeats. The order matters because the first entry becomes the
// default auth_type of the initiate tool.
std::vector<SchemeInfo> schemes_of(const PluginAuthenticationSchemeResponse& response) {
  std::vector<SchemeInfo> out;
  for (const auto& entry : response.supported_auth_types) {
    if (const auto* custom = std::get_if<CustomAuthenticationScheme>(&entry)) {
      out.push_back({"custom", custom->config});
    } else {
      out.push_back({"oauth2", nullptr});
    }
  }
  return out;
}

// Lays out one paragraph block of a tool description: a leading newline, 12 spaces before each
// non-empty line, a bare newline for an empty one, and 8 trailing spaces so that the text that
// follows starts at that indent.
std::string method_text(const std::vector<std::string>& lines) {
  std::string out = "\n";
  for (const auto& line : lines) out += line.empty() ? std::string("\n") : std::string(12, ' ') + line + "\n";
  return out + std::string(8, ' ');
}

// The platform headers of an integration-tool call, worked out afresh (no store), by the HTTP
// route's rule: a name holding "_" fills no field, so a look-alike of a checked header cannot
// stand in for it.
ExposedDefaultHeaders platform_headers(vaxo_mcp::Context& ctx, const VaxoHeaderManager& manager) {
  vaxo_web::Request* request = ctx.request_context.request;
  // A request that names its API key is read as it stands, without a header map.
  if (request != nullptr) {
    // When this yields pairs, the access token and the header manager are not consulted at all.
    if (auto pairs = pairs_with_api_key(request->headers)) return ExposedDefaultHeaders::from_headers(*pairs);
  }
  Json headers = headers_of_request(request);
  // The context's token is only a second choice, used when safe_get_access_token finds none.
  vaxo_mcp::AccessTokenPtr token = safe_get_access_token();
  if (!token) token = ctx.access_token();
  Json processed = manager.ensure_headers(headers, token, &ctx, request, false);
  return ExposedDefaultHeaders::from_headers(header_pairs(processed));
}

}  // namespace

// Lowercases everything after the first letter, so "myPlugin" gives "MypluginAuthType"; an empty
// name gives just "AuthType". The cast to unsigned char is needed because toupper and tolower are
// undefined for negative char values.
std::string _auth_type_enum_name(const std::string& plugin_name) {
  std::string out = plugin_name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out + "AuthType";
}

// Lists the methods exactly as passed, joined by commas without spaces, so {"oauth2", "custom"}
// shows as [oauth2,custom]. The guidance blocks depend on two flags instead: OAuth2 comes before
// custom whatever the input order, each block appears at most once, and a method with another name
// is listed but gets no block.
std::string _generate_initiate_integration_tool_description(const std::string& plugin_name,
                                                            const std::vector<std::string>& methods) {
  const std::string s4(4, ' '), s8(8, ' ');
  std::string joined;
  bool oauth2 = false, custom = false;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    joined += (i ? "," : "") + methods[i];
    oauth2 = oauth2 || methods[i] == "oauth2";
    custom = custom || methods[i] == "custom";
  }
  std::vector<std::string> texts;
  if (oauth2) {
    texts.push_back(method_text({"With OAuth2, this tool returns an authorization URL that the user must open",
                                 "to complete the authentication flow.", "", "When OAuth2 is available:",
                                 "- The agent MUST present the URL to the user and stop invoking other",
                                 "integration-dependent tools until authentication is completed.",
                                 "- If no explicit credentials or configuration are provided by the user,",
                                 "the agent MUST prioritize the OAuth2 flow over custom configurations."}));
  }
  if (custom) {
    texts.push_back(method_text({"With custom configurations, this tool exposes a schema that defines the",
                                 "required authentication parameters (for example, personal access tokens",
                                 "or API keys).", "", "When custom configuration is used:",
                                 "- The agent MUST prompt the user to provide values for all required",
                                 "fields in the schema.",
                                 "- The agent MUST NOT invoke other integration-dependent tools until",
                                 "valid custom credentials have been collected and the integration is",
                                 "successfully established."}));
  }
  std::string out = "\n" + s8 +
                    "Initiates the integration flow for the current user when no valid integration exists for this "
                    "plugin.\n" +
                    s4 + "\n";
  out += s8 + "This tool SHOULD be called only after check_user_has_" + plugin_name + "_integration returns False.\n\n";
  out += s8 + "This tool supports the following authentication methods: [" + joined + "].\n" + s8 + "\n" + s8;
  // Two blocks are joined by "\r\n", while the rest of the text uses "\n"; with a single block no
  // "\r\n" appears.
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\r\n" : "") + texts[i];
  out += "\n" + s4;
  return out;
}

// The text tells the agent to call "initiate_<name>_integration", so it has to change together
// with the tool name put together in initialize_authentication_tool.
std::string _generate_check_integration_tool_description(const std::string& plugin_name) {
  const std::string s8(8, ' '), s12(12, ' ');
  return "Verify whether the current user already has a valid integration configured for this plugin.\n\n" + s8 +
         "This tool *MUST* be called before invoking any other plugin-related tools.\n" + s8 +
         "If this tool returns False, the agent *MUST NOT* call any other plugin tools and *MUST* instead call "
         "initiate_" +
         plugin_name + "_integration.\n" + s8 +
         "If this tool is skipped, other tools may fail or return incorrect errors.\n\n" + s8 + "Returns:\n" + s12 +
         "bool: True if the user already has a valid integration configured for this plugin, False otherwise.\n" +
         s8;
}

// Turns the plug-in's schemes into an argument record and a function that dispatches on auth_type.
// It throws std::invalid_argument when the plug-in has no integration operations or no scheme;
// initialize_authentication_tool tests both beforehand and returns quietly instead.
vaxo_mcp::Tool _generate_tool_handler(const std::string& tool_name, const std::string& tool_description,
                                      const std::shared_ptr<Plugin>& plugin,
                                      std::shared_ptr<VaxoTokenMapper> token_mapper,
                                      std::shared_ptr<VaxoHeaderManager> header_manager) {
  auto ops = ops_of(plugin);
  if (!ops) throw std::invalid_argument("Plugin " + plugin->name() + " offers no integration operations");
  const auto schemes = schemes_of(ops->schemes());
  if (schemes.empty()) throw std::invalid_argument("Plugin " + plugin->name() + " offers no authentication scheme");

  // The enumeration takes each type once, in order of first appearance: oauth2, custom, custom
  // gives oauth2, custom.
  std::vector<std::string> types;
  for (const auto& s : schemes)
    if (std::find(types.begin(), types.end(), s.type) == types.end()) types.push_back(s.type);

  std::vector<FieldInfo> fields;
  FieldInfo auth_type;
  auth_type.name = "auth_type";
  auth_type.type = TypeDesc::enumeration(_auth_type_enum_name(plugin->name()), types);
  auth_type.required = false;
  // The first scheme listed by the plug-in is the default, so reordering the schemes changes what
  // a call without auth_type means.
  auth_type.default_value = schemes.front().type;
  fields.push_back(std::move(auth_type));
  // Replaces a field of the same name in place, otherwise appends it. Field names therefore stay
  // unique in the record, and with two custom schemes the config of the later one defines
  // "configuration" at the position of the earlier.
  auto set_field = [&fields](FieldInfo f) {
    for (auto& existing : fields) {
      if (existing.name == f.name) {
        existing = std::move(f);
        return;
      }
    }
    fields.push_back(std::move(f));
  };
  for (const auto& s : schemes) {
    if (s.type == "oauth2") set_field(FieldInfo{.name = "callback_url", .type = TypeDesc::string()});
    if (s.type == "custom" && s.config) set_field(FieldInfo{.name = "configuration", .type = s.config->type()});
  }
  auto arguments = vaxo_model::make_record_type(tool_name + "Arguments", std::move(fields));

  // Copies the callbacks and the shared pointers into the closure, since it runs long after this
  // function has returned.
  auto function = [ops = *ops, token_mapper, header_manager](vaxo_mcp::Context& ctx, const Json& args) -> Json {
    const vaxo_core::ClientLookupScope lookups;  // the key's client is found once for the call
    // Without a manager from the caller, each call builds its own around the token mapper;
    // initialize_authentication_tool passes one in, so its tools do not need this.
    std::shared_ptr<VaxoHeaderManager> manager =
        header_manager ? header_manager : std::make_shared<VaxoHeaderManager>(token_mapper);
    const ExposedDefaultHeaders headers = platform_headers(ctx, *manager);
    // The default in the argument record is not applied here: if auth_type is absent from args,
    // the text is empty and the call ends in the unsupported-type error below.
    const std::string chosen = args.value("auth_type", std::string());
    common::AuthorizationRequest request;
    if (chosen == "oauth2") {
      request = vaxo_model::parse<common::Oauth2AuthorizationRequest>(
          Json{{"auth_type", "oauth2"}, {"callback_url", args.value("callback_url", std::string())}});
    } else if (chosen == "custom") {
      // A missing configuration is parsed as an empty object, so the request parser decides
      // whether that is acceptable.
      Json configuration = args.contains("configuration") ? args["configuration"] : Json::object();
      request = vaxo_model::parse<common::CustomConfigurationRequest>(
          Json{{"auth_type", "custom"}, {"configuration", configuration}});
    } else {
      throw std::invalid_argument("Unsupported authentication type: " + chosen);
    }
    // Only the plug-in call is covered. Header, parsing and unsupported-type errors above leave
    // the function as exceptions, while an ordinary plug-in failure becomes a normal result with
    // success false and the message.
    try {
      return ops.initialize(request, headers);
    } catch (const vaxo_core::InfrastructureError&) {
      throw;  // the host failed, not the caller: the MCP endpoint answers 503
    } catch (const std::exception& e) {
      return Json{{"success", false}, {"error", e.what()}};
    }
  };
  return vaxo_mcp::FunctionTool::from_function(std::move(function), tool_name, tool_description, arguments);
}

// Both early returns come before anything is added, so a plug-in gets either no tools or the pair.
// The emptiness test also keeps _generate_tool_handler from throwing for lack of a scheme.
void initialize_authentication_tool(vaxo_mcp::McpServer& mcp, const std::shared_ptr<Plugin>& plugin,
                                    std::shared_ptr<VaxoTokenMapper> token_mapper) {
  const std::string name = plugin->name();
  auto ops = ops_of(plugin);
  if (!ops) return;
  const auto schemes = schemes_of(ops->schemes());
  if (schemes.empty()) return;
  auto manager = std::make_shared<VaxoHeaderManager>(token_mapper);
  std::vector<std::string> types;
  for (const auto& s : schemes) types.push_back(s.type);
  const std::string description = _generate_initiate_integration_tool_description(name, types);
  const std::string tool_name = "initiate_" + name + "_integration";
  mcp.add_tool(_generate_tool_handler(tool_name, description, plugin, token_mapper, manager));

  // Captures only the one callback it needs, which still keeps the plug-in alive. Unlike the
  // initiate function it catches nothing, so a failed look-up surfaces as an error and is not
  // reported as False.
  auto check = [has = ops->has_integration, manager](vaxo_mcp::Context& ctx, const Json&) -> Json {
    const vaxo_core::ClientLookupScope lookups;  // the key's client is found once for the call
    return has(platform_headers(ctx, *manager));
  };
  // The argument record is empty: the answer depends solely on the caller's headers.
  mcp.tool("check_user_has_" + name + "_integration", _generate_check_integration_tool_description(name),
           vaxo_model::make_record_type("check_user_has_" + name + "_integrationArguments", {}), std::move(check));
}

}  // namespace vaxo_server_plugins::handler::mcp::auth
