#include "vaxo_core/json.h"

#include "vaxo_json/object_builder.h"
#include "vaxo_json/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

namespace vaxo_core {

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string to_snake_case(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (is_upper(c)) {
      if (i > 0) {
        char prev = key[i - 1];
        bool next_lower = i + 1 < key.size() && is_lower(key[i + 1]);
        // "aB" / "1B" start a word; so does the last capital of an acronym ("HTMLUrl").
        if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) out += '_';
      }
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

bool kept_in_snake_case(std::string_view key) { return std::none_of(key.begin(), key.end(), is_upper); }

Json convert_keys_to_snake_case(const Json& value) {
  if (value.is_object()) {
    // Keys that come out the same keep the first one's place and the last one's value.
    Json out = object_with_capacity(value.size());
    auto& renamed = out.get_ref<Json::object_t&>();
    for (auto it = value.begin(); it != value.end(); ++it) {
      renamed.emplace_back(to_snake_case(it.key()), convert_keys_to_snake_case(it.value()));
    }
    return vaxo_json::without_repeated_keys(std::move(out));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(convert_keys_to_snake_case(item));
    return out;
  }
  return value;
}

namespace {

struct PathTree {
  bool whole = false;
  std::map<std::string, PathTree, std::less<>> children;
};

Json apply_tree(const Json& value, const PathTree& tree) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(apply_tree(item, tree));
    return out;
  }
  if (!value.is_object()) return value;
  vaxo_json::ObjectBuilder out(std::min(value.size(), tree.children.size()));
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto found = tree.children.find(it.key());
    if (found == tree.children.end()) continue;
    if (found->second.whole) {
      out.set(it.key(), it.value());
    } else {
      out.set(it.key(), apply_tree(it.value(), found->second));
    }
  }
  return out.take();
}

}  // namespace

Json filter_json(const Json& value, const std::vector<std::string>& fields) {
  if (fields.empty()) return value;
  PathTree root;
  for (const auto& field : fields) {
    // The tree is walked and freed recursively: a path deeper than any value read from outside
    // can hold names nothing and is skipped.
    if (static_cast<std::size_t>(std::count(field.begin(), field.end(), '.')) >= vaxo_json::kMaxDepth) continue;
    PathTree* node = &root;
    std::size_t start = 0;
    while (true) {
      auto dot = field.find('.', start);
      std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      node = &node->children[part];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    node->whole = true;
  }
  return apply_tree(value, root);
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  std::string out = negative ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    int exp10 = decpt - 1;
    out += exp10 < 0 ? "e-" : "e+";
    int mag = std::abs(exp10);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
  return out;
}

namespace {

void append_escaped_unit(std::string& out, unsigned unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 15];
  out += hex[(unit >> 8) & 15];
  out += hex[(unit >> 4) & 15];
  out += hex[unit & 15];
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD and advance by one.
unsigned next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  unsigned cp = 0;
  std::size_t len = 0;
  unsigned min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F, len = 2, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F, len = 3, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07, len = 4, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (!cont(i + k)) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || (ensure_ascii && uc == 0x7F)) {
      append_escaped_unit(out, uc);
      ++i;
      continue;
    }
    if (uc < 0x80) {
      out += c;
      ++i;
      continue;
    }
    std::size_t start = i;
    unsigned cp = next_code_point(s, i);
    if (!ensure_ascii) {
      if (cp == 0xFFFD && i - start == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      append_escaped_unit(out, 0xD800 + (v >> 10));
      append_escaped_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_escaped_unit(out, cp);
    }
  }
  out += '"';
}

// Before an item of a container at `depth` (the container's own depth + 1): ", " on one line,
// else "," after a previous item and a line break with the item's indent.
void begin_item(std::string& out, bool first, int depth, const PythonJsonOptions& opt) {
  if (opt.indent < 0) {
    if (!first) out += ", ";
    return;
  }
  if (!first) out += ',';
  out += '\n';
  out.append(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth), ' ');
}

void end_container(std::string& out, int depth, const PythonJsonOptions& opt) {
  if (opt.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth), ' ');
}

void write_value(std::string& out, const Json& v, const PythonJsonOptions& opt, int depth = 0) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += python_float_repr(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        begin_item(out, first, depth + 1, opt);
        first = false;
        write_value(out, item, opt, depth + 1);
      }
      if (!first) end_container(out, depth, opt);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key, const Json& item) {
        begin_item(out, first, depth + 1, opt);
        first = false;
        write_string(out, key, opt.ensure_ascii);
        out += ": ";
        write_value(out, item, opt, depth + 1);
      };
      if (opt.sort_keys) {
        std::vector<Json::const_iterator> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        for (const auto& it : items) member(it.key(), it.value());
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
      }
      if (!first) end_container(out, depth, opt);
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw std::invalid_argument("Object of this type is not JSON serializable");
}

}  // namespace

std::string python_json_dumps(const Json& value, PythonJsonOptions options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

}  // namespace vaxo_core
