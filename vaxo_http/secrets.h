#pragma once
// The secrets one outbound request carries, and their removal from what comes back.
//
// Client::request collects them from each request before sending it and replaces every one
// of them in an answer outside 2xx (body and header values) and in every error message it
// produces with kRedacted, so that a service quoting its request in a refusal (or a proxy, or
// an error page) hands no secret on to a caller, a tool result or a log line; a 2xx answer is
// the service's data and passes as it came. Collected:
//   - Authorization and Proxy-Authorization: the credentials after the scheme; for Basic the
//     base64 text, the decoded "user:password" and each of its halves;
//   - the value of any other header whose name holds "token", "secret", "key", "password",
//     "auth" or "cookie" (X-API-Key, X-Access-Token, ...);
//   - query parameters and form fields (application/x-www-form-urlencoded bodies up to
//     kMaxScannedBodyBytes) named as OAuth and API credentials are: access_token,
//     refresh_token, id_token, token, client_secret, assertion, client_assertion, code,
//     code_verifier, password, api_key, key, secret and a few more (see secrets.cpp);
//   - string members of JSON bodies (up to kMaxScannedBodyBytes) named access_token,
//     refresh_token, id_token, client_secret, client_assertion, assertion, code_verifier,
//     password, api_key, secret or private_key, at any depth ("code" and "token" are left out:
//     JSON bodies use them for ordinary content).
// Each secret is looked for as it is and in the forms it is sent in (form-encoded, as a query or
// form body carries it: "1//x" goes as "1%2F%2Fx"); for a JSON Web Token its signature alone as
// well. A secret is found whatever mix of forms its characters take: each character as it is, as
// a percent escape encoded any number of times ("%2F", "%252F", "%25252F"...: what decoding until
// the text no longer changes reads; either case of hex; past the first time its digits as they
// are or escaped: "%25%32%46"), "+" for a blank, as a JSON escape ("\u0041" in either
// case, a surrogate pair, "\/", "\\"...) or as an HTML character reference (named, "&sol;",
// decimal "&#47;" or hex "&#x2F;", the ";" optional where HTML allows it); runs of blanks and
// line breaks (in any of those forms, up to 64 bytes each) may stand between its characters, as
// when a quote is wrapped over lines. It is found inside base64 too (either alphabet, padded or
// not, wrapped over lines or not, at any of the three alignments a text that holds it may give
// it): the digits that hold its bits are replaced. Escapes composed of several layers and
// families ("%" written "\u0025", "&amp;#37;", "%5Cu0025", "%u0025", base64 of a text escaped
// six times over) are read by decoding the text layer by layer until it no longer changes: each
// layer decodes one layer of every escape family (percent, "%uXXXX", JSON's "\x" and "\uXXXX",
// HTML's references) or the base64 runs (what they hold of printable text), and each is looked
// at, a match in one replaced where it stands in the text (an escape, or a group of four base64
// digits, whole). At most eight layers deep and eight times the text in all, so the cost stays
// linear whatever the text. So a service that quotes its request escaped, wrapped or encoded
// hands it on no more than one that quotes it raw; a text decoded once more (a JSON member read
// from a refusal) is scrubbed again by whoever relays it (Response::scrubbed,
// HttpStatusError::scrubbed).
// Values shorter than kMinSecretBytes are not treated as secrets: replacing them would garble
// ordinary text. SecretSet::scrub can keep a refresh token sent as a form or JSON field in a
// 2xx text (a token endpoint may hand back the refresh token to keep).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_http/headers.h"
#include "vaxo_http/url.h"

namespace vaxo_http {

struct Body;

inline constexpr std::string_view kRedacted = "***";
inline constexpr std::size_t kMinSecretBytes = 6;
inline constexpr std::size_t kMaxScannedBodyBytes = 64u << 10;

class SecretSet {
 public:
  SecretSet();
  SecretSet(const SecretSet& other);
  SecretSet& operator=(const SecretSet& other);
  SecretSet(SecretSet&& other) noexcept;
  SecretSet& operator=(SecretSet&& other) noexcept;
  ~SecretSet();

  // Adds `secret` (nothing when shorter than kMinSecretBytes), with the forms it is sent in
  // inside a query or a form body (form-encoded) and, for a JSON Web Token (a signed assertion),
  // its signature alone.
  // `kept_on_success`: left in the bodies and headers of 2xx answers.
  void add(std::string_view secret, bool kept_on_success = false);
  bool empty() const noexcept { return secrets_.empty(); }

  // Replaces every occurrence of every secret in `text`, in any of the forms above, by
  // kRedacted (overlapping occurrences, as the layers decoded from the text find them, by one);
  // for a 2xx answer (`success`) the secrets kept on success stay. One pass over the text and
  // over each layer decoded from it, which looks closer only where two bytes may start a match,
  // its cost linear in the text whatever bytes it holds; nothing is scanned when the set is
  // empty. A long text is scrubbed within the thread's soft time limit
  // (vaxo_core/time_limit.h): past it, the scrub throws vaxo_core::SoftTimeLimitExceeded and
  // `text` is left as it was. The patterns it looks for are made at the first scrub (most calls
  // never scrub), once, whichever thread comes first.
  void scrub(std::string& text, bool success = false) const;
  std::string scrubbed(std::string text, bool success = false) const {
    scrub(text, success);
    return text;
  }
  // Scrubs every text (member names too) inside `value`, a value read from an answer.
  void scrub(nlohmann::ordered_json& value) const;

 private:
  struct Patterns;  // what scrub() looks for, and the tables that find it (secrets.cpp)
  struct Secret {
    std::string text;
    bool kept_on_success;
  };
  const Patterns& patterns() const;
  void add_one(std::string_view secret, bool kept_on_success);

  std::vector<Secret> secrets_;
  std::unique_ptr<Patterns> patterns_;  // made anew by each add, filled at the first scrub
};

// The secrets of one request: its headers, the query of `url`, and `body` (may be null).
SecretSet request_secrets(const Headers& headers, std::string_view url, const Body* body);

}  // namespace vaxo_http
