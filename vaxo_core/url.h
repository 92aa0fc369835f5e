#pragma once
// The program's one URL reader and its percent-encoder, for the host and every plug-in: the
// settings (VAXO_REDIS_URL, VAXO_DATABASE_URL, the services' base URLs), the outbound client and
// the callback URLs all read a URL the way libcurl, which makes the requests, reads it.
//
// parse_url is libcurl's URL API (curl_url) with any scheme allowed (redis, postgresql, ...)
// and paths kept as written, plus the few rules of this program: the URL must be absolute
// ("scheme://"), "scheme:///path" has no host (libcurl would take the path for the host), and a
// host name holds no percent escape. Refusals say what is wrong and never quote the URL, which
// may carry a password.
//
// The percent decoder is vaxo_core::percent_decode (text.h).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vaxo_core {

// Percent-encodes one URL component: every byte except the unreserved characters
// A-Z a-z 0-9 - . _ ~ and those listed in `safe` becomes %XX (upper-case hex).
std::string url_encode(std::string_view text, std::string_view safe = {});

struct Url {
  std::string scheme;    // lower case, e.g. "https"
  std::string userinfo;  // "user:password" before "@" as written, "" when none
  bool has_userinfo = false;
  std::string user;                     // as written (still percent-encoded)
  std::optional<std::string> password;  // as written; none when the user info has no ":"
  // The host as libcurl reads it: a name as written (case kept), an IPv4 address in dotted
  // decimal, an IPv6 address without brackets in libcurl's form, with its zone after "%25".
  std::string host;
  bool ipv6 = false;
  std::string zone;                          // the IPv6 zone, decoded ("eth0"); "" when none
  std::optional<std::uint16_t> given_port;   // the port written in the URL
  bool empty_port = false;                   // "host:" with nothing after the colon
  std::uint16_t port = 0;  // the given port, else 80 for http, 443 for https, else 0
  std::string path;      // as written (still percent-encoded); "" when absent
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // scheme://host[:port] with the port left out when it is the scheme's default.
  std::string origin() const;
  // The host for a resolver or a socket address: an IPv6 address with its zone after "%".
  std::string address() const;
};

// Why parse_url refused a URL; what() says it in words (e.g. "the host is empty").
class UrlError : public std::invalid_argument {
 public:
  enum class Reason {
    no_scheme,
    no_host,
    unclosed_bracket,
    after_bracket,
    bad_ipv6,
    empty_zone,
    unbracketed_ipv6,
    bad_host,
    bad_port,
    malformed,
  };
  explicit UrlError(Reason reason, std::string scheme = {});
  Reason reason() const noexcept { return reason_; }
  // The scheme (lower case) when it was read before the refusal, else "".
  const std::string& scheme() const noexcept { return scheme_; }

 private:
  Reason reason_;
  std::string scheme_;
};

// Reads an absolute URL (scheme "://" authority path? query? fragment?). Throws UrlError.
Url parse_url(std::string_view url);

}  // namespace vaxo_core
