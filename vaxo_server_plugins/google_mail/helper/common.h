#pragma once
// Readable message content: Gmail answers carry a message's content in base64url, the whole
// message under "raw" (format "raw") and each MIME part's content under "body"."data" (format
// "full"). Used by the message, draft and thread reads when the caller asks for decoding.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_mail::helper {

using vaxo_core::Json;

// A decoded copy of `response` (keys in the same order; the argument is not changed). In every
// object at any depth: a "raw" text, and the "data" text of a "body" object, are replaced by
// their decoded text when decode_base64url_text succeeds, and stay encoded otherwise. Objects
// are walked through objects and through the object elements of arrays; an array inside an
// array is taken over as it is. A value that is not an object comes back unchanged.
Json decode_email_body(const Json& response);

// The lenient base64url decoding of one value (vaxo_core::base64_decode_lenient with its pads
// required), read as UTF-8: "-" and "_" (and "+" and "/") are the last two digits; other
// characters are skipped; decoding ends at the first group completed by "=" pads. Nothing when
// the last group is unfinished (1 character, or 2 or 3 without their pads), when the text holds
// a byte outside ASCII, or when the decoded bytes are not well-formed UTF-8. "" decodes to "".
std::optional<std::string> decode_base64url_text(std::string_view text);

// Inside a catch block for `error`: throws the failure told by `text` instead, `error` nested.
// A failure of Gmail or of the call to it keeps the status the one rule of vaxo_http/errors.h
// gives it (a 404 passed on, a 500 as 502, a time-out 504, also the request's time limit cutting
// the call); any other failure is a vaxo_core::ValueError (400).
[[noreturn]] void rethrow_with_text(const std::exception& error, const std::string& text);
// The same with the text "An error occurred: " and `error`'s own text.
[[noreturn]] void rethrow_prefixed(const std::exception& error);

}  // namespace vaxo_server_plugins::google_mail::helper
