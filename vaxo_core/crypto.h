#pragma once
// Secure random values, encodings and digests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_core {

// `n` bytes from the system's secure random source.
std::string random_bytes(std::size_t n);
// URL-safe base64 (no padding) of `n_bytes` secure random bytes.
std::string random_token(std::size_t n_bytes = 32);
// A random UUID (version 4) in its 36-character lower-case text form.
std::string uuid4();
bool is_uuid(std::string_view text);

// The one base64 codec (libsodium's): RFC 4648 section 4's alphabet ("+/", padded) and section
// 5's URL-safe one ("-_", padded when asked).
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool padding = false);
// Appends the URL-safe encoding of `bytes` to `out`, for a writer that encodes piece by piece:
// every piece but the last a multiple of 3 bytes long.
void base64url_append(std::string& out, std::string_view bytes, bool padding);
// The strict reading: the one alphabet, "=" padding optional but then complete, no other
// character, and the last digit's unused bits zero (so each text decodes from exactly one
// encoding); throws std::invalid_argument otherwise.
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);
// The lenient reading (Python's non-strict one): digits of either alphabet, every other
// character skipped (blanks, line breaks, ...), the last digit's unused bits ignored, and the
// text ends at the first group completed by its "=" pads. Nothing when the last group holds a
// single digit, or, with `pads_required`, two or three digits without their pads.
std::optional<std::string> base64_decode_lenient(std::string_view text, bool pads_required = false);

std::string hex_encode(std::string_view bytes);
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string sha512_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
// The one comparison of a secret with caller input: the SHA-256 digests of both texts are
// compared with CRYPTO_memcmp, so the time taken depends neither on where the texts differ nor
// on whether their lengths match.
bool constant_time_equals(std::string_view a, std::string_view b);
// Whether `candidate` equals any of `secrets`. Every entry is compared, found or not, each as
// constant_time_equals does; an empty candidate matches nothing.
bool constant_time_contains(std::string_view candidate, const std::vector<std::string>& secrets);

}  // namespace vaxo_core
