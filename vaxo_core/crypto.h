#pragma once
// Secure random values, encodings and digests.
#include <cstdint>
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

// Base64 (RFC 4648 section 4, padded) and URL-safe base64 (section 5).
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool padding = false);
// Decoding accepts text with or without "=" padding; throws std::invalid_argument on any other
// malformed input.
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);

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
