#pragma once
// Readers of one escape at a place in a text, shared by the secret scrubber's matcher
// (secrets.cpp) and the layers it decodes a text into (decoded_layers.cpp): hex digits, JSON's
// "\x" and "\uXXXX", HTML's named and numeric references, and the "25"s of a "%" encoded again
// and again. Each costs constant time whatever follows (tables, not calls, for the bytes read at
// every escape).
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace vaxo_http::escape_reading {

// The value of each hex digit, -1 for other bytes (read at every escape: a table, not a call).
inline constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<std::int8_t>(10 + i);
  return values;
}();
inline int hex_digit(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The value of `count` hex digits at `at`, or -1.
inline long hex_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = hex_digit(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The character each JSON escape letter stands for, -1 for other bytes.
inline constexpr std::array<std::int8_t, 256> kJsonEscaped = [] {
  std::array<std::int8_t, 256> chars{};
  chars.fill(-1);
  for (const auto& [letter, c] : {std::pair{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'}, {'f', '\f'},
                                   {'n', '\n'}, {'r', '\r'}, {'t', '\t'}})
    chars[static_cast<unsigned char>(letter)] = static_cast<std::int8_t>(c);
  return chars;
}();

// The character a JSON escape letter stands for, or -1.
inline int json_escaped_char(char letter) { return kJsonEscaped[static_cast<unsigned char>(letter)]; }

// HTML's named character references of ASCII characters (without the "&"). Those without ";"
// are the legacy forms that HTML reads without one.
struct NamedReference {
  std::string_view name;
  char c;
};
inline constexpr NamedReference kNamedReferences[] = {
    {"Tab;", '\t'},     {"NewLine;", '\n'}, {"excl;", '!'},      {"quot;", '"'},     {"QUOT;", '"'},
    {"quot", '"'},      {"QUOT", '"'},      {"num;", '#'},       {"dollar;", '$'},   {"percnt;", '%'},
    {"amp;", '&'},      {"AMP;", '&'},      {"amp", '&'},        {"AMP", '&'},       {"apos;", '\''},
    {"lpar;", '('},     {"rpar;", ')'},     {"ast;", '*'},       {"midast;", '*'},   {"plus;", '+'},
    {"comma;", ','},    {"period;", '.'},   {"sol;", '/'},       {"colon;", ':'},    {"semi;", ';'},
    {"lt;", '<'},       {"LT;", '<'},       {"lt", '<'},         {"LT", '<'},        {"equals;", '='},
    {"gt;", '>'},       {"GT;", '>'},       {"gt", '>'},         {"GT", '>'},        {"quest;", '?'},
    {"commat;", '@'},   {"lsqb;", '['},     {"lbrack;", '['},    {"bsol;", '\\'},    {"rsqb;", ']'},
    {"rbrack;", ']'},   {"Hat;", '^'},      {"lowbar;", '_'},    {"UnderBar;", '_'}, {"grave;", '`'},
    {"DiacriticalGrave;", '`'},             {"lcub;", '{'},      {"lbrace;", '{'},   {"verbar;", '|'},
    {"vert;", '|'},     {"VerticalLine;", '|'},                  {"rcub;", '}'},     {"rbrace;", '}'},
};
inline constexpr std::size_t kNamedReferenceCount = std::size(kNamedReferences);

// The named references by the first letter of their name, so that an "&" costs the same whatever
// follows it: by_letter[start[b] .. start[b + 1]) are those whose name starts with byte b.
struct NamedReferenceIndex {
  std::array<std::uint8_t, 257> start{};
  std::array<NamedReference, kNamedReferenceCount> by_letter{};
};
inline constexpr NamedReferenceIndex kNamedIndex = [] {
  NamedReferenceIndex index;
  for (const NamedReference& ref : kNamedReferences) ++index.start[static_cast<unsigned char>(ref.name[0]) + 1];
  for (std::size_t b = 1; b < index.start.size(); ++b)
    index.start[b] = static_cast<std::uint8_t>(index.start[b] + index.start[b - 1]);
  std::array<std::uint8_t, 256> next{};
  for (std::size_t b = 0; b < 256; ++b) next[b] = index.start[b];
  for (const NamedReference& ref : kNamedReferences) index.by_letter[next[static_cast<unsigned char>(ref.name[0])]++] = ref;
  return index;
}();

// The named references whose name may follow the "&" at `p`: those that start with the byte after it.
inline std::pair<const NamedReference*, const NamedReference*> named_candidates(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size()) return {nullptr, nullptr};
  const auto b = static_cast<unsigned char>(text[p + 1]);
  return {kNamedIndex.by_letter.data() + kNamedIndex.start[b], kNamedIndex.by_letter.data() + kNamedIndex.start[b + 1]};
}

// The end of the run of "25" pairs that follows the "%" at `p` ("%252525" is "%" encoded three
// times over): p + 1 when none follows.
inline std::size_t run_of_25_end(std::string_view text, std::size_t p) {
  std::size_t at = p + 1;
  while (at + 1 < text.size() && text[at] == '2' && text[at + 1] == '5') at += 2;
  return at;
}

// A numeric character reference at `p` ("&#65;", "&#x41;", "&#X41", the ";" optional): its code
// point and its length with the ";" (0 when there is none at `p`); `semicolon` tells whether it
// ends with one.
struct NumericReference {
  long code_point = -1;
  std::size_t length = 0;
  bool semicolon = false;
};
inline NumericReference numeric_reference_at(std::string_view text, std::size_t p) {
  NumericReference ref;
  if (p + 2 >= text.size() || text[p] != '&' || text[p + 1] != '#') return ref;
  std::size_t at = p + 2;
  const bool hex = text[at] == 'x' || text[at] == 'X';
  if (hex) ++at;
  const std::size_t digits_start = at;
  long value = 0;
  for (; at < text.size() && at - digits_start < 8; ++at) {
    const int digit = hex ? hex_digit(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + digit;
  }
  if (at == digits_start || value > 0x10FFFF) return ref;
  ref.semicolon = at < text.size() && text[at] == ';';
  ref.code_point = value;
  ref.length = at - p + (ref.semicolon ? 1 : 0);
  return ref;
}

// The code point a "\uXXXX" escape at `p` stands for (a surrogate pair read whole) and the
// escape's length, or {-1, 0}.
inline std::pair<long, std::size_t> json_unicode_at(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size() || text[p] != '\\' || text[p + 1] != 'u') return {-1, 0};
  const long unit = hex_at(text, p + 2, 4);
  if (unit < 0) return {-1, 0};
  if (unit >= 0xD800 && unit < 0xDC00 && p + 7 < text.size() && text[p + 6] == '\\' && text[p + 7] == 'u') {
    const long low = hex_at(text, p + 8, 4);
    if (low >= 0xDC00 && low < 0xE000) return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 12};
  }
  return {unit, 6};
}

}  // namespace vaxo_http::escape_reading
