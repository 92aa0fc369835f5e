#include "vaxo_core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vaxo_core {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}

constexpr int kStandard = sodium_base64_VARIANT_ORIGINAL;
constexpr int kStandardBare = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
constexpr int kUrl = sodium_base64_VARIANT_URLSAFE;
constexpr int kUrlBare = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void append_encoded(std::string& out, std::string_view bytes, int variant) {
  const std::size_t at = out.size();
  const std::size_t room = sodium_base64_ENCODED_LEN(bytes.size(), variant);  // with the final NUL
  out.resize(at + room);
  sodium_bin2base64(out.data() + at, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(at + room - 1);
}

std::string encoded(std::string_view bytes, int variant) {
  std::string out;
  append_encoded(out, bytes, variant);
  return out;
}

// -1 when lo <= c <= hi, else 0: arithmetic alone, so that reading a digit takes the same time
// whatever the digit (the text may be a key).
constexpr int ct_in_range(int c, int lo, int hi) { return ~(((c - lo) | (hi - c)) >> 31); }

// The value of the digit `c` in the standard or the URL-safe alphabet, or -1 for none.
inline int digit_value(unsigned char c, bool url) {
  const int sixty_two = url ? '-' : '+', sixty_three = url ? '_' : '/';
  const int plus_one = (ct_in_range(c, 'A', 'Z') & (c - 'A' + 1)) | (ct_in_range(c, 'a', 'z') & (c - 'a' + 27)) |
                       (ct_in_range(c, '0', '9') & (c - '0' + 53)) | (ct_in_range(c, sixty_two, sixty_two) & 63) |
                       (ct_in_range(c, sixty_three, sixty_three) & 64);
  return plus_one - 1;
}

// The strict reading of `in` in the alphabet of `bare_variant` (a variant without padding):
// what libsodium's reader accepts, read digit by digit in this loop rather than through its
// general one (which also skips characters and pads).
std::string decode(std::string_view in, int bare_variant) {
  std::size_t len = in.size();
  std::size_t pad = 0;
  while (len > 0 && in[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  if (pad > 0 && (len + pad) % 4 != 0) throw std::invalid_argument("Invalid base64 padding");
  if (len % 4 == 1) throw std::invalid_argument("Invalid base64 length");
  const bool url = bare_variant == kUrlBare;
  std::string out(len / 4 * 3 + (len % 4 == 0 ? 0 : len % 4 - 1), '\0');
  char* at = out.data();
  unsigned acc = 0, acc_bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int value = digit_value(static_cast<unsigned char>(in[i]), url);
    if (value < 0) throw std::invalid_argument("Invalid base64 character");
    acc = (acc << 6) | static_cast<unsigned>(value);
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      *at++ = static_cast<char>((acc >> acc_bits) & 0xFF);
    }
  }
  // The bits of the last digit past the last whole byte must be zero.
  if ((acc & ((1U << acc_bits) - 1U)) != 0) throw std::invalid_argument("Invalid base64 trailing bits");
  return out;
}

// Each byte's digit value in either alphabet, or -1.
constexpr std::array<signed char, 256> kDigitValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<signed char>(i);
    values['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<signed char>(52 + i);
  values['+'] = values['-'] = 62;
  values['/'] = values['_'] = 63;
  return values;
}();
constexpr char kStandardDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The digests, fetched from the default provider once: a digest named by EVP_sha256() is looked
// up again on every use, which costs more than hashing a key or a token.
const EVP_MD* fetched_digest(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;  // kept for the life of the process
}
const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched_digest("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* sha512_md() {
  static const EVP_MD* md = fetched_digest("SHA512", EVP_sha512());
  return md;
}

// Each thread's HMAC-SHA256 context: the MAC and its digest are set once, and every use gives
// only the key (which the context does not keep beyond the computation's state).
class HmacContext {
 public:
  HmacContext() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // kept for the life of the process
    if (mac) ctx_ = EVP_MAC_CTX_new(mac);
    if (ctx_) {
      char digest_name[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                             OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(ctx_, params) != 1) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
      }
    }
  }
  ~HmacContext() { EVP_MAC_CTX_free(ctx_); }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;

  std::string compute(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // HMAC keys may be empty; the provider wants a buffer all the same.
    static const unsigned char kNoKey = 0;
    const auto* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx_ || EVP_MAC_init(ctx_, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out, &len, sizeof out) != 1) {
      throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// A thread's digest context, made once and initialised again for each digest (making and
// freeing one per digest costs several times hashing a short text).
class DigestContext {
 public:
  DigestContext() : ctx_(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  // The digest of `data` into `out` (EVP_MAX_MD_SIZE bytes); its length.
  unsigned int compute(const EVP_MD* md, std::string_view data, unsigned char* out) {
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1 || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, out, &len) != 1) {
      throw std::runtime_error("Digest failed");
    }
    return len;
  }

 private:
  EVP_MD_CTX* ctx_;
};

unsigned int digest_into(const EVP_MD* md, std::string_view data, unsigned char* out) {
  thread_local DigestContext context;
  return context.compute(md, data, out);
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = digest_into(md, data, out);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_token(std::size_t n_bytes) { return base64url_encode(random_bytes(n_bytes)); }

std::string uuid4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string base64_encode(std::string_view bytes) { return encoded(bytes, kStandard); }
std::string base64url_encode(std::string_view bytes, bool padding) {
  return encoded(bytes, padding ? kUrl : kUrlBare);
}
void base64url_append(std::string& out, std::string_view bytes, bool padding) {
  append_encoded(out, bytes, padding ? kUrl : kUrlBare);
}
std::string base64_decode(std::string_view text) { return decode(text, kStandardBare); }
std::string base64url_decode(std::string_view text) { return decode(text, kUrlBare); }

std::optional<std::string> base64_decode_lenient(std::string_view text, bool pads_required) {
  // The digits the text holds, in the standard alphabet, up to the end of the text or of the
  // first group its pads complete; then the strict reading of those digits.
  std::string digits;
  digits.reserve(text.size());
  bool padded = false;
  std::size_t pads = 0;  // "=" seen since the group's last digit
  for (const char c : text) {
    const std::size_t quad = digits.size() % 4;
    if (c == '=') {
      // Pads count only once a group has two digits.
      if (quad >= 2 && quad + ++pads >= 4) {
        padded = true;
        break;
      }
      continue;
    }
    const int value = kDigitValues[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    pads = 0;
    digits.push_back(kStandardDigits[value]);
  }
  const std::size_t last_group = digits.size() % 4;
  if (last_group == 1 || (last_group > 1 && pads_required && !padded)) return std::nullopt;
  if (last_group > 1) {
    // The unused bits of the last digit: 4 after two digits, 2 after three.
    char& last = digits.back();
    const int kept = kDigitValues[static_cast<unsigned char>(last)] & (last_group == 2 ? 0x30 : 0x3C);
    last = kStandardDigits[kept];
  }
  return decode(digits, kStandardBare);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (unsigned char c : bytes) {
    *at++ = digits[c >> 4];
    *at++ = digits[c & 15];
  }
  return out;
}

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }
std::string sha512_hex(std::string_view data) { return hex_encode(digest(sha512_md(), data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  thread_local HmacContext context;
  return context.compute(key, data);
}

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256_digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  if (digest_into(sha256_md(), data, out) != Digest().size()) throw std::runtime_error("Digest failed");
  Digest d;
  std::copy(out, out + d.size(), d.begin());
  return d;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  const Digest da = sha256_digest(a), db = sha256_digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool constant_time_contains(std::string_view candidate, const std::vector<std::string>& secrets) {
  if (candidate.empty() || secrets.empty()) return false;
  const Digest wanted = sha256_digest(candidate);
  int found = 0;
  for (const std::string& secret : secrets) {
    const Digest d = sha256_digest(secret);
    found |= static_cast<int>(CRYPTO_memcmp(wanted.data(), d.data(), d.size()) == 0);
  }
  return found != 0;
}

}  // namespace vaxo_core
