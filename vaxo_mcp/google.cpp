/*
 * Checks Google access tokens by asking tokeninfo about the token and then userinfo for the
 * profile, and turns the answers into an AccessToken. verify_token looks first in a map of
 * accepted tokens and calls verify_uncached only on a miss. The outcome is a token when accepted,
 * null when refused, and UnavailableError when Google could not be asked. cache_mutex_ guards the
 * map but is not held during the HTTP calls, so two threads may check the same new token at once,
 * and the later result replaces the earlier one.
 */
#include "vaxo_core/setting_values.h"
#include "vaxo_mcp/google.h"

#include <cstdlib>

#include "vaxo_core/crypto.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/client.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vaxo_core::get_logger("vaxo_mcp.google");
  return log;
}

std::string env_or(const char* name, std::string fallback) {
  return vaxo_core::environment_setting(name).value_or(std::move(fallback));
}

// tokeninfo answers numbers as texts ("1700000000"); accept both.
std::optional<std::int64_t> as_int(const Json& j) {
  // std::stoll throws on text that is no number or does not fit, and the catch turns that into an
  // empty result. It also stops quietly at the first odd character, so `used` must reach the end:
  // "12abc" gives used 3 of 5 and is rejected.
  try {
    if (j.is_number_integer() || j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      std::size_t used = 0;
      long long v = std::stoll(s, &used);
      if (used == s.size()) return v;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool as_bool_true(const Json& j) { return j.is_boolean() ? j.get<bool>() : (j.is_string() && j.get<std::string>() == "true"); }

// Fills only the fields the caller left empty, so explicit options win over the settings.
// client_id may stay empty here; verify_uncached then refuses before any network call.
GoogleTokenVerifierOptions with_defaults(GoogleTokenVerifierOptions o) {
  if (o.client_id.empty()) o.client_id = env_or("GOOGLE_CLIENT_ID", "");
  if (o.tokeninfo_url.empty()) o.tokeninfo_url = env_or("GOOGLE_TOKENINFO_URL", "https://oauth2.googleapis.com/tokeninfo");
  if (o.userinfo_url.empty()) {
    o.userinfo_url = env_or("GOOGLE_USERINFO_URL", "https://openidconnect.googleapis.com/v1/userinfo");
  }
  return o;
}

GoogleTokenVerifierOptions from_args(std::vector<std::string> scopes, int timeout_seconds) {
  GoogleTokenVerifierOptions o;
  o.required_scopes = std::move(scopes);
  o.timeout = std::chrono::seconds(timeout_seconds);
  return o;
}

}  // namespace

GoogleTokenVerifier::GoogleTokenVerifier(std::vector<std::string> required_scopes, int timeout_seconds)
    : GoogleTokenVerifier(from_args(std::move(required_scopes), timeout_seconds)) {}

// The base class is built before options_, so it copies required_scopes while `options` is still
// whole; the move happens after that.
GoogleTokenVerifier::GoogleTokenVerifier(GoogleTokenVerifierOptions options)
    : TokenVerifier(options.required_scopes, {}, {"https://accounts.google.com"}),
      options_(with_defaults(std::move(options))) {}

AccessTokenPtr GoogleTokenVerifier::verify_token(const std::string& token) {
  if (token.empty()) return nullptr;
  const std::string key = vaxo_core::sha256(token);
  // Read once, before the network calls: the lifetime of a new entry counts from here, so a slow
  // answer shortens it rather than stretching it.
  const std::int64_t now = unix_now();
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // A hit hands out its own copy, which stays valid when another thread erases the entry.
      if (it->second.until > now) return std::make_shared<AccessToken>(it->second.token);
      cache_.erase(it);
    }
  }
  auto result = verify_uncached(token);
  if (result && options_.cache_seconds.count() > 0) {
    // The earlier of the two limits wins: with now 1000, 60 cache seconds and a token expiring at
    // 1030, the entry lasts until 1030, not 1060.
    std::int64_t until = now + options_.cache_seconds.count();
    if (result->expires_at && *result->expires_at < until) until = *result->expires_at;
    std::lock_guard lock(cache_mutex_);
    // Bounds the map at 10000 entries. Lapsed ones go first, and if all are still live the whole
    // map is dropped, which costs only new round trips to Google.
    if (cache_.size() >= 10000) {
      for (auto it = cache_.begin(); it != cache_.end();) it = it->second.until <= now ? cache_.erase(it) : std::next(it);
      if (cache_.size() >= 10000) cache_.clear();
    }
    cache_[key] = Cached{*result, until};
  }
  // A null result is not remembered, so a refused token is asked about again on the next call.
  return result;
}

AccessTokenPtr GoogleTokenVerifier::verify_uncached(const std::string& token) {
  if (options_.client_id.empty()) {
    logger()->warn("Google token refused: no Google client id is configured (GOOGLE_CLIENT_ID)");
    return nullptr;
  }
  vaxo_http::Client http;
  vaxo_http::Options opts;
  opts.timeout = options_.timeout;
  Json info;
  try {
    auto q = opts;
    q.param("access_token", token);
    auto res = http.get(options_.tokeninfo_url, q);
    // A status that does not count as a refusal throws instead of returning null, so trouble at
    // Google is not reported as a bad token.
    if (res.status != 200 && !upstream_refused(res.status)) {
      throw UnavailableError("Google tokeninfo answered status " + std::to_string(res.status));
    }
    if (res.status != 200) {
      logger()->debug("Google tokeninfo refused the token (status {})", res.status);
      return nullptr;
    }
    info = res.json();
  } catch (const vaxo_http::HttpError& e) {
    // Unreachable, too slow or unreadable: the token is not known to be bad.
    throw UnavailableError(std::string("Google tokeninfo call failed: ") + e.what());
  } catch (const UnavailableError&) {
    // Must stand before the std::exception handler, which answers null and would turn an outage
    // into a refusal.
    throw;
  } catch (const std::exception& e) {
    logger()->warn("Google tokeninfo call failed: {}", e.what());
    return nullptr;
  }
  if (!info.is_object()) throw UnavailableError("Google tokeninfo answered no JSON object");

  // Issued to us?
  const std::string aud = info.value("aud", "");
  const std::string azp = info.value("azp", "");
  if (aud != options_.client_id && azp != options_.client_id) {
    logger()->info("Google token refused: issued to another client");
    return nullptr;
  }
  // Not expired?
  std::optional<std::int64_t> exp = info.contains("exp") ? as_int(info["exp"]) : std::nullopt;
  // expires_in is relative: "3599" read at 1700000000 gives 1700003599. With neither field
  // readable, exp stays empty and the token is refused as expired.
  if (!exp && info.contains("expires_in")) {
    if (auto in = as_int(info["expires_in"])) exp = unix_now() + *in;
  }
  if (!exp || *exp <= unix_now()) {
    logger()->info("Google token refused: expired");
    return nullptr;
  }
  // E-mail scope?
  auto scopes = split_scopes(info.value("scope", ""));
  bool email_scope = false;
  for (const auto& s : scopes) email_scope = email_scope || s == kGoogleEmailScope || s == "email";
  if (!email_scope) {
    logger()->info("Google token refused: no e-mail scope");
    return nullptr;
  }
  if (info.contains("email_verified") && !as_bool_true(info["email_verified"])) {
    logger()->info("Google token refused: e-mail not verified");
    return nullptr;
  }

  Json claims = Json::object();
  if (info.contains("sub")) claims["sub"] = info["sub"];
  if (info.contains("email")) claims["email"] = info["email"];
  if (info.contains("email_verified")) claims["email_verified"] = as_bool_true(info["email_verified"]);

  // Userinfo is needed only when tokeninfo gave no e-mail address. Its failure is therefore just
  // noted here and judged after the call.
  bool userinfo_unavailable = false;
  try {
    auto u = opts;
    u.bearer_auth(token);
    auto res = http.get(options_.userinfo_url, u);
    userinfo_unavailable = res.status != 200 && !upstream_refused(res.status);
    if (res.status == 200) {
      Json user = res.json();
      if (user.is_object()) {
        for (const char* k : {"sub", "email", "name", "given_name", "family_name", "picture", "locale", "hd"}) {
          // Values from tokeninfo are kept; userinfo only fills the gaps.
          if (user.contains(k) && !claims.contains(k)) claims[k] = user[k];
        }
        if (!claims.contains("email_verified") && user.contains("email_verified")) {
          claims["email_verified"] = as_bool_true(user["email_verified"]);
        }
        // Moved last, because the lines above still read from `user`.
        claims["google_user_data"] = std::move(user);
      }
    } else {
      logger()->info("Google userinfo answered status {}", res.status);
    }
  } catch (const vaxo_http::HttpError& e) {
    userinfo_unavailable = true;
    logger()->info("Google userinfo call failed: {}", e.what());
  } catch (const std::exception& e) {
    logger()->info("Google userinfo call failed: {}", e.what());
  }
  // Tested before the plain refusal below, so that an address missing because of an outage throws
  // instead of returning null.
  if (!claims.contains("email") && userinfo_unavailable) {
    throw UnavailableError("Google userinfo, needed for the e-mail address, could not be read");
  }
  if (!claims.contains("email")) {
    logger()->info("Google token refused: no e-mail address");
    return nullptr;
  }

  auto t = std::make_shared<AccessToken>();
  t->token = token;
  t->client_id = azp.empty() ? aud : azp;
  t->scopes = std::move(scopes);
  t->expires_at = exp;
  t->claims = std::move(claims);
  return t;
}

}  // namespace vaxo_mcp
