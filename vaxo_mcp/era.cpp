/*
 * Tells which of two protocol eras a request belongs to and answers those of the modern one.
 * request_era decides from the version header or, without one, from the body. serve_modern_request
 * then checks the body, the headers and _meta in that order, and only after that runs a method. A
 * result is joined from pieces of JSON text: envelope_head opens the answer, one complete result
 * object follows, and answer closes it. The make_ functions build such pieces, and their commas
 * and braces must fit together.
 */
#include "vaxo_mcp/era.h"

#include <algorithm>

#include "vaxo_core/crypto.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_mcp/server.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp {

namespace {

// Messages can quote header text that is not UTF-8, on which a strict dump would throw; the
// replace handler writes U+FFFD instead.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

vaxo_web::Response refusal(int status, const Json& id, int code, const std::string& message, const Json& data = nullptr) {
  return vaxo_web::Response(status, dump(jsonrpc_error(id, code, message, data)), "application/json");
}

vaxo_web::Response header_mismatch(const Json& id, const std::string& message) {
  return refusal(400, id, kHeaderMismatch, "Header mismatch: " + message);
}

// A number written 1.0 is parsed as a float, so it is no valid id, and neither is null.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// A header the modern era reads, sent at most once, without the spaces and tabs around it.
struct Field {
  // Null when the header is absent, but an empty view when it was sent blank. The view leads into
  // the request's header text, which must stay unchanged while the field is in use.
  std::optional<std::string_view> value;
  bool repeated = false;
};

// The three headers the modern era reads, found in one pass over the request's headers.
struct ModernFields {
  Field method, version, name;
};

// Header names are matched without regard to case. When a header comes twice, the first value
// stays and the repeat is only flagged, even if both are equal.
ModernFields modern_fields(const vaxo_web::Request& request) {
  ModernFields out;
  for (const auto& [key, value] : request.headers.items()) {
    Field* f = nullptr;
    if (vaxo_web::iequals(key, "mcp-method")) {
      f = &out.method;
    } else if (vaxo_web::iequals(key, "mcp-protocol-version")) {
      f = &out.version;
    } else if (vaxo_web::iequals(key, "mcp-name")) {
      f = &out.name;
    } else {
      continue;
    }
    if (f->value) {
      f->repeated = true;
      continue;
    }
    std::string_view v = value;
    const auto b = v.find_first_not_of(" \t");
    // For "  tools/list " b is 2 and the last kept character is at 11, so 11 - 2 + 1 = 10
    // characters remain. A value of blanks alone has no such positions and becomes empty.
    v = b == std::string_view::npos ? std::string_view() : v.substr(b, v.find_last_not_of(" \t") - b + 1);
    f->value = v;
  }
  return out;
}

// Visible ASCII, space and tab: what a field value may hold.
bool plain_field_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// Whether a field value is in the Base64 form "=?base64?...?=".
bool base64_form(std::string_view v) {
  constexpr std::string_view open = "=?base64?", close = "?=";
  // The length test stops the two marks from sharing a "?": "=?base64?=" has 10 characters, begins
  // and ends as asked, yet is shorter than 9 + 2. base64_value relies on this when it subtracts
  // 11.
  return v.size() >= open.size() + close.size() && v.substr(0, open.size()) == open &&
         v.substr(v.size() - close.size()) == close;
}

// The value of a field in the Base64 form: strict, padded Base64; nothing when malformed.
std::optional<std::string> base64_value(std::string_view v) {
  // The caller must have checked base64_form: 9 is the length of the opening mark, and 11 that of
  // both marks together.
  const std::string_view encoded = v.substr(9, v.size() - 11);
  // Turns away text without its padding: "YWI" has 3 characters and fails, "YWI=" has 4 and goes
  // on to the decoder.
  if (encoded.size() % 4 != 0) return std::nullopt;
  try {
    return vaxo_core::base64_decode(encoded);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// How a header's value stands for its body value: as it is (Mcp-Method), or also in the Base64
// form (Mcp-Name; the revision allows that form for Mcp-Name and Mcp-Param-* only).
enum class Form { plain, plain_or_base64 };

// Why `field` (named `name`) does not stand for the body's `expected`, or nothing when it does.
std::optional<std::string> field_problem(const Field& field, std::string_view name, std::string_view expected,
                                         Form form) {
  // Tested first, because the value of a repeated header is merely the first of several.
  if (field.repeated) return "more than one " + std::string(name) + " header";
  if (!field.value) return "the " + std::string(name) + " header is required";
  if (!plain_field_text(*field.value)) return "the " + std::string(name) + " header holds characters a header may not";
  std::string_view value = *field.value;
  // Declared outside the block because `value` may become a view of it and is still read in the
  // comparison below.
  std::optional<std::string> decoded;
  if (form == Form::plain_or_base64 && base64_form(value)) {
    decoded = base64_value(value);
    if (!decoded) return "the " + std::string(name) + " header is not valid Base64";
    value = *decoded;
  }
  // The match is exact, case included. The message quotes the header as it was sent, so a Base64
  // value appears there undecoded.
  if (value != expected) {
    return std::string(name) + " header value '" + std::string(*field.value) + "' does not match body value '" +
           std::string(expected) + "'";
  }
  return std::nullopt;
}

// Whether a modern-era request for `method` runs a tool (step 6 below).
bool runs_tool(std::string_view method) { return method == "tools/call"; }

// The body member Mcp-Name mirrors for `method`, or null when the method has none.
const char* named_member(std::string_view method) {
  // serve_modern_request runs neither prompts/get nor resources/read, but it checks their Mcp-Name
  // before it looks at the method, so a wrong header gets 400 and a right one 404.
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return nullptr;
}

// `{"jsonrpc":"2.0","id":<id>,"result":`, with room for `more` bytes after it.
std::string envelope_head(const Json& id, std::size_t more) {
  const std::string id_text = dump(id);
  std::string body;
  // The fixed text takes 32 bytes and the brace that answer adds takes one, so 40 covers both and
  // the string need not grow when `more` is exact.
  body.reserve(id_text.size() + more + 40);
  body.append(R"({"jsonrpc":"2.0","id":)").append(id_text).append(R"(,"result":)");
  return body;
}

// `body` must come from envelope_head and hold one complete result after it; the brace added here
// closes the envelope.
vaxo_web::Response answer(std::string body) {
  body += '}';
  return vaxo_web::Response(200, std::move(body), "application/json");
}

const Json* member_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  // This one list feeds the version check, the discover result and the data of the
  // unsupported-version refusal. A version added here also counts as legacy unless it equals
  // kModernProtocolVersion.
  static const std::vector<std::string> v{"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

bool is_supported_protocol_version(std::string_view version) {
  const auto& v = supported_protocol_versions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

bool is_legacy_protocol_version(std::string_view version) {
  return version != kModernProtocolVersion && is_supported_protocol_version(version);
}

// An empty version allows batches too; a version not named here, known or not, does not.
bool protocol_version_allows_batch(std::string_view version) {
  return version.empty() || version == "2025-03-26" || version == "2024-11-05";
}

// A header, when present, decides alone: any value but the modern version means legacy, whatever
// the body says. Without one, a server/discover call or a version key in _meta marks the request
// as modern, and serve_modern_request can then tell the client which header it lacks.
Era request_era(std::optional<std::string_view> protocol_header, const Json& message) {
  if (protocol_header) return *protocol_header == kModernProtocolVersion ? Era::modern : Era::legacy;
  if (!message.is_object()) return Era::legacy;
  if (const Json* m = member_of(message, "method"); m && m->is_string() && m->get_ref<const std::string&>() == "server/discover")
    return Era::modern;
  auto p = message.find("params");
  if (p == message.end() || !p->is_object()) return Era::legacy;
  auto meta = p->find("_meta");
  // The presence of the key is enough here; step 4 of serve_modern_request checks that its value
  // is text.
  return meta != p->end() && meta->is_object() && meta->contains(kProtocolVersionKey) ? Era::modern : Era::legacy;
}

bool modern_request_is_light(const vaxo_web::Request& request) {
  // A request is served only when its body repeats the one plain Mcp-Method value (steps 2 and
  // 3), so that value is the method that runs, read from the same fields as there.
  const Field method = modern_fields(request).method;
  // A missing or repeated header counts as light because no tool can run then: a request with an
  // id is refused in step 3, and a notification runs nothing.
  return method.repeated || !method.value || !runs_tool(*method.value);
}

vaxo_web::Response unsupported_version_response(const Json& id, std::string_view requested) {
  Json data = Json::object();
  data["supported"] = supported_protocol_versions();
  data["requested"] = requested;
  return refusal(400, id, kUnsupportedProtocolVersion, "Unsupported protocol version", data);
}

// Gives a bare member without braces around it, so the caller can place it inside an object it is
// writing as text.
std::string make_server_info_member(const std::string& name, const std::string& version) {
  Json info = Json::object();
  info["name"] = name;
  info["version"] = version;
  Json meta = Json::object();
  meta[std::string(kServerInfoKey)] = std::move(info);
  return R"("_meta":)" + dump(meta);
}

std::string make_discover_result_text(const std::string& name, const std::string& version, const std::string& instructions) {
  Json r = Json::object();
  r["resultType"] = "complete";
  r["supportedVersions"] = supported_protocol_versions();
  r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  if (!instructions.empty()) r["instructions"] = instructions;
  r["ttlMs"] = kDiscoverTtlMs;
  r["cacheScope"] = "public";
  std::string text = dump(r);
  // Drops the closing brace so that one more member can follow: {"a":1} becomes {"a":1 and then
  // takes a comma, the _meta member and a new brace. The comma is right because the object is
  // never empty here.
  text.pop_back();
  return text + "," + make_server_info_member(name, version) + "}";
}

// Starts with a comma and ends with the brace that closes the result, so it must follow an open
// object with at least one member. While loading, the lifetime is 0, so a client has no time to
// keep that list.
std::string make_tools_list_tail(bool loading, const std::string& server_info) {
  return R"(,"ttlMs":)" + std::to_string(loading ? 0 : kToolsListTtlMs) + R"(,"cacheScope":"public",)" + server_info + "}";
}

vaxo_web::Response serve_modern_request(const McpServer& server, vaxo_web::Request& request, const Json& message,
                                        bool parsed, const AccessTokenPtr& token) {
  // 1. The body.
  if (!parsed) return refusal(400, nullptr, kParseError, "Parse error");
  if (message.is_array()) {
    return refusal(400, nullptr, kInvalidRequest,
                   "Invalid Request: batches are not supported by protocol version " + std::string(kModernProtocolVersion));
  }
  if (!message.is_object()) return refusal(400, nullptr, kInvalidRequest, "Invalid Request");
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  // The id that refusals repeat: 7 stays 7, while an object or a fraction becomes null. A
  // malformed id is itself refused only after the jsonrpc and method checks, so their errors come
  // first and carry null.
  const Json id = has_id && valid_id(*id_it) ? *id_it : Json();
  const auto jv = message.find("jsonrpc");
  if (jv == message.end() || !jv->is_string() || jv->get_ref<const std::string&>() != "2.0")
    return refusal(400, id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  const auto m = message.find("method");
  if (m == message.end()) {
    // Tells a client's response apart from a call that merely forgot its method, to give a clearer
    // message; both get 400.
    if (has_id && (message.contains("result") || message.contains("error"))) {
      return refusal(400, id, kInvalidRequest,
                     "Invalid Request: a client sends no responses in protocol version " +
                         std::string(kModernProtocolVersion));
    }
    return refusal(400, id, kInvalidRequest, "Invalid Request: method is required");
  }
  if (!m->is_string()) return refusal(400, id, kInvalidRequest, "Invalid Request: method must be a string");
  if (has_id && !valid_id(*id_it))
    return refusal(400, nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  const auto& method = m->get_ref<const std::string&>();
  const ModernFields fields = modern_fields(request);
  const Field& mcp_method = fields.method;

  // 2. A notification: nothing to answer, unless its headers name another message.
  if (!has_id) {
    // Mcp-Method is optional on a notification, so it is compared only when sent; field_problem
    // alone would report its absence. The refusal carries a null id, since there is none to
    // repeat.
    if (mcp_method.value || mcp_method.repeated) {
      if (auto problem = field_problem(mcp_method, "Mcp-Method", method, Form::plain))
        return header_mismatch(nullptr, *problem);
    }
    // Returned whatever the method is: even a tools/call without an id runs nothing.
    return vaxo_web::Response(202, {}, "application/json");
  }

  // 3. The standard headers.
  const Field& version = fields.version;
  // Only the header's presence is settled here. Its value is compared in step 5, once _meta is
  // known to hold a version.
  if (version.repeated) return header_mismatch(id, "more than one MCP-Protocol-Version header");
  if (!version.value) return header_mismatch(id, "the MCP-Protocol-Version header is required");
  if (auto problem = field_problem(mcp_method, "Mcp-Method", method, Form::plain)) return header_mismatch(id, *problem);
  const auto p = message.find("params");
  const bool params_object = p != message.end() && p->is_object();
  if (const char* member = named_member(method)) {
    // Stays null when params has no text member of that name. There is then nothing to compare, so
    // the header need only be present.
    const Json* value = nullptr;
    if (params_object) {
      if (auto v = p->find(member); v != p->end() && v->is_string()) value = &*v;
    }
    const Field& name = fields.name;
    if (value) {
      if (auto problem = field_problem(name, "Mcp-Name", value->get_ref<const std::string&>(), Form::plain_or_base64))
        return header_mismatch(id, *problem);
    } else if (!name.value) {
      return header_mismatch(id, "the Mcp-Name header is required");
    }
  }

  // 4. The request's own version and capabilities.
  const Json* meta = params_object ? member_of(*p, "_meta") : nullptr;
  // A null from any level is passed down, so the one test below covers a missing params, a missing
  // _meta and a missing member alike.
  const Json* meta_version = meta && meta->is_object() ? member_of(*meta, kProtocolVersionKey) : nullptr;
  const Json* capabilities = meta && meta->is_object() ? member_of(*meta, kClientCapabilitiesKey) : nullptr;
  // Past this test params is known to be an object, which makes it sound to dereference p for the
  // tool call in step 6.
  if (!meta_version || !meta_version->is_string() || !capabilities || !capabilities->is_object()) {
    return refusal(400, id, kInvalidParams,
                   "Invalid params: _meta must carry " + std::string(kProtocolVersionKey) + " (text) and " +
                       std::string(kClientCapabilitiesKey) + " (object)");
  }
  // 5. ... which the header must repeat.
  if (meta_version->get_ref<const std::string&>() != *version.value) {
    return header_mismatch(id, "MCP-Protocol-Version header value '" + std::string(*version.value) +
                                   "' does not match _meta value '" + meta_version->get_ref<const std::string&>() + "'");
  }

  // 6. The method.
  if (method == "server/discover") {
    const std::string& text = server.discover_result_text();
    return answer(envelope_head(id, text.size()).append(text));
  }
  if (method == "tools/list") {
    // The length of the list is not known here, so no room is asked for. The server must append a
    // whole result object, closing brace included.
    std::string body = envelope_head(id, 0);
    server.append_modern_tools_list(body);
    return answer(std::move(body));
  }
  // From here on the method is tools/call; any other name has been answered with 404.
  if (!runs_tool(method)) return refusal(404, id, kMethodNotFound, "Method not found: " + method);
  Context ctx(&request, token, &server, id);
  try {
    // The result's own members follow the modern era's two.
    const std::string members = dump(server.tools_call(*p, ctx));
    const std::string& meta_member = server.server_info_member();
    std::string body = envelope_head(id, members.size() + meta_member.size() + 32);
    body.append(R"({"resultType":"complete",)").append(meta_member);
    // Two characters mean "{}": with no members of its own, the result needs no comma.
    if (members.size() > 2) body += ',';
    // Copies from position 1, leaving out the opening brace but keeping the closing one, which
    // ends the result. {"a":1} thus adds "a":1} after the comma, and {} adds just the brace.
    // `members` must stay a std::string: with a char pointer the 1 would be a count.
    body.append(members, 1);
    return answer(std::move(body));
  } catch (const JsonRpcError& e) {
    // Once a tool call has begun, its JSON-RPC errors go out with HTTP 200, unlike the 400 and 404
    // refusals above.
    return refusal(200, id, e.code(), e.what(), e.data());
  } catch (const vaxo_core::InfrastructureError& e) {
    return unavailable_response(id, e);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client sees a fixed message. This handler
    // must stay last, since handlers are tried in order and it would also take more specific
    // exceptions derived from std::exception.
    vaxo_core::get_logger("vaxo_mcp")->error("MCP method {} failed: {}", method, e.what());
    return refusal(200, id, kInternalError, "Internal error");
  }
}

}  // namespace vaxo_mcp
