#include "vaxo_http/secrets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_core/crypto.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/client.h"
#include "vaxo_http/decoded_layers.h"
#include "vaxo_http/escape_reading.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_json/parse.h"

namespace vaxo_http {

namespace {

// Names of query parameters and form fields that carry credentials.
constexpr std::array<std::string_view, 21> kFieldNames = {
    "access_token",  "refresh_token", "id_token",      "token",       "client_secret", "assertion",
    "client_assertion", "code",       "code_verifier", "password",    "passwd",        "api_key",
    "apikey",        "key",           "secret",        "private_key", "subject_token", "actor_token",
    "device_code",   "otp",           "session_token"};

// Names of JSON members that carry credentials.
constexpr std::array<std::string_view, 11> kJsonNames = {"access_token",  "refresh_token", "id_token",
                                                          "client_secret", "client_assertion", "assertion",
                                                          "code_verifier", "password",      "api_key",
                                                          "secret",        "private_key"};

// Parts of header names that mark a credential's header.
constexpr std::array<std::string_view, 6> kHeaderMarks = {"token", "secret", "key", "password", "auth", "cookie"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool icontains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; same && j < part.size(); ++j) same = lower(text[i + j]) == part[j];
    if (same) return true;
  }
  return false;
}

template <std::size_t N>
bool named_in(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(name, n); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "user:password" of Basic credentials or of a URL's user information: the pair as it stands
// (which a service may quote encoded once more) and each half.
void add_user_and_password(SecretSet& set, std::string_view pair) {
  const auto colon = pair.find(':');
  set.add(pair);
  set.add(pair.substr(0, colon));
  if (colon != std::string_view::npos) set.add(pair.substr(colon + 1));
}

void add_authorization(SecretSet& set, std::string_view value) {
  value = trim(value);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) {
    set.add(value);
    return;
  }
  const std::string_view scheme = value.substr(0, space);
  const std::string_view credentials = trim(value.substr(space + 1));
  set.add(credentials);
  if (iequals(scheme, "Basic")) {
    if (auto decoded = vaxo_core::base64_decode_lenient(credentials)) add_user_and_password(set, *decoded);
  }
}

void add_json_members(SecretSet& set, const nlohmann::ordered_json& node, bool kept_refresh) {
  if (node.is_object()) {
    for (const auto& [name, value] : node.items()) {
      if (value.is_string() && named_in(name, kJsonNames)) {
        set.add(value.get_ref<const std::string&>(), kept_refresh && iequals(name, "refresh_token"));
      } else if (value.is_structured()) {
        add_json_members(set, value, kept_refresh);
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) {
      if (item.is_structured()) add_json_members(set, item, kept_refresh);
    }
  }
}

bool mentions_json_name(std::string_view body) {
  return std::any_of(kJsonNames.begin(), kJsonNames.end(), [&](std::string_view name) {
    return body.find(name) != std::string_view::npos;
  });
}

}  // namespace

namespace {

using decoded_layers::ScrubClock;
using escape_reading::hex_at;
using escape_reading::hex_digit;
using escape_reading::json_escaped_char;
using escape_reading::json_unicode_at;
using escape_reading::kNamedReferences;
using escape_reading::named_candidates;
using escape_reading::NamedReference;
using escape_reading::numeric_reference_at;
using escape_reading::NumericReference;
using escape_reading::run_of_25_end;

// Text bytes one run of blanks and line breaks may take between two characters of a secret.
constexpr std::size_t kMaxGapBytes = 64;
// The shortest signature of a JSON Web Token that is taken as a secret of its own.
constexpr std::size_t kMinJwtSignatureBytes = 16;

// The letter of a JSON escape "\x" that stands for `c`, or 0.
char json_escape_letter(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// A hex digit of a percent escape, and where it ends.
struct EscapeDigit {
  int value;  // -1: none
  std::size_t end;
};

// The hex digit at `at`: as it is, or, when `escaped_too`, as a percent escape of it (a text whose
// every byte was escaped: "%32" for "2", "%2532" once more).
EscapeDigit escape_digit_at(std::string_view text, std::size_t at, bool escaped_too) {
  if (at >= text.size()) return {-1, at};
  if (const int digit = hex_digit(text[at]); digit >= 0) return {digit, at + 1};
  if (!escaped_too || text[at] != '%') return {-1, at};
  const std::size_t run_end = run_of_25_end(text, at);
  const long value = hex_at(text, run_end, 2);
  const int digit = value < 0 ? -1 : hex_digit(static_cast<char>(value));
  return digit < 0 ? EscapeDigit{-1, at} : EscapeDigit{digit, run_end + 2};
}

// The number of "25" pairs that follow the "%" at `secret[j]` in a secret that holds one.
std::size_t pairs_of_25_after(std::string_view secret, std::size_t j) {
  std::size_t pairs = 0;
  for (std::size_t at = j + 1; at + 1 < secret.size() && secret[at] == '2' && secret[at + 1] == '5'; at += 2) ++pairs;
  return pairs;
}

// A percent escape at `p` stands for a byte encoded once ("%2F") or any number of times more, its
// "%" encoded again each time ("%252F", "%25252F"), however a reader decodes it: once, or until
// the text no longer changes. Past its first two digits, which an encoder writes as they are,
// each digit may be escaped too, by an encoder that escapes every byte (and then encoded again):
// "%25%32%46", "%25%32%35%32%46", "%2525%2532%2546". Calls found(byte, escape length) for each
// reading: the byte that the whole escape stands for, and, where it starts with "%" and the pair
// "25" (the "%" itself encoded), "%" read from a prefix of it: "%2525" is "%" encoded twice, or
// once followed by "25". Only the `percents` longest such prefixes are given (0: none): a "%"
// followed by n pairs "25" has n of them, and a secret's "%" followed by r pairs "25" can only be
// one of the r + 1 longest, the rest of the run standing for its own "25"s. One walk over the
// escape, each digit read once.
template <class Found>
void percent_readings(std::string_view text, std::size_t p, std::size_t percents, Found&& found) {
  // The common case first: a byte other than "%" encoded once.
  const long once = hex_at(text, p + 1, 2);
  if (once < 0) return;
  if (once != '%') {
    found(once, 3);
    return;
  }
  // The pairs "25" written as they are first (what encoders write), then digits of either kind.
  const std::size_t raw_end = run_of_25_end(text, p);
  std::size_t pairs = (raw_end - p - 1) / 2, last_pair_end = raw_end;
  EscapeDigit high = escape_digit_at(text, raw_end, pairs > 0);
  EscapeDigit low = high.value < 0 ? high : escape_digit_at(text, high.end, pairs > 0);
  while (low.value >= 0 && high.value == 2 && low.value == 5) {
    ++pairs;
    last_pair_end = low.end;
    high = escape_digit_at(text, low.end, true);
    low = high.value < 0 ? high : escape_digit_at(text, high.end, true);
  }
  if (low.value >= 0) found(high.value * 16 + low.value, low.end - p);
  if (percents == 0 || pairs == 0) return;
  if (percents == 1) {
    found('%', last_pair_end - p);
    return;
  }
  // More than the whole escape's "%" (a secret's "%" followed by "25"s): the pairs walked again.
  const std::size_t first = pairs >= percents ? pairs - percents + 1 : 1;
  std::vector<std::size_t> ends;
  std::size_t at = p + 1;
  for (std::size_t pair = 1; pair <= pairs; ++pair) {
    at = escape_digit_at(text, escape_digit_at(text, at, pair > 1).end, pair > 1).end;
    if (pair >= first) ends.push_back(at);
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) found('%', *end - p);
}

// The first byte of the UTF-8 form of `cp`.
int utf8_lead_byte(long cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  if (cp < 0x800) return 0xC0 | static_cast<int>(cp >> 6);
  if (cp < 0x10000) return 0xE0 | static_cast<int>(cp >> 12);
  return 0xF0 | static_cast<int>(cp >> 18);
}

// The code point of the UTF-8 sequence at `s[j]` and its length; {-1, 1} for a byte that
// starts none.
std::pair<long, std::size_t> code_point_at(std::string_view s, std::size_t j) {
  const auto lead = static_cast<unsigned char>(s[j]);
  std::size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || j + length > s.size()) return {-1, 1};
  long cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[j + i]);
    if ((next & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, length};
}

bool is_blank(long c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of one blank or line break at `p` in any of its forms ("+", a percent, JSON or
// HTML escape), or 0.
std::size_t gap_at(std::string_view text, std::size_t p) {
  switch (text[p]) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '+':
      return 1;
    case '%': {
      std::size_t length = 0;
      percent_readings(text, p, 0, [&](long byte, std::size_t l) {
        if (length == 0 && (is_blank(byte) || byte == '+')) length = l;
      });
      return length;
    }
    case '\\': {
      if (p + 1 >= text.size()) return 0;
      if (text[p + 1] == 'n' || text[p + 1] == 'r' || text[p + 1] == 't') return 2;
      const auto [cp, length] = json_unicode_at(text, p);
      return is_blank(cp) ? length : 0;
    }
    case '&': {
      if (const NumericReference ref = numeric_reference_at(text, p); ref.length > 0)
        return is_blank(ref.code_point) ? ref.length : 0;
      for (auto [ref, end] = named_candidates(text, p); ref != end; ++ref)
        if (is_blank(ref->c) && text.substr(p + 1, ref->name.size()) == ref->name) return 1 + ref->name.size();
      return 0;
    }
    default:
      return 0;
  }
}

// The first bytes of the character an escape at `p` ("+", a percent escape encoded once or
// more, a JSON or HTML escape) may stand for, -1 where there is none.
std::array<int, 3> escaped_first_bytes(std::string_view text, std::size_t p) {
  switch (text[p]) {
    case '+':
      return {' ', -1, -1};
    case '%': {
      std::array<int, 3> bytes = {-1, -1, -1};
      percent_readings(text, p, 1, [&](long byte, std::size_t) { bytes[byte == '%' ? 0 : 1] = static_cast<int>(byte); });
      if (bytes[1] == '+') bytes[2] = ' ';  // a form's blank encoded once more
      return bytes;
    }
    case '\\': {
      if (p + 1 >= text.size()) return {-1, -1, -1};
      if (text[p + 1] != 'u') return {json_escaped_char(text[p + 1]), -1, -1};
      const long cp = json_unicode_at(text, p).first;
      return {cp < 0 ? -1 : utf8_lead_byte(cp), -1, -1};
    }
    case '&': {
      if (const NumericReference ref = numeric_reference_at(text, p); ref.length > 0)
        return {utf8_lead_byte(ref.code_point), -1, -1};
      for (auto [ref, end] = named_candidates(text, p); ref != end; ++ref)
        if (text.substr(p + 1, ref->name.size()) == ref->name) return {static_cast<unsigned char>(ref->c), -1, -1};
      return {-1, -1, -1};
    }
    default:
      return {-1, -1, -1};
  }
}

// Bytes that start an escape of some other character.
constexpr std::array<bool, 256> kEscapeStarts = [] {
  std::array<bool, 256> starts{};
  for (const unsigned char c : {'+', '%', '\\', '&'}) starts[c] = true;
  return starts;
}();

constexpr std::array<bool, 256> kRawBlanks = [] {
  std::array<bool, 256> blanks{};
  for (const unsigned char c : {' ', '\t', '\r', '\n'}) blanks[c] = true;
  return blanks;
}();

// Each way the secret's characters from `j` on can stand in `text` at `p`: calls
// step(secret bytes taken, text bytes taken), the longest form of a kind first.
template <class Step>
void for_each_form(std::string_view text, std::size_t p, std::string_view secret, std::size_t j, Step&& step) {
  const auto c = static_cast<unsigned char>(secret[j]);
  const char t = text[p];
  if (static_cast<unsigned char>(t) == c) step(1, 1);
  if (c == ' ' && t == '+') step(1, 1);
  if (t == '%') {
    percent_readings(text, p, c == '%' ? pairs_of_25_after(secret, j) + 1 : 0, [&](long byte, std::size_t length) {
      if (byte == c || (c == ' ' && byte == '+')) step(1, length);
    });
    return;
  }
  if (t == '&') {
    if (const NumericReference ref = numeric_reference_at(text, p); ref.length > 0) {
      std::size_t taken = 1;
      if (c >= 0x80) {
        const auto [cp, length] = code_point_at(secret, j);
        if (cp != ref.code_point) return;
        taken = length;
      } else if (ref.code_point != c) {
        return;
      }
      step(taken, ref.length);
      if (ref.semicolon) step(taken, ref.length - 1);  // the ";" may be the secret's own
      return;
    }
    for (auto [ref, end] = named_candidates(text, p); ref != end; ++ref)
      if (static_cast<unsigned char>(ref->c) == c && text.substr(p + 1, ref->name.size()) == ref->name)
        step(1, 1 + ref->name.size());
    return;
  }
  if (t != '\\' || p + 1 >= text.size()) return;
  const char letter = json_escape_letter(c);
  if (letter != 0 && text[p + 1] == letter) step(1, 2);
  const auto [unit, length] = json_unicode_at(text, p);
  if (unit < 0) return;
  if (c < 0x80) {
    if (unit == c) step(1, length);
    return;
  }
  const auto [cp, bytes] = code_point_at(secret, j);
  if (cp >= 0 && unit == cp) step(bytes, length);
}

// The end of an occurrence of `pattern` in `text` starting at `p`, or npos. Between two of its
// characters (never before the first) may stand runs of blanks and line breaks.
std::size_t match_end(std::string_view text, std::size_t p, std::string_view pattern, bool ambiguous) {
  if (!ambiguous) {
    // Each character has at most one form that fits at a given place: one walk decides.
    std::size_t j = 0;
    while (j < pattern.size()) {
      std::size_t took = 0, advanced = 0;
      for (std::size_t gap = 0;;) {
        if (p >= text.size()) return std::string_view::npos;
        for_each_form(text, p, pattern, j, [&](std::size_t s, std::size_t t) {
          if (took == 0) took = s, advanced = t;
        });
        if (took != 0 || j == 0) break;
        const std::size_t blank = gap_at(text, p);
        if (blank == 0 || gap + blank > kMaxGapBytes) break;
        gap += blank;
        p += blank;
      }
      if (took == 0) return std::string_view::npos;
      j += took;
      p += advanced;
    }
    return p;
  }
  // "%", "\\" and "&" may stand as themselves or start an escape, and a ";" may end a reference
  // or follow it: every way is followed, each (pattern position, text position) once.
  std::vector<std::vector<std::size_t>> reach(pattern.size() + 1);
  reach[0].push_back(p);
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    for (std::size_t k = 0; k < reach[j].size(); ++k) {
      std::size_t at = reach[j][k];
      for (std::size_t gap = 0; at < text.size();) {
        for_each_form(text, at, pattern, j, [&](std::size_t s, std::size_t t) {
          auto& next = reach[j + s];
          if (std::find(next.begin(), next.end(), at + t) == next.end()) next.push_back(at + t);
        });
        if (j == 0) break;
        const std::size_t blank = gap_at(text, at);
        if (blank == 0 || gap + blank > kMaxGapBytes) break;
        gap += blank;
        at += blank;
      }
    }
  }
  if (reach.back().empty()) return std::string_view::npos;
  return *std::max_element(reach.back().begin(), reach.back().end());
}

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

}  // namespace

// What is looked for: each secret itself, and the base64 digits that hold its bits alone at
// each alignment; and the tables that find where a match may start.
struct SecretSet::Patterns {
  struct Pattern {
    std::string text;
    std::uint32_t secret;  // in the set's secrets
    bool ambiguous;        // holds a character that may stand as itself or start an escape
    bool digit_before, digit_after;  // the digit next to a match holds some of the secret's bits
  };

  std::once_flag made;
  std::vector<Pattern> patterns;  // longest first (a secret that holds a shorter one goes whole)
  // Patterns by first byte: by_first[first_at[b] .. first_at[b + 1]), longest first.
  std::array<std::uint16_t, 257> first_at{};
  std::vector<std::uint16_t> by_first;
  std::vector<std::uint64_t> pairs;  // bit (b1 << 8 | b2): a match may start with bytes b1 b2

  void make(const std::vector<Secret>& secrets);
  void add(std::string text, std::uint32_t secret, bool ambiguous, bool digit_before, bool digit_after);
  bool pair_starts(unsigned char first, unsigned char second) const {
    const std::size_t bit = std::size_t{first} << 8 | second;
    return (pairs[bit / 64] >> (bit % 64) & 1) != 0;
  }
  // The first place from `p` on where a match may start (text.size() when there is none).
  std::size_t next_start(std::string_view text, std::size_t p) const;
  // Calls found(start, end) for each match in `text`, left to right, none overlapping.
  template <class Found>
  void find(std::string_view text, const std::vector<Secret>& secrets, bool success, ScrubClock& clock,
            Found&& found) const;
};

void SecretSet::Patterns::make(const std::vector<Secret>& secrets) {
  pairs.assign(65536 / 64, 0);
  for (std::uint32_t index = 0; index < secrets.size(); ++index) {
    const std::string& secret = secrets[index].text;
    // "%", "\\" and "&" may stand as themselves or start an escape; a ";" may end a reference or
    // follow it; '"', "<" and ">" have references that HTML reads with or without a ";".
    const bool ambiguous = std::any_of(secret.begin(), secret.end(), [](char c) {
      return c == '%' || c == '\\' || c == '&' || c == ';' || c == '"' || c == '<' || c == '>';
    });
    add(secret, index, ambiguous, false, false);
    // Inside base64 of a text that holds it, the secret's bits stand at one of three shifts: for
    // each, the digits made of its bits alone, in both alphabets (padding never falls among
    // them). A digit next to them that also holds some of its bits is replaced with them.
    std::string shifted = secret;
    for (std::size_t shift = 0; shift < 3; ++shift) {
      const std::string digits = vaxo_core::base64_encode(shifted);
      const std::size_t first = (8 * shift + 5) / 6;
      const std::size_t end = 8 * (shift + secret.size()) / 6;
      const bool before = 8 * shift % 6 != 0;
      const bool after = 8 * (shift + secret.size()) % 6 != 0;
      std::string core = digits.substr(first, end - first);
      if (core.find_first_of("+/") != std::string::npos) {
        std::string url = core;
        for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
        add(std::move(url), index, false, before, after);
      }
      add(std::move(core), index, false, before, after);
      shifted.insert(shifted.begin(), '\0');
    }
  }
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const Pattern& a, const Pattern& b) { return a.text.size() > b.text.size(); });
  std::array<std::uint16_t, 257> count{};
  for (const Pattern& pattern : patterns) ++count[static_cast<unsigned char>(pattern.text.front()) + 1];
  for (std::size_t b = 1; b < count.size(); ++b) count[b] = static_cast<std::uint16_t>(count[b] + count[b - 1]);
  first_at = count;
  by_first.assign(patterns.size(), 0);
  for (std::size_t i = 0; i < patterns.size(); ++i)
    by_first[count[static_cast<unsigned char>(patterns[i].text.front())]++] = static_cast<std::uint16_t>(i);

  // An escape may start a match when it can stand for the first byte of a pattern: "+" when one
  // starts with a blank, a percent escape before a hex digit, a JSON escape whose letter stands
  // for such a byte (or "\u"), a numeric reference, a named one whose name starts so. So a text
  // made of escape bytes alone ("&&&...", "%%%...") is passed over as fast as any other.
  auto starts_a_pattern = [&](int byte) { return byte >= 0 && byte < 256 && first_at[byte] != first_at[byte + 1]; };
  auto mark = [&](unsigned char first, unsigned char second) {
    const std::size_t bit = std::size_t{first} << 8 | second;
    pairs[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  if (starts_a_pattern(' ')) std::fill_n(pairs.begin() + '+' * 4, 4, ~std::uint64_t{0});
  for (const char digit : std::string_view("0123456789abcdefABCDEF")) mark('%', static_cast<unsigned char>(digit));
  for (const char letter : std::string_view("\"\\/bfnrt"))
    if (starts_a_pattern(json_escaped_char(letter))) mark('\\', static_cast<unsigned char>(letter));
  mark('\\', 'u');
  mark('&', '#');
  for (const NamedReference& ref : kNamedReferences)
    if (starts_a_pattern(static_cast<unsigned char>(ref.c))) mark('&', static_cast<unsigned char>(ref.name[0]));
}

void SecretSet::Patterns::add(std::string text, std::uint32_t secret, bool ambiguous, bool digit_before,
                              bool digit_after) {
  // A match starts with the pattern's first two bytes, or its first byte and an escape of the
  // second (or of a blank before it).
  auto mark = [&](unsigned char first, unsigned char second) {
    const std::size_t bit = std::size_t{first} << 8 | second;
    pairs[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  const auto first = static_cast<unsigned char>(text[0]);
  mark(first, static_cast<unsigned char>(text[1]));
  for (const unsigned char next : {'+', '%', '\\', '&'}) mark(first, next);
  patterns.push_back(Pattern{std::move(text), secret, ambiguous, digit_before, digit_after});
}

std::size_t SecretSet::Patterns::next_start(std::string_view text, std::size_t p) const {
  // Every pattern is longer than one byte: the last byte starts none.
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The end of the run of blanks last walked: each run is walked once, whatever its length.
  std::size_t run_end = 0;
  for (; p + 1 < n; ++p) {
    const unsigned char first = data[p];
    if (pair_starts(first, data[p + 1])) return p;
    // Blanks and line breaks may stand before the second character.
    if (!kRawBlanks[data[p + 1]] || first_at[first] == first_at[first + 1]) continue;
    if (run_end <= p + 1) {
      run_end = p + 1;
      while (run_end < n && kRawBlanks[data[run_end]]) ++run_end;
    }
    const std::size_t q = std::min(run_end, p + 1 + kMaxGapBytes);
    if (q < n && pair_starts(first, data[q])) return p;
  }
  return n;
}

SecretSet::SecretSet() = default;
SecretSet::~SecretSet() = default;
SecretSet::SecretSet(SecretSet&& other) noexcept = default;
SecretSet& SecretSet::operator=(SecretSet&& other) noexcept = default;
// A copy makes its own patterns when it first scrubs.
SecretSet::SecretSet(const SecretSet& other)
    : secrets_(other.secrets_), patterns_(secrets_.empty() ? nullptr : std::make_unique<Patterns>()) {}
SecretSet& SecretSet::operator=(const SecretSet& other) {
  if (this != &other) *this = SecretSet(other);
  return *this;
}

namespace {

// The signature of a JSON Web Token (header.claims.signature, each part base64url), or "": what
// makes a signed assertion or token a credential, which a service may quote alone.
std::string_view jwt_signature(std::string_view token) {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  if (first == std::string_view::npos || first == last || token.find('.', first + 1) != last) return {};
  const bool base64url = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '=';
  });
  const std::string_view signature = token.substr(last + 1);
  return base64url && first > 0 && signature.size() >= kMinJwtSignatureBytes ? signature : std::string_view{};
}

}  // namespace

void SecretSet::add(std::string_view secret, bool kept_on_success) {
  if (secret.size() < kMinSecretBytes) return;
  add_one(secret, kept_on_success);
  // The forms it goes in inside a query or a form body, which a service may quote encoded any
  // number of times more: a refresh token's "1//" is sent as "1%2F%2F".
  add_one(form_encode_component(secret), kept_on_success);
  add_one(query_form_encode_component(secret), kept_on_success);
  if (const std::string_view signature = jwt_signature(secret); !signature.empty()) add_one(signature, kept_on_success);
}

void SecretSet::add_one(std::string_view secret, bool kept_on_success) {
  for (auto& known : secrets_) {
    if (known.text == secret) {
      known.kept_on_success = known.kept_on_success && kept_on_success;
      return;
    }
  }
  secrets_.push_back(Secret{std::string(secret), kept_on_success});
  // Patterns made before are made again, with this one.
  patterns_ = std::make_unique<Patterns>();
}

const SecretSet::Patterns& SecretSet::patterns() const {
  std::call_once(patterns_->made, [&] { patterns_->make(secrets_); });
  return *patterns_;
}

template <class Found>
void SecretSet::Patterns::find(std::string_view view, const std::vector<Secret>& secrets, bool success,
                               ScrubClock& clock, Found&& found) const {
  const std::size_t n = view.size();
  auto starting_with = [&](int byte) -> std::pair<const std::uint16_t*, const std::uint16_t*> {
    if (byte < 0) return {nullptr, nullptr};
    return {by_first.data() + first_at[byte], by_first.data() + first_at[byte + 1]};
  };
  // The end of the last match: a digit before a match is taken only after it.
  std::size_t matched_end = 0;
  for (std::size_t p = next_start(view, 0); p < n; p = next_start(view, p)) {
    clock.reached(p);
    const auto b = static_cast<unsigned char>(view[p]);
    // The patterns that may start here, longest first: those whose first byte stands here as it
    // is, and those whose first byte an escape here stands for (each list once).
    std::array<std::pair<const std::uint16_t*, const std::uint16_t*>, 4> lists;
    std::size_t list_count = 0;
    const auto take = [&](int byte) {
      const auto list = starting_with(byte);
      if (list.first == list.second) return;
      for (std::size_t i = 0; i < list_count; ++i)
        if (lists[i].first == list.first) return;
      lists[list_count++] = list;
    };
    take(b);
    if (kEscapeStarts[b])
      for (const int byte : escaped_first_bytes(view, p)) take(byte);
    if (list_count == 0) {
      ++p;
      continue;
    }
    std::size_t start = p, end = std::string_view::npos;
    for (;;) {
      // The next pattern of the lists in the patterns' order.
      std::pair<const std::uint16_t*, const std::uint16_t*>* next = nullptr;
      for (std::size_t i = 0; i < list_count; ++i)
        if (lists[i].first != lists[i].second && (next == nullptr || *lists[i].first < *next->first)) next = &lists[i];
      if (next == nullptr) break;
      const std::uint16_t index = *next->first++;
      const Pattern& pattern = patterns[index];
      if (success && secrets[pattern.secret].kept_on_success) continue;
      end = match_end(view, p, pattern.text, pattern.ambiguous);
      if (end == std::string_view::npos) continue;
      if (pattern.digit_before && p > matched_end && is_base64_digit(view[p - 1])) start = p - 1;
      if (pattern.digit_after && end < n && is_base64_digit(view[end])) ++end;
      break;
    }
    if (end == std::string_view::npos) {
      ++p;
      continue;
    }
    found(start, end);
    p = matched_end = end;
  }
  clock.passed(n);
}

void SecretSet::scrub(std::string& text, bool success) const {
  if (secrets_.empty()) return;
  const Patterns& found = patterns();
  // What is replaced: the matches in the text itself and, mapped back onto it, those in each
  // text decoded from it.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ScrubClock clock;
  found.find(text, secrets_, success, clock,
             [&](std::size_t start, std::size_t end) { ranges.emplace_back(start, end); });
  decoded_layers::for_each_layer(text, clock, [&](std::string_view layer, const decoded_layers::LayerPlaces& places) {
    found.find(layer, secrets_, success, clock,
               [&](std::size_t start, std::size_t end) { ranges.push_back(places.in_original_text(start, end)); });
  });
  if (ranges.empty()) return;
  // Overlapping ranges are one replacement; ranges that only touch stay two.
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    const std::size_t start = ranges[i].first;
    std::size_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first < end; ++i) end = std::max(end, ranges[i].second);
    out.append(text, copied, start - copied);
    out.append(kRedacted);
    copied = end;
  }
  out.append(text, copied);
  text = std::move(out);
}

void SecretSet::scrub(nlohmann::ordered_json& value) const {
  if (secrets_.empty()) return;
  if (value.is_string()) {
    scrub(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) scrub(item);
  } else if (value.is_object()) {
    // Names that come out the same after masking are one member, as operator[] made them; the
    // object is rebuilt only when masking changes a name.
    bool renamed = false;
    for (auto& [name, member] : value.items()) {
      scrub(member);
      if (!renamed && scrubbed(name) != name) renamed = true;
    }
    if (!renamed) return;
    vaxo_json::ObjectBuilder clean(value.size());
    for (auto& [name, member] : value.items()) clean.set(scrubbed(name), std::move(member));
    value = clean.take();
  }
}

SecretSet request_secrets(const Headers& headers, std::string_view url, const Body* body) {
  SecretSet set;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
      add_authorization(set, value);
    } else if (std::any_of(kHeaderMarks.begin(), kHeaderMarks.end(),
                           [&](std::string_view mark) { return icontains(name, mark); })) {
      set.add(trim(value));
    }
  }

  // Not parse_url: everything before the last "@" is taken, so that whatever libcurl could send
  // as credentials is masked, in a URL the reader refuses too.
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      set.add(userinfo);
      add_user_and_password(set, vaxo_core::percent_decode(userinfo));
    }
  }
  if (const auto question = url.find('?'); question != std::string_view::npos) {
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& [name, value] : parse_query(query)) {
      if (named_in(name, kFieldNames)) set.add(value);
    }
  }

  if (body != nullptr && body->parts.empty() && !body->data.empty() && body->data.size() <= kMaxScannedBodyBytes) {
    // A Content-Type among the headers overrides the body's.
    const std::string type = headers.value("Content-Type", body->content_type);
    if (icontains(type, "application/x-www-form-urlencoded")) {
      for (const auto& [name, value] : parse_query(body->data)) {
        if (named_in(name, kFieldNames)) set.add(value, iequals(name, "refresh_token"));
      }
    } else if (icontains(type, "json") && mentions_json_name(body->data)) {
      const auto parsed = vaxo_json::parse_or_discarded(body->data);
      if (!parsed.is_discarded()) add_json_members(set, parsed, true);
    }
  }
  return set;
}

}  // namespace vaxo_http
