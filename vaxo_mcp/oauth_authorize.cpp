// The OAuth proxy's authorization: the authorization endpoint, the consent page and its form,
// the upstream authorization request, and the upstream provider's callback that issues our code.
#include "vaxo_core/crypto.h"
#include "vaxo_core/logging.h"
#include "vaxo_mcp/display_text.h"
#include "vaxo_mcp/oauth_helpers.h"
#include "vaxo_mcp/oauth_pages.h"
#include "vaxo_mcp/redirect_uri.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp {

namespace {

using namespace oauth;
using vaxo_web::QueryParams;
using vaxo_web::Request;
using vaxo_web::Response;

// One text for lapsed, unknown and already used ids, because a lookup that finds nothing cannot
// tell them apart.
const char* const kExpiredText = "This authorization request has expired or is unknown. Please start again.";

}  // namespace

// Runs authorize and turns an outage into an answer. `back` is filled as soon as the redirect URI
// is accepted, so it tells whether the failure may be sent to the client's URI or has to be shown
// as a page.
Response OAuthProxy::handle_authorize(Request& request) {
  std::optional<ErrorRedirect> back;
  try {
    return authorize(request, back);
  } catch (const UnavailableError& e) {
    log_unavailable("Authorization request", e);
    return back ? redirect_unavailable(back->redirect_uri, back->state) : unavailable_page();
  }
}

Response OAuthProxy::authorize(Request& request, std::optional<ErrorRedirect>& back) {
  if (request.method == "POST" && request.body.size() > kMaxAuthorizeBytes) {
    return oauth_error("invalid_request",
                       "The authorization request must not exceed " + std::to_string(kMaxAuthorizeBytes) + " bytes",
                       413);
  }
  QueryParams p = request_params(request);
  // What a pending authorization keeps from the request is capped, and refused whole beyond.
  for (const char* field : {"state", "resource", "scope"}) {
    if (auto v = p.get(field); v && v->size() > kMaxAuthorizeFieldBytes) {
      return oauth_error("invalid_request", std::string(field) + " is longer than " +
                                                std::to_string(kMaxAuthorizeFieldBytes) + " bytes");
    }
  }
  const std::string client_id = param(p, "client_id");
  if (client_id.empty()) return oauth_error("invalid_request", "client_id is required");
  auto loaded = load_client(client_id);
  if (!loaded) return oauth_error("invalid_client", "Client ID not found", 400);
  // Points into `loaded`, which has to outlive it; loaded->second is needed again by renew_client
  // below.
  const OAuthClientInformationFull* client = &loaded->first;

  std::string redirect_uri = param(p, "redirect_uri");
  const bool explicit_redirect = !redirect_uri.empty();
  // A left-out redirect_uri is accepted only when the client registered exactly one, as there is
  // then no doubt which is meant. Failures up to here are answered directly: redirecting to an
  // unchecked address would send the browser wherever the request says.
  if (!explicit_redirect) {
    if (client->redirect_uris.size() != 1) return oauth_error("invalid_request", "redirect_uri is required");
    redirect_uri = client->redirect_uris.front();
  } else if (!redirect_uri_registered(client->redirect_uris, redirect_uri)) {
    return oauth_error("invalid_request", "Redirect URI not registered for client");
  }
  // From here on errors go back to the client's redirect URI.
  const std::string state = param(p, "state");
  back = ErrorRedirect{redirect_uri, state};
  if (param(p, "response_type") != "code") {
    return redirect_error(redirect_uri, "unsupported_response_type", "Only response_type=code is supported", state);
  }
  const std::string challenge = param(p, "code_challenge");
  const std::string method = param(p, "code_challenge_method");
  if (challenge.empty()) return redirect_error(redirect_uri, "invalid_request", "code_challenge is required", state);
  if (method != "S256") {
    return redirect_error(redirect_uri, "invalid_request", "code_challenge_method must be S256", state);
  }
  // An S256 challenge is a 32-byte SHA-256 in unpadded base64url: 256 bits at 6 per character make
  // 43 characters. "." and "~" are legal in a PKCE verifier but do not occur in base64url.
  if (challenge.size() != 43 || !pkce_text(challenge) || challenge.find_first_of(".~") != std::string::npos) {
    return redirect_error(redirect_uri, "invalid_request", "Malformed code_challenge", state);
  }
  std::vector<std::string> scopes = split_scopes(param(p, "scope"));
  // Without a requested scope the client's registered one applies. The list may still be empty,
  // and the upstream request then carries no scope at all.
  if (scopes.empty() && client->scope) scopes = split_scopes(*client->scope);

  // The caller's address, read once: each of its networks is rated, and its place shared out
  // among them.
  const std::vector<std::string> networks = client_networks(client_address(request));
  // Relies on client_networks giving at least one entry.
  const std::string& network = networks.front();
  // This record carries the authorization through the consent page, the form and the callback,
  // which find it by its id. The fields written here must keep the names those steps read.
  Json txn = Json::object();
  txn["client_id"] = client_id;
  txn["redirect_uri"] = redirect_uri;
  txn["redirect_uri_provided_explicitly"] = explicit_redirect;
  txn["code_challenge"] = challenge;
  txn["code_challenge_method"] = "S256";
  txn["state"] = state;
  txn["scopes"] = scopes;
  if (auto r = p.get("resource")) txn["resource"] = std::string(*r);
  txn["csrf_token"] = vaxo_core::random_token(24);
  // There are two separate PKCE exchanges: the client proves itself to us with code_challenge
  // above, and we prove ourselves upstream with this verifier, which is kept here and sent only in
  // the token request.
  txn["upstream_code_verifier"] = vaxo_core::random_token(48);
  // Kept rather than rebuilt later, since OAuth requires the token request to repeat the redirect
  // URI of the authorization request exactly.
  txn["upstream_redirect_uri"] = issuer(request) + options_.redirect_path;
  txn["consented"] = false;
  txn["created_at"] = unix_now();
  txn["network"] = network;  // what earlier versions read
  txn["networks"] = networks;
  // Counted only after the checks above, so a malformed request uses up no slot.
  if (!take_rate_slot(networks, "authorize_rate")) {
    auto r = oauth_error("too_many_requests", "Too many authorization requests from this network; try again in a minute",
                         429);
    // Seconds to the next full minute: at 45 seconds past it gives 15, at exactly 0 it gives 60,
    // and it is never 0.
    r.set_header("Retry-After", std::to_string(60 - unix_now() % 60));
    return r;
  }
  const std::string txn_id = vaxo_core::random_token(24);
  // The place among the pending authorizations is taken before the record is written, so the bound
  // is applied before anything is stored.
  if (!hold(Table::pending, txn_id, path_of_txn(txn), options_.transaction_lifetime)) {
    logger()->debug("Authorization from {} refused: the pending ones kept are bounded", network);
    auto r = oauth_error("too_many_requests", "Too many authorizations are pending; try again later", 429);
    r.set_header("Retry-After", "60");
    return r;
  }
  // If renewing the client or writing the record fails, the place is given back, or it would stay
  // taken for an authorization that does not exist. The exception then goes on to
  // handle_authorize.
  try {
    renew_client(loaded->first, loaded->second);
    cache_->set(key("txn", txn_id), txn.dump(), options_.transaction_lifetime.count());
  } catch (...) {
    release_after_failure(Table::pending, txn_id);
    throw;
  }
  // Only the random id travels in the URL; everything else stays in the cache.
  return Response::redirect(request.root_path + "/consent?txn_id=" + vaxo_web::percent_encode(txn_id), 302);
}

std::vector<std::string> OAuthProxy::upstream_scopes(const std::string& txn_id, const Json& transaction) {
  // Read from the request itself, so that the page says what a subclass's request asks for.
  const std::string url = _build_upstream_authorize_url(txn_id, transaction);
  const auto q = url.find('?');
  if (q == std::string::npos) return {};
  const auto end = url.find('#', q);
  // Cuts out what lies between "?" and "#": in "a?b=c#d", q is 1 and end is 5, so 3 characters,
  // "b=c", are parsed. Without a "#", npos as the length takes the rest.
  const auto query = QueryParams::parse(std::string_view(url).substr(q + 1, end == std::string::npos ? end : end - q - 1));
  return split_scopes(param(query, "scope"));
}

// Shows what is being asked for and leaves the transaction as it is, so reloading the page is
// harmless. The CSRF token goes out twice, in the form and in a cookie, and handle_consent_submit
// wants both back.
Response OAuthProxy::handle_consent_page(Request& request) try {
  const std::string txn_id = param(request.query, "txn_id");
  auto txn = parse_json(txn_id.empty() ? std::nullopt : cache_->get(key("txn", txn_id)));
  if (!txn) return error_page(400, kExpiredText);
  const std::string client_id = str(*txn, "client_id");
  const auto client = get_client(client_id);
  ConsentPage page;
  const std::optional<std::string> name = client ? client->client_name : std::nullopt;
  page.client_name = shown_client_name(name, client_id);
  // A name that shows something but nothing one can read (marks alone, say) says too little.
  if (name && has_visible_text(*name) && !has_readable_text(*name)) page.client_id = client_id;
  page.scopes = upstream_scopes(txn_id, *txn);
  page.redirect_uri = str(*txn, "redirect_uri");
  page.form_action = request.root_path + "/consent/submit";
  page.txn_id = txn_id;
  page.csrf_token = str(*txn, "csrf_token");
  auto r = consent_page(page);
  vaxo_web::CookieOptions co;
  co.max_age = options_.transaction_lifetime.count();
  co.httponly = true;
  // Over plain http a browser would generally drop a Secure cookie, and the form could then not be
  // accepted.
  co.secure = request.scheme == "https";
  co.samesite = "lax";
  r.set_cookie("vaxo_mcp_consent", page.csrf_token, co);
  return r;
} catch (const UnavailableError& e) {
  log_unavailable("Consent page", e);
  return unavailable_page();
}

// Takes the user's decision. The form's token and the cookie must both equal the transaction's
// token before anything changes, so a form posted from another site, which cannot know the token,
// has no effect.
Response OAuthProxy::handle_consent_submit(Request& request) try {
  QueryParams form = request_params(request);
  const std::string txn_id = param(form, "txn_id");
  auto txn = parse_json(txn_id.empty() ? std::nullopt : cache_->get(key("txn", txn_id)));
  if (!txn) return error_page(400, kExpiredText);
  const std::string expected = str(*txn, "csrf_token");
  const std::string given = param(form, "csrf_token");
  auto cookie = request.cookies().find("vaxo_mcp_consent");
  const bool cookie_ok = cookie != request.cookies().end() && vaxo_core::constant_time_equals(cookie->second, expected);
  // The test for an empty `expected` matters: a record without a token would otherwise match an
  // empty field and an empty cookie.
  if (expected.empty() || !vaxo_core::constant_time_equals(given, expected) || !cookie_ok) {
    return error_page(403, "The consent form is invalid or has expired. Please start again.");
  }
  // Anything but "approve" counts as a denial, a missing action included. The record and its place
  // are both given up, so the same id cannot be approved afterwards.
  if (param(form, "action") != "approve") {
    cache_->delete_(key("txn", txn_id));
    release(Table::pending, txn_id);
    return redirect_error(str(*txn, "redirect_uri"), "access_denied", "The user denied the request", str(*txn, "state"));
  }
  (*txn)["consented"] = true;
  // Writing the record again restarts its lifetime, which gives the user the full time to sign in
  // upstream. The place is held anew for the same time; the result is not looked at, as an
  // approved authorization goes on either way.
  cache_->set(key("txn", txn_id), txn->dump(), options_.transaction_lifetime.count());
  hold(Table::pending, txn_id, path_of_txn(*txn), options_.transaction_lifetime);
  auto r = Response::redirect(_build_upstream_authorize_url(txn_id, *txn), 302);
  r.delete_cookie("vaxo_mcp_consent");
  return r;
} catch (const UnavailableError& e) {
  // The pending authorization is still there: the user may send the form again.
  log_unavailable("Consent", e);
  return unavailable_page();
}

// Builds the upstream request from the stored transaction. It runs for the consent page and again
// on approval, so an override should give the same answer each time. Our transaction id serves as
// the upstream state, which is how callback finds the record; the client's own state is not sent
// upstream.
std::string OAuthProxy::_build_upstream_authorize_url(const std::string& txn_id, const Json& transaction) {
  QueryParams q;
  q.add("response_type", "code");
  q.add("client_id", options_.upstream_client_id);
  q.add("redirect_uri", str(transaction, "upstream_redirect_uri"));
  q.add("state", txn_id);
  auto scopes = str_list(transaction, "scopes");
  if (!scopes.empty()) q.add("scope", join_scopes(scopes));
  const std::string verifier = str(transaction, "upstream_code_verifier");
  if (!verifier.empty()) {
    q.add("code_challenge", s256(verifier));
    q.add("code_challenge_method", "S256");
  }
  for (const auto& [k, v] : options_.extra_authorize_params) q.add(k, v);
  return with_query(options_.upstream_authorization_endpoint, q);
}

Response OAuthProxy::handle_callback(Request& request) {
  std::optional<ErrorRedirect> back;
  try {
    return callback(request, back);
  } catch (const UnavailableError& e) {
    log_unavailable("Sign-in callback", e);
    return back ? redirect_unavailable(back->redirect_uri, back->state) : unavailable_page();
  }
}

Response OAuthProxy::callback(Request& request, std::optional<ErrorRedirect>& back) {
  const QueryParams p = request_params(request);
  const std::string txn_id = param(p, "state");
  // The record is removed as it is read, so a repeated callback with the same state finds nothing
  // and gets the expired page. Every failure below therefore means starting again.
  auto txn = parse_json(txn_id.empty() ? std::nullopt : cache_->get_and_delete(key("txn", txn_id)));
  if (!txn) return error_page(400, kExpiredText);
  const std::string redirect_uri = str(*txn, "redirect_uri");
  const std::string state = str(*txn, "state");
  // Set before the steps that can still fail, so that an outage from here on is reported to the
  // client instead of ending on a page.
  back = ErrorRedirect{redirect_uri, state};
  release(Table::pending, txn_id);
  // Only handle_consent_submit sets this flag, so a callback cannot complete an authorization the
  // user has not approved.
  if (!txn->value("consented", false)) {
    return error_page(400, "This authorization request was not approved.");
  }
  if (auto err = p.get("error")) {
    std::string e(*err);
    // Only two upstream codes are passed on; any other, such as "invalid_scope", reaches the
    // client as "server_error".
    if (e != "access_denied" && e != "temporarily_unavailable") e = "server_error";
    return redirect_error(redirect_uri, e, "The identity provider did not authorize the request", state);
  }
  const std::string code = param(p, "code");
  if (code.empty()) return redirect_error(redirect_uri, "server_error", "The identity provider sent no code", state);

  Json answer;
  try {
    QueryParams f;
    f.add("grant_type", "authorization_code");
    f.add("code", code);
    f.add("redirect_uri", str(*txn, "upstream_redirect_uri"));
    f.add("client_id", options_.upstream_client_id);
    f.add("client_secret", options_.upstream_client_secret);
    f.add("code_verifier", str(*txn, "upstream_code_verifier"));
    answer = token_request_upstream(f);
  } catch (const UnavailableError&) {
    // Goes on to handle_callback, which answers it as an outage. The handler below would report it
    // as a failed exchange.
    throw;
  } catch (const std::exception& e) {
    logger()->warn("Upstream code exchange failed: {}", e.what());
    return redirect_error(redirect_uri, "server_error", "The identity provider's token exchange failed", state);
  }
  const std::string upstream_id = vaxo_core::random_token(24);
  // Stored before the code that refers to it, so a code is not handed out for upstream tokens that
  // could not be saved. The code's record holds only this id, not the tokens.
  store_upstream(upstream_id, upstream_record(answer, nullptr));

  const std::string our_code = vaxo_core::random_token(32);
  Json rec = Json::object();
  rec["client_id"] = (*txn)["client_id"];
  rec["redirect_uri"] = redirect_uri;
  // OAuth asks the token request to repeat redirect_uri when the authorization request carried it,
  // so this fact travels with the code. A record without the field counts as explicit.
  rec["redirect_uri_provided_explicitly"] = txn->value("redirect_uri_provided_explicitly", true);
  rec["code_challenge"] = (*txn)["code_challenge"];
  rec["scopes"] = (*txn)["scopes"];
  rec["upstream_id"] = upstream_id;
  if (txn->contains("resource")) rec["resource"] = (*txn)["resource"];
  rec["expires_at"] = unix_now() + options_.code_lifetime.count();
  // Stored under the code's hash, so the cache does not contain a usable code. Whoever redeems a
  // code must hash it the same way to find the record.
  cache_->set(key("code", vaxo_core::sha256_hex(our_code)), rec.dump(), options_.code_lifetime.count());

  QueryParams q;
  q.add("code", our_code);
  // A client that sent no state gets none back, rather than an empty one.
  if (!state.empty()) q.add("state", state);
  return Response::redirect(with_query(redirect_uri, q), 302);
}

}  // namespace vaxo_mcp
