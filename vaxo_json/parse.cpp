#include "vaxo_json/parse.h"

#include "vaxo_json/key_index.h"
#include "vaxo_json/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vaxo_json {

bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: an escape takes the next byte with it.
      while (p < end) {
        const char s = *p++;
        if (s == '\\') {
          if (p < end) ++p;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// The members of one object while it is read (keys not yet const, so they move). A repeated key
// keeps its first place and takes the last value (nlohmann's rule), so each new key is looked up
// among the members before it, through the key index (vaxo_json/key_index.h): reading an object
// costs time linear in its size whatever its keys.
using Members = std::vector<std::pair<std::string, Json>>;

// A reader of the common shape of JSON text (what clients and services write most): plain
// integers, strings with short escapes and UTF-8, any nesting within the limit. It gives the
// value nlohmann's parser gives, or nothing for anything else (fractions, exponents, \u
// escapes, a byte order mark, malformed text, nesting beyond the limit), which then goes to
// that parser: its values, its refusals and their messages stay the ones callers see. It does
// a third of the work of nlohmann's parser, whose lexer copies every byte twice.
// The bytes a string holds as they stand: visible ASCII and space, but for the quote and the
// backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class QuickReader {
 public:
  QuickReader(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), scratch_(thread_scratch()) {}

  ~QuickReader() {
    // The thread keeps its stacks' room for the next text, unless a large text made it large.
    scratch_.members.clear();
    scratch_.items.clear();
    if (scratch_.members.capacity() > kKeptRoom) scratch_.members = {};
    if (scratch_.items.capacity() > kKeptRoom) scratch_.items = {};
  }
  QuickReader(const QuickReader&) = delete;
  QuickReader& operator=(const QuickReader&) = delete;

  bool read(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // What follows a member or an item: the container's close, or a comma and the next one.
  enum class Next { another, closed, malformed };
  Next after_element(char close) {
    skip_space();
    if (p_ == end_) return Next::malformed;
    if (*p_ == close) {
      ++p_;
      return Next::closed;
    }
    if (*p_ != ',') return Next::malformed;
    ++p_;
    skip_space();
    return Next::another;
  }

  // Members and items are gathered on the reader's own stacks and moved into their container
  // at its end, made to measure once: an object's member vector holds const keys, which its
  // growth would copy.
  bool object(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    skip_space();
    const std::size_t base = members_.size();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    KeyIndex<Members> index(base);
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      Json item;
      if (!value(item, depth)) return false;
      // A repeated key keeps its first place and takes the last value, as nlohmann's reader has it.
      if (const std::size_t same = index.find(members_, key); same != KeyIndex<Members>::npos) {
        members_[base + same].second = std::move(item);
      } else {
        members_.emplace_back(std::move(key), std::move(item));
        index.added(members_);
      }
      const Next next = after_element('}');
      if (next == Next::malformed) return false;
      if (next == Next::closed) break;
    }
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    return true;
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    skip_space();
    const std::size_t base = items_.size();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Json::array();
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth)) return false;
      items_.push_back(std::move(item));
      const Next next = after_element(']');
      if (next == Next::malformed) return false;
      if (next == Next::closed) break;
    }
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(items_.size() - base);
    for (std::size_t i = base; i < items_.size(); ++i) items.push_back(std::move(items_[i]));
    items_.resize(base);
    return true;
  }

  // Plain integers only: nlohmann keeps a non-negative one as unsigned, a negative one as
  // signed; one beyond 64 bits (a double there), a fraction or an exponent is left to it.
  bool number(Json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    std::uint64_t magnitude = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
      ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (!negative) {
      out = magnitude;
      return true;
    }
    constexpr auto kLowest = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (magnitude > kLowest) return false;
    out = magnitude == kLowest ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return true;
  }

  // A string from its opening quote: visible ASCII runs copied at once, the short escapes,
  // well-formed UTF-8 (the table of RFC 3629: no overlong forms, no surrogates, nothing past
  // U+10FFFF). Control characters, DEL and \u escapes are left to nlohmann's reader.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: return false;
        }
        ++p_;
        continue;
      }
      if (!utf8_sequence(out)) return false;
    }
  }

  // A multi-byte UTF-8 sequence; an ASCII byte that reaches here is a control character, which a
  // string must escape.
  bool utf8_sequence(std::string& out) {
    if (static_cast<unsigned char>(*p_) < 0x80) return false;
    const Utf8Step step = utf8_step(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (!step.valid) return false;
    const std::size_t length = step.length;
    out.append(p_, length);
    p_ += length;
    return true;
  }

  // The members and items of the objects and arrays still open, innermost last.
  struct Scratch {
    Members members;
    std::vector<Json> items;
  };
  static constexpr std::size_t kKeptRoom = 256;
  static Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  Scratch& scratch_;
  Members& members_ = scratch_.members;
  std::vector<Json>& items_ = scratch_.items;
};

// Builds the value from the events of nlohmann's parser as its own builder does (the same
// values, and each refusal thrown as the parser made it), but with the key index above: its
// builder looks each key up among the members one by one. Members and items wait on stacks of
// their own until their container ends, as in the quick reader.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json take() { return std::move(root_); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t& value) { return put(Json(std::move(value))); }

  bool start_object(std::size_t /*length: unknown in text*/) {
    open_.push_back(Open{true, members_.size(), {}, KeyIndex<Members>(members_.size())});
    return true;
  }
  bool key(string_t& key) {
    open_.back().key = std::move(key);
    return true;
  }
  bool end_object() {
    const std::size_t base = open_.back().base;
    open_.pop_back();
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    return put(std::move(object));
  }
  bool start_array(std::size_t /*length: unknown in text*/) {
    open_.push_back(Open{false, items_.size(), {}, KeyIndex<Members>(members_.size())});
    return true;
  }
  bool end_array() {
    const std::size_t base = open_.back().base;
    open_.pop_back();
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(items_.size() - base);
    for (std::size_t i = base; i < items_.size(); ++i) items.push_back(std::move(items_[i]));
    items_.resize(base);
    return put(std::move(array));
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  struct Open {
    bool object;
    std::size_t base;
    std::string key;  // of the member whose value is being read
    KeyIndex<Members> index;
  };

  bool put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (Open& open = open_.back(); !open.object) {
      items_.push_back(std::move(value));
    } else if (const std::size_t same = open.index.find(members_, open.key); same != KeyIndex<Members>::npos) {
      members_[open.base + same].second = std::move(value);
    } else {
      members_.emplace_back(std::move(open.key), std::move(value));
      open.index.added(members_);
    }
    return true;
  }

  Json root_;
  std::vector<Open> open_;
  Members members_;
  std::vector<Json> items_;
};

// nlohmann's parser with the builder above: Json::parse's values and refusals.
Json parse_all(std::string_view text) {
  Builder builder;
  Json::sax_parse(text, &builder);
  return builder.take();
}

[[noreturn]] void refuse(std::size_t max_depth) {
  throw Json::parse_error::create(
      101, 0, "syntax error: nesting deeper than " + std::to_string(max_depth) + " levels", nullptr);
}

}  // namespace

Json parse(std::string_view text, std::size_t max_depth) {
  // The quick reader recurses once per level and stops at the limit as it goes (a caller's
  // deeper limit goes to nlohmann's reader, which is iterative).
  if (max_depth <= kMaxDepth) {
    Json value;
    if (QuickReader(text, max_depth).read(value)) return value;
  }
  if (!nesting_within(text, max_depth)) refuse(max_depth);
  try {
    return parse_all(text);
  } catch (const Json::out_of_range& e) {
    // nlohmann reports 1e400 as out_of_range 406; to callers it is malformed text.
    throw Json::parse_error::create(101, 0, std::string("syntax error: ") + e.what(), nullptr);
  }
}

Json parse_or_discarded(std::string_view text, std::size_t max_depth) noexcept {
  try {
    return parse(text, max_depth);
  } catch (...) {
    return Json(Json::value_t::discarded);
  }
}

bool accepts(std::string_view text, std::size_t max_depth) noexcept {
  try {
    return nesting_within(text, max_depth) && Json::accept(text);
  } catch (...) {
    return false;
  }
}

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

}  // namespace vaxo_json
