#include "vaxo_http/decoded_layers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "vaxo_http/escape_reading.h"
#include "vaxo_http/secrets.h"

namespace vaxo_http::decoded_layers {

namespace {

using escape_reading::hex_at;
using escape_reading::hex_digit;
using escape_reading::json_escaped_char;
using escape_reading::json_unicode_at;
using escape_reading::kHexValues;
using escape_reading::kJsonEscaped;
using escape_reading::kNamedIndex;
using escape_reading::named_candidates;
using escape_reading::numeric_reference_at;
using escape_reading::NumericReference;
using escape_reading::run_of_25_end;

// The shortest run of base64 digits decoded: what holds a secret and one byte more (a blank, or
// "\/" for "/"); the secret itself in base64 the matcher finds as it stands.
constexpr std::size_t kMinBase64RunDigits = (8 * (kMinSecretBytes + 1) + 5) / 6;
// The map index of the original text.
constexpr std::size_t kOriginalText = static_cast<std::size_t>(-1);

// Where the units of a text start (a decoded layer is a sequence of units, each the bytes one
// escape or one group of base64 digits gave, or one byte copied, and the text it was decoded
// from the same sequence of units): a bit per byte, marked in order, and the count of marks
// before each block of words, so that both questions below cost a search over the blocks.
class UnitStarts {
 public:
  // Makes room for a text of at most `bytes` bytes: marking needs no more allocation.
  void reserve(std::size_t bytes) { words_.assign(bytes / 64 + 1, 0); }
  // Marks `at` (below the room reserved).
  void mark(std::size_t at) { words_[at / 64] |= std::uint64_t{1} << (at % 64); }
  // Marks every place of [from, to).
  void mark_each(std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const std::size_t in_word = at % 64;
      const std::size_t count = std::min<std::size_t>(64 - in_word, to - at);
      const std::uint64_t bits = count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1) << in_word;
      words_[at / 64] |= bits;
      at += count;
    }
  }
  // Ends the marking of a text of `size` bytes.
  void finish(std::size_t size) {
    size_ = size;
    words_.resize((size + 63) / 64, 0);
    words_.shrink_to_fit();
    before_.assign((words_.size() + kBlockWords - 1) / kBlockWords, 0);
    std::size_t count = 0;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      if (w % kBlockWords == 0) before_[w / kBlockWords] = count;
      count += static_cast<std::size_t>(std::popcount(words_[w]));
    }
    units_ = count;
  }
  // The unit that holds byte `at`.
  std::size_t unit_of(std::size_t at) const {
    const std::size_t word = at / 64;
    std::size_t count = before_[word / kBlockWords];
    for (std::size_t w = word / kBlockWords * kBlockWords; w < word; ++w) count += static_cast<std::size_t>(std::popcount(words_[w]));
    const std::uint64_t upto = at % 64 == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (at % 64 + 1)) - 1;
    return count + static_cast<std::size_t>(std::popcount(words_[word] & upto)) - 1;
  }
  // Where unit `unit` starts: the text's size past the last unit.
  std::size_t start_of(std::size_t unit) const {
    if (unit >= units_) return size_;
    const auto block = static_cast<std::size_t>(std::upper_bound(before_.begin(), before_.end(), unit) - before_.begin()) - 1;
    std::size_t count = before_[block];
    for (std::size_t w = block * kBlockWords;; ++w) {
      std::uint64_t bits = words_[w];
      const auto here = static_cast<std::size_t>(std::popcount(bits));
      if (count + here <= unit) {
        count += here;
        continue;
      }
      for (std::size_t skip = unit - count; skip > 0; --skip) bits &= bits - 1;
      return w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }

 private:
  static constexpr std::size_t kBlockWords = 8;
  std::vector<std::uint64_t> words_;
  std::vector<std::size_t> before_;
  std::size_t size_ = 0;
  std::size_t units_ = 0;
};

}  // namespace

// How a decoded layer's bytes stand in the text it was decoded from: unit i of the one is unit
// i of the other.
struct LayerMap {
  std::size_t parent;  // the map of the text it was decoded from, kOriginalText for the original
  UnitStarts in_parent;
  UnitStarts in_layer;
};

namespace {

struct DecodedLayer {
  std::string text;
  std::size_t map = kOriginalText;
  unsigned depth = 0;
  bool of_escapes = false;  // made by decode_escapes (else by decode_base64_runs)
  // For a layer of escapes, a bit per byte: made by an escape (its base64 runs that touch none
  // were decoded from the layer before it already).
  std::vector<std::uint64_t> decoded;
};

// The UTF-8 form of code point `cp` (no surrogate, at most 0x10FFFF) into `out`; its length.
std::size_t utf8_of(long cp, std::array<char, 4>& out) {
  const auto byte = [](long value) { return static_cast<char>(static_cast<unsigned char>(value)); };
  if (cp < 0x80) {
    out[0] = byte(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = byte(0xC0 | (cp >> 6));
    out[1] = byte(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = byte(0xE0 | (cp >> 12));
    out[1] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[2] = byte(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (cp >> 18));
  out[1] = byte(0x80 | ((cp >> 12) & 0x3F));
  out[2] = byte(0x80 | ((cp >> 6) & 0x3F));
  out[3] = byte(0x80 | (cp & 0x3F));
  return 4;
}

bool is_scalar_value(long cp) { return cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The code point of a "%uXXXX" escape at `p` (a surrogate pair read whole) and its length, or
// {-1, 0}.
std::pair<long, std::size_t> percent_unicode_at(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size() || text[p] != '%' || (text[p + 1] != 'u' && text[p + 1] != 'U')) return {-1, 0};
  const long unit = hex_at(text, p + 2, 4);
  if (unit < 0) return {-1, 0};
  if (unit >= 0xD800 && unit < 0xDC00 && p + 7 < text.size() && text[p + 6] == '%' &&
      (text[p + 7] == 'u' || text[p + 7] == 'U')) {
    const long low = hex_at(text, p + 8, 4);
    if (low >= 0xDC00 && low < 0xE000) return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 12};
  }
  return {unit, 6};
}

// One escape decoded: the bytes it stands for and its length in the text (0: none starts here).
struct DecodedEscape {
  std::array<char, 4> bytes{};
  std::size_t count = 0;
  std::size_t length = 0;
  // What it stands for takes no part in another escape, and the matcher reads it in this very
  // form: a layer decoding nothing else changes nothing the matcher would not find anyway.
  bool read_anyway = false;
};

// Whether the matcher reads `byte`, decoded from an escape starting with `first`, in that escape
// already, and the byte can start or continue no other escape: a blank or line break, a control
// character, a byte of a UTF-8 sequence, and '"' or '/' from a JSON escape (a "\" before that
// escape would have made "\\" with it).
bool read_anyway(unsigned char byte, char first) {
  if (byte >= 0x80 || byte < 0x20) return true;
  return byte == ' ' || (first == '\\' && (byte == '"' || byte == '/'));
}

DecodedEscape decode_escape_at(std::string_view text, std::size_t p) {
  DecodedEscape out;
  const char first = text[p];
  // The common escapes first: a JSON escape letter, a byte other than "%" encoded once.
  if (p + 1 < text.size() && first == '\\' && text[p + 1] != 'u') {
    const int c = json_escaped_char(text[p + 1]);
    if (c < 0) return out;
    out.bytes[0] = static_cast<char>(c);
    out.count = 1;
    out.length = 2;
    out.read_anyway = read_anyway(static_cast<unsigned char>(c), first);
    return out;
  }
  long cp = -1;
  bool percent_unicode = false;
  if (first == '%') {
    if (const auto [unit, length] = percent_unicode_at(text, p); length > 0) {
      cp = unit;
      out.length = length;
      percent_unicode = true;
    } else if (long byte = hex_at(text, p + 1, 2); byte >= 0) {
      out.length = 3;
      if (byte == '%') {
        // "%25" and more "25"s is "%" encoded as many times: decoded all at once (the layers in
        // between hold the same escape, one "25" shorter each, which the matcher reads already).
        const std::size_t run_end = run_of_25_end(text, p);
        const long last = hex_at(text, run_end, 2);
        out.length = last >= 0 ? run_end + 2 - p : run_end - p;
        byte = last >= 0 ? last : '%';
      }
      out.bytes[0] = static_cast<char>(static_cast<unsigned char>(byte));
      out.count = 1;
    }
  } else if (first == '\\') {
    std::tie(cp, out.length) = json_unicode_at(text, p);
  } else if (first == '&') {
    if (const NumericReference ref = numeric_reference_at(text, p); ref.length > 0) {
      cp = ref.code_point;
      out.length = ref.length;
    } else {
      for (auto [ref, end] = named_candidates(text, p); ref != end; ++ref) {
        if (text.substr(p + 1, ref->name.size()) != ref->name) continue;
        out.bytes[0] = ref->c;
        out.count = 1;
        out.length = 1 + ref->name.size();
        break;
      }
    }
  }
  if (out.length > 0 && out.count == 0) {
    if (!is_scalar_value(cp)) return {};
    out.count = utf8_of(cp, out.bytes);
  }
  if (out.length == 0) return {};
  // The matcher reads no "%uXXXX" escape.
  out.read_anyway = !percent_unicode;
  for (std::size_t i = 0; i < out.count; ++i)
    out.read_anyway = out.read_anyway && read_anyway(static_cast<unsigned char>(out.bytes[i]), first);
  return out;
}

// The pairs of bytes that may start an escape: "%" before a hex digit or "u", "\\" before a
// JSON escape letter or "u", "&" before "#" or a letter that starts a named reference. Bit
// (b1 << 8 | b2).
constexpr std::array<std::uint64_t, 1024> kEscapePairs = [] {
  std::array<std::uint64_t, 1024> pairs{};
  const auto mark = [&](unsigned char first, unsigned char second) {
    const std::size_t bit = std::size_t{first} << 8 | second;
    pairs[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (kHexValues[b] >= 0 || b == 'u' || b == 'U') mark('%', b);
    if (kJsonEscaped[b] >= 0 || b == 'u') mark('\\', b);
    if (b == '#' || kNamedIndex.start[b] != kNamedIndex.start[b + 1]) mark('&', b);
  }
  return pairs;
}();

// Whether an escape may start at `p`, from the byte after it: what is looked at more closely.
bool may_start_escape(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size()) return false;
  const std::size_t bit = std::size_t{static_cast<unsigned char>(text[p])} << 8 | static_cast<unsigned char>(text[p + 1]);
  return (kEscapePairs[bit / 64] >> (bit % 64) & 1) != 0;
}

// Whether any of the eight bytes of `word` is `byte`.
bool word_holds(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t x = word ^ (kOnes * byte);
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

// The first place from `p` on where an escape may start, or text.size(). Eight bytes at a time
// past those that hold no "%", "\" or "&".
std::size_t next_escape(std::string_view text, std::size_t p) {
  const std::size_t n = text.size();
  if (p < n && may_start_escape(text, p)) return p;  // escapes one after another
  while (p < n) {
    if (p + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + p, 8);
      if (!word_holds(word, '%') && !word_holds(word, '\\') && !word_holds(word, '&')) {
        p += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(n, p + 8); p < end; ++p)
      if (may_start_escape(text, p)) return p;
  }
  return n;
}

// `text` with one layer of escapes decoded into `out`, each escape one unit (and each other byte
// one), `decoded` marking the bytes escapes gave; false, and nothing made, when no escape
// decodes to something the matcher does not read in it already.
// The one-byte escapes most texts hold, read without the general reader: a JSON escape letter,
// a byte other than "%" percent-encoded once. Its byte, or -1 (read it with decode_escape_at).
int common_escape_at(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size()) return -1;
  const char next = text[p + 1];
  if (text[p] == '\\') return next == 'u' ? -1 : json_escaped_char(next);
  if (text[p] != '%' || p + 2 >= text.size()) return -1;
  const int high = hex_digit(next), low = hex_digit(text[p + 2]);
  return high < 0 || low < 0 || (high == 2 && low == 5) ? -1 : high * 16 + low;
}

bool decode_escapes(std::string_view text, std::string& out, std::vector<std::uint64_t>& decoded, LayerMap& map,
                    ScrubClock& clock) {
  const std::size_t n = text.size();
  std::size_t p = next_escape(text, 0);
  for (; p < n; p = next_escape(text, p)) {
    clock.reached(p);
    if (const int byte = common_escape_at(text, p); byte >= 0) {
      if (!read_anyway(static_cast<unsigned char>(byte), text[p])) break;
      p += text[p] == '%' ? 3 : 2;
      continue;
    }
    const DecodedEscape escape = decode_escape_at(text, p);
    if (escape.length > 0 && !escape.read_anyway) break;
    p += escape.length > 0 ? escape.length : 1;
  }
  if (p >= n) {
    clock.passed(n);
    return false;
  }
  // Written in place: the layer is never longer than the text.
  out.assign(n, '\0');
  char* const written = out.data();
  std::size_t size = 0;
  decoded.assign(n / 64 + 1, 0);
  map.in_parent.reserve(n);
  map.in_layer.reserve(n);
  std::size_t copied = 0;
  const auto copy_to = [&](std::size_t at) {
    if (at == copied) return;
    map.in_parent.mark_each(copied, at);
    map.in_layer.mark_each(size, size + (at - copied));
    std::memcpy(written + size, text.data() + copied, at - copied);
    size += at - copied;
  };
  for (p = next_escape(text, 0); p < n; p = next_escape(text, p)) {
    clock.reached(p);
    std::array<char, 4> bytes{};
    std::size_t count = 1, length = 0;
    if (const int byte = common_escape_at(text, p); byte >= 0) {
      bytes[0] = static_cast<char>(byte);
      length = text[p] == '%' ? 3 : 2;
    } else {
      const DecodedEscape escape = decode_escape_at(text, p);
      if (escape.length == 0) {
        ++p;
        continue;
      }
      bytes = escape.bytes;
      count = escape.count;
      length = escape.length;
    }
    copy_to(p);
    map.in_parent.mark(p);
    map.in_layer.mark(size);
    for (std::size_t i = 0; i < count; ++i, ++size) {
      written[size] = bytes[i];
      decoded[size / 64] |= std::uint64_t{1} << (size % 64);
    }
    p += length;
    copied = p;
  }
  copy_to(n);
  out.resize(size);
  map.in_parent.finish(n);
  map.in_layer.finish(size);
  clock.passed(n);
  return true;
}

// The value of each base64 digit of either alphabet, -1 for other bytes.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<std::int8_t>(i);
    values['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(52 + i);
  values['+'] = values['-'] = 62;
  values['/'] = values['_'] = 63;
  return values;
}();

// What the base64 reader finds at `p`: a digit (as it is, or "/" escaped "\/" as a JSON string
// may write it), a line break (raw, or "\n" and "\r" escaped), or something else (a JSON escape
// whole, so that the digits of "\u0022" start no run).
struct Base64Token {
  enum Kind { other, digit, line_break } kind;
  int value;
  std::size_t length;
};
Base64Token base64_token_at(std::string_view text, std::size_t p) {
  const auto c = static_cast<unsigned char>(text[p]);
  if (kBase64Values[c] >= 0) return {Base64Token::digit, kBase64Values[c], 1};
  if (c == '\n' || c == '\r') return {Base64Token::line_break, 0, 1};
  if (c == '\\' && p + 1 < text.size() && text[p + 1] == '/') return {Base64Token::digit, 63, 2};
  if (c != '\\' && c != '%' && c != '&') return {Base64Token::other, 0, 1};
  // A line break escaped ("\n", "%0A", "&#10;", "&NewLine;"...), which no layer of its own
  // decodes: the matcher reads it in place.
  const DecodedEscape escape = decode_escape_at(text, p);
  if (escape.length == 0) return {Base64Token::other, 0, 1};
  const bool line_break = escape.count == 1 && (escape.bytes[0] == '\n' || escape.bytes[0] == '\r');
  return {line_break ? Base64Token::line_break : Base64Token::other, 0, escape.length};
}

bool any_bit(const std::vector<std::uint64_t>& bits, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; ++at)
    if (at / 64 < bits.size() && (bits[at / 64] >> (at % 64) & 1) != 0) return true;
  return false;
}

constexpr std::array<bool, 256> kPrintable = [] {
  std::array<bool, 256> printable{};
  for (int c = 0x20; c < 0x7F; ++c) printable[c] = true;
  printable['\t'] = printable['\n'] = printable['\r'] = true;
  return printable;
}();
bool is_printable(unsigned char c) { return kPrintable[c]; }

// What the runs of base64 digits in `text` hold, into `out`: runs of kMinBase64RunDigits or
// more (wrapped over lines where a line ends a group of four), decoded from their first digit, and of what
// they give only the groups of three bytes that hold part of a run of printable ASCII of at
// least kMinSecretBytes (what a secret or a quote of one is made of); each group a unit, and
// whatever lies between two groups kept one "\0". With `decoded` (a layer of escapes), only the
// runs that touch a byte an escape gave: the others were read in the layer before. False when
// nothing is kept.
bool decode_base64_runs(std::string_view text, const std::vector<std::uint64_t>* decoded, std::string& out,
                        LayerMap& map, ScrubClock& clock) {
  const std::size_t n = text.size();
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  out.clear();
  std::string bytes, kept;  // short runs (most) need no allocation
  bool emitted = false, gap = false;
  std::size_t last_end = 0;  // after the last digit of the last group kept
  for (std::size_t p = 0; p < n;) {
    // To the next digit ("\" may start "\/").
    while (p < n && kBase64Values[data[p]] < 0) {
      if (data[p] != '\\' || p + 1 >= n) {
        ++p;
      } else if (data[p + 1] == '/') {
        break;
      } else {
        p += data[p + 1] == 'u' && hex_at(text, p + 2, 4) >= 0 ? 6 : 2;
      }
    }
    if (p >= n) break;
    clock.reached(p);
    // The run from p: its digits, and whether they all stand as they are, one after another.
    const std::size_t start = p;
    std::size_t end = p, digits = 0;
    bool plain = true;
    while (end < n && kBase64Values[data[end]] >= 0) ++end;
    digits = end - start;
    if (end == start || (end < n && (data[end] == '\\' || data[end] == '\r' || data[end] == '\n' ||
                                     data[end] == '%' || data[end] == '&'))) {
      // Digits escaped, or lines: token by token.
      Base64Token token{};
      for (std::size_t q = end; q < n;) {
        const std::size_t from = q;
        while (q < n && kBase64Values[data[q]] >= 0) ++q;
        digits += q - from;
        end = q > from ? q : end;
        if (q >= n) break;
        token = base64_token_at(text, q);
        if (token.kind == Base64Token::digit) {  // "\/"
          plain = false;
          ++digits;
          q += token.length;
          end = q;
          continue;
        }
        if (token.kind != Base64Token::line_break || digits % 4 != 0 || digits == 0) break;
        std::size_t after = q;
        while (after < n && (token = base64_token_at(text, after)).kind == Base64Token::line_break) after += token.length;
        if (after >= n || token.kind != Base64Token::digit) break;
        plain = false;
        q = after;
      }
    }
    p = end;
    if (digits < kMinBase64RunDigits || (decoded != nullptr && !any_bit(*decoded, start == 0 ? 0 : start - 1, std::min(n, end + 1))))
      continue;
    // Its bytes.
    bytes.resize(digits / 4 * 3 + 2);
    std::size_t byte_count = 0;
    std::uint32_t group_bits = 0;
    std::size_t in_group = 0;
    const auto add_digit = [&](int value) {
      group_bits = group_bits << 6 | static_cast<std::uint32_t>(value);
      if (++in_group < 4) return;
      bytes[byte_count++] = static_cast<char>(static_cast<unsigned char>(group_bits >> 16));
      bytes[byte_count++] = static_cast<char>(static_cast<unsigned char>(group_bits >> 8));
      bytes[byte_count++] = static_cast<char>(static_cast<unsigned char>(group_bits));
      group_bits = 0;
      in_group = 0;
    };
    if (plain) {
      for (std::size_t q = start; q < end; ++q) add_digit(kBase64Values[data[q]]);
    } else {
      for (std::size_t q = start; q < end;) {
        const Base64Token token = base64_token_at(text, q);
        if (token.kind == Base64Token::digit) add_digit(token.value);
        q += token.length;
      }
    }
    // A last group of 2 or 3 digits holds 1 or 2 bytes.
    if (in_group >= 2) bytes[byte_count++] = static_cast<char>(static_cast<unsigned char>(group_bits >> (6 * in_group - 8)));
    if (in_group == 3) bytes[byte_count++] = static_cast<char>(static_cast<unsigned char>(group_bits >> 2));
    bytes.resize(byte_count);
    // The groups that hold part of a long enough run of printable text.
    const std::size_t groups = (bytes.size() + 2) / 3;
    kept.assign(groups, '\0');
    bool any = false;
    for (std::size_t i = 0; i < bytes.size();) {
      if (!is_printable(static_cast<unsigned char>(bytes[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < bytes.size() && is_printable(static_cast<unsigned char>(bytes[j]))) ++j;
      if (j - i >= kMinSecretBytes) {
        std::fill(kept.begin() + static_cast<std::ptrdiff_t>(i / 3), kept.begin() + static_cast<std::ptrdiff_t>((j - 1) / 3 + 1), '\1');
        any = true;
      }
      i = j;
    }
    if (!any) continue;
    if (!emitted) {
      out.reserve(n);
      map.in_parent.reserve(n);
      map.in_layer.reserve(n);
    }
    // The run again, group by group: a group kept is a unit; what lies before it since the last
    // group kept, when anything does, one "\0".
    const auto keep_group = [&](std::size_t group, std::size_t at, std::size_t last_digit_end) {
      if (emitted ? gap : at > 0) {
        map.in_parent.mark(emitted ? last_end : 0);
        map.in_layer.mark(out.size());
        out.push_back('\0');
      }
      map.in_parent.mark(at);
      map.in_layer.mark(out.size());
      out.append(bytes, group * 3, std::min<std::size_t>(3, bytes.size() - group * 3));
      emitted = true;
      gap = false;
      last_end = last_digit_end;
    };
    if (plain) {
      for (std::size_t group = 0; group < groups; ++group) {
        if (kept[group] == 0) {
          gap = true;
          continue;
        }
        keep_group(group, start + 4 * group, std::min(end, start + 4 * group + 4));
      }
    } else {
      // Each group's first digit, and the end of its last one.
      std::size_t digit = 0, group_start = 0;
      for (std::size_t q = start; q < end;) {
        const Base64Token token = base64_token_at(text, q);
        q += token.length;
        if (token.kind != Base64Token::digit) continue;
        const std::size_t group = digit / 4;
        if (digit % 4 == 0) group_start = q;
        ++digit;
        if (group >= groups || (digit % 4 != 0 && digit != digits)) continue;
        if (kept[group] == 0) {
          gap = true;
        } else {
          keep_group(group, group_start, q);
        }
      }
    }
    gap = true;
  }
  clock.passed(n);
  if (!emitted) return false;
  if (last_end < n) {
    map.in_parent.mark(last_end);
    map.in_layer.mark(out.size());
    out.push_back('\0');
  }
  map.in_parent.finish(n);
  map.in_layer.finish(out.size());
  return true;
}

}  // namespace

std::pair<std::size_t, std::size_t> LayerPlaces::in_original_text(std::size_t start, std::size_t end) const {
  for (std::size_t map = map_; map != kOriginalText; map = maps_[map].parent) {
    const LayerMap& layer = maps_[map];
    const std::size_t first = layer.in_layer.unit_of(start);
    const std::size_t last = layer.in_layer.unit_of(end - 1);
    start = layer.in_parent.start_of(first);
    end = layer.in_parent.start_of(last + 1);
  }
  return {start, end};
}

void for_each_layer(std::string_view text, ScrubClock& clock,
                    const std::function<void(std::string_view layer, const LayerPlaces& places)>& look) {
  // Every text decoded is looked at once: the whole tree of layers costs at most the budget.
  const std::size_t budget = kMaxDecodeLayers * text.size() + kDecodeSlackBytes;
  std::size_t made = 0;
  std::vector<LayerMap> maps;
  std::vector<DecodedLayer> pending;  // a stack: the deepest layer of escapes is looked at first
  LayerMap layer_map{kOriginalText, {}, {}};
  DecodedLayer child;
  const auto add_children = [&](std::string_view from, std::size_t map, unsigned depth,
                                const std::vector<std::uint64_t>* decoded) {
    if (depth >= kMaxDecodeLayers) return;
    for (const bool base64 : {true, false}) {
      if (made + from.size() > budget) return;
      layer_map.parent = map;
      const bool decoded_any = base64 ? decode_base64_runs(from, decoded, child.text, layer_map, clock)
                                      : decode_escapes(from, child.text, child.decoded, layer_map, clock);
      if (!decoded_any) continue;
      made += child.text.size();
      maps.push_back(std::move(layer_map));
      layer_map = LayerMap{kOriginalText, {}, {}};
      child.map = maps.size() - 1;
      child.depth = depth + 1;
      child.of_escapes = !base64;
      pending.push_back(std::move(child));
      child = DecodedLayer{};
    }
  };
  add_children(text, kOriginalText, 0, nullptr);
  while (!pending.empty()) {
    DecodedLayer layer = std::move(pending.back());
    pending.pop_back();
    look(layer.text, LayerPlaces(maps, layer.map));
    add_children(layer.text, layer.map, layer.depth, layer.of_escapes ? &layer.decoded : nullptr);
  }
}

}  // namespace vaxo_http::decoded_layers
