#pragma once
// Checks of a request's head made by the server before anything else reads it (internal to
// vaxo_web): framing that another server on the path could read differently, the Host field,
// folded header lines, one-value fields given two values, and who the request is for when the
// worker pool shares workers among clients.
#include <boost/beast/http/field.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vaxo_web/app.h"
#include "vaxo_web/http_types.h"

namespace vaxo_web::detail {

// Whether `value` is a Host field value: uri-host [":" port], uri-host a reg-name (unreserved,
// percent-encoded and sub-delimiter characters), an IPv4 address (a reg-name's characters) or
// an IP literal in brackets.
bool valid_host(std::string_view value);

// Whether a header block (request line to the empty line, as received) folds a field value
// onto a line that starts with a space or a tab (obsolete line folding).
bool has_obs_fold(std::string_view block);

// The one-value field (kOneValueFields, spelt as there) that `headers` give on two lines with
// different values, the first such line's; none when each is given one value (however many
// lines repeat it). Time linear in the lines.
std::optional<std::string_view> field_with_two_values(const Headers& headers);

// The answer to a request whose head gives a one-value field two different values: 400 "more
// than one <Name> value", in the form of the route it leads to (RouteMatch::refusal); none when
// it gives each one value. Read before anything else reads the headers (the checks, the worker
// shares, the route's code), by the server and by the in-process client alike.
std::optional<Response> two_values_refusal(const Headers& headers, const RouteMatch& route);

// Who a request is for when a worker group's workers are shared among clients: the identity it
// authenticates as, read from its head as the checks read it. The API key (the part before the
// first ":", as the colon-joined "KEY:TOKEN" form authenticates by KEY; whatever follows, and
// any bearer token beside it, changes nothing), else the bearer credentials that sign the
// request in, else the client's address.
std::uint64_t client_share_key(const Headers& headers, std::string_view address);

// Who a request is for within its client, for the same sharing: the user credentials it names
// as the checks read them, the bearer token of its Authorization field, else the part after the
// first ":" of the colon-joined X-Api-Key; 0 when it names none.
std::uint64_t user_share_key(const Headers& headers);

// The status of a request whose framing is ambiguous or that we cannot read safely (0: none).
// Beast itself refuses a Content-Length next to "Transfer-Encoding: chunked" and differing
// Content-Length values; what it lets through would be read differently by another server on
// the path (request smuggling): repeated Host or Content-Length fields, a Content-Length list,
// any transfer coding but one "chunked", or a transfer coding with a Content-Length.
// A request must name its host: HTTP/1.1 always, with one valid Host field; HTTP/1.0 may
// leave it out.
template <class Fields>
int framing_error(const Fields& fields, unsigned version) {
  namespace http = boost::beast::http;
  std::size_t hosts = 0, lengths = 0, encodings = 0;
  std::size_t chunked = 0, other_codings = 0;
  for (const auto& field : fields) {
    switch (field.name()) {
      case http::field::host:
        ++hosts;
        if (!valid_host(field.value())) return 400;
        break;
      case http::field::content_length:
        ++lengths;
        if (field.value().find(',') != std::string_view::npos) return 400;
        break;
      case http::field::transfer_encoding: {
        ++encodings;
        std::string_view rest = field.value();
        for (;;) {
          auto comma = rest.find(',');
          std::string_view token = rest.substr(0, comma);
          while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
          while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
          if (iequals(token, "chunked")) ++chunked;
          else if (!token.empty()) ++other_codings;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        break;
      }
      default:
        break;
    }
  }
  if (hosts > 1 || lengths > 1) return 400;
  if (hosts == 0 && version >= 11) return 400;
  if (encodings == 0) return 0;
  if (lengths > 0) return 400;
  if (other_codings > 0) return 501;  // a coding we do not implement
  if (chunked != 1) return 400;       // empty, or chunked applied twice
  return 0;
}

}  // namespace vaxo_web::detail
