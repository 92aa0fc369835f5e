#include "vaxo_model/types.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "vaxo_json/object_builder.h"
#include "vaxo_model/module_path.h"

// The source root, which the module path of an absolute file name leaves out (vaxo_model/CMakeLists.txt).
#ifndef VAXO_SOURCE_ROOT
#define VAXO_SOURCE_ROOT ""
#endif

namespace vaxo_model {

// ---------------------------------------------------------------------------------------
void ParseContext::add(std::string type, std::string msg) {
  if (errors_->full()) {
    errors_->count();
    return;
  }
  errors_->add(ErrorDetail{loc(), std::move(msg), std::move(type)});
}

std::size_t ParseContext::depth() const { return (parent_ ? parent_->depth() : own_prefix_.size()) + path_.size(); }

// Appends the parts of this context's location, outermost first, from part `at` of `depth`.
void ParseContext::render(Json& out, std::size_t& at, std::size_t depth) const {
  const auto keep = [&](auto make) {
    if (detail::location_part_kept(at, depth)) out.push_back(make());
    else if (at == kLocationHead) out.push_back("...");
    ++at;
  };
  if (parent_) {
    parent_->render(out, at, depth);
  } else {
    for (const auto& p : own_prefix_)
      keep([&] { return p.is_string() ? Json(detail::clip_text(p.get_ref<const std::string&>(), kMaxKeyBytes)) : p; });
  }
  for (const auto& p : path_) {
    keep([&] {
      switch (p.kind) {
        case PartKind::Index: return Json(p.index);
        case PartKind::Member: return Json(detail::clip_text(p.member->text(), kMaxKeyBytes));
        case PartKind::Key: break;
      }
      return Json(detail::clip_text(p.key, kMaxKeyBytes));
    });
  }
}

Json ParseContext::loc() const {
  Json out = Json::array();
  std::size_t at = 0;
  render(out, at, depth());
  return out;
}

// ---------------------------------------------------------------------------------------
namespace {
TypePtr make(Kind k) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = k;
  return t;
}
TypePtr make(Kind k, std::vector<TypePtr> args) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = k;
  t->args = std::move(args);
  return t;
}

std::string quote_list(const std::vector<std::string>& values, const char* last_sep) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += (i + 1 == values.size()) ? last_sep : ", ";
    s += "'" + values[i] + "'";
  }
  return s;
}
}  // namespace

TypePtr TypeDesc::any() { static const TypePtr t = make(Kind::Any); return t; }
TypePtr TypeDesc::string() { static const TypePtr t = make(Kind::String); return t; }
TypePtr TypeDesc::integer() { static const TypePtr t = make(Kind::Integer); return t; }
TypePtr TypeDesc::number() { static const TypePtr t = make(Kind::Number); return t; }
TypePtr TypeDesc::boolean() { static const TypePtr t = make(Kind::Boolean); return t; }
TypePtr TypeDesc::null() { static const TypePtr t = make(Kind::Null); return t; }
TypePtr TypeDesc::date() { static const TypePtr t = make(Kind::Date); return t; }
TypePtr TypeDesc::date_time() { static const TypePtr t = make(Kind::DateTime); return t; }
TypePtr TypeDesc::list_of(TypePtr item) { return make(Kind::List, {std::move(item)}); }
TypePtr TypeDesc::map_of(TypePtr value) { return make(Kind::Map, {std::move(value)}); }
TypePtr TypeDesc::optional_of(TypePtr inner) {
  if (inner->kind == Kind::Null || inner->kind == Kind::Optional || inner->kind == Kind::Any) return inner;
  return make(Kind::Optional, {std::move(inner)});
}
TypePtr TypeDesc::union_of(std::vector<TypePtr> members) {
  if (members.empty()) throw std::invalid_argument("A union needs at least one member");
  std::vector<TypePtr> flat;
  auto add = [&flat](const TypePtr& t) {
    for (const auto& f : flat)
      if (same_type(*f, *t)) return;
    flat.push_back(t);
  };
  for (const auto& m : members) {
    if (m->kind == Kind::Union) {
      for (const auto& a : m->args) add(a);
    } else if (m->kind == Kind::Optional) {
      add(m->args[0]);
      add(null());
    } else {
      add(m);
    }
  }
  if (flat.size() == 1) return flat[0];
  if (flat.size() == 2 && flat[1]->kind == Kind::Null) return optional_of(flat[0]);
  return make(Kind::Union, std::move(flat));
}
TypePtr TypeDesc::tagged_union(std::string tag, std::vector<TypePtr> record_members) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = Kind::TaggedUnion;
  t->tag = std::move(tag);
  for (const auto& m : record_members) {
    if (m->kind != Kind::Record) throw std::invalid_argument("Tagged union members must be records");
    const FieldInfo* f = m->record->field(t->tag);
    if (!f || f->type->kind != Kind::Literal || f->type->values.size() != 1)
      throw std::invalid_argument("Record " + m->record->name() + " has no literal field '" + t->tag + "'");
    t->values.push_back(f->type->values[0]);
  }
  t->args = std::move(record_members);
  return t;
}
TypePtr TypeDesc::enumeration(std::string name, std::vector<std::string> values, std::string description,
                              std::string module) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = Kind::Enum;
  t->name = std::move(name);
  t->module = std::move(module);
  t->values = std::move(values);
  t->description = std::move(description);
  return t;
}
TypePtr TypeDesc::literal(std::vector<std::string> values) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = Kind::Literal;
  t->values = std::move(values);
  return t;
}
TypePtr TypeDesc::record_of(RecordTypePtr record) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = Kind::Record;
  t->name = record->name();
  t->module = record->module();
  t->record = std::move(record);
  return t;
}
TypePtr TypeDesc::custom_type(std::string name, std::shared_ptr<const CustomTypeOps> ops) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = Kind::Custom;
  t->name = std::move(name);
  t->custom = std::move(ops);
  return t;
}
TypePtr TypeDesc::opaque(std::string name) {
  auto t = std::make_shared<TypeDesc>();
  t->kind = Kind::Opaque;
  t->name = std::move(name);
  return t;
}

std::string TypeDesc::text() const {
  auto join = [this](const char* sep) {
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) s += (i ? sep : "") + args[i]->text();
    return s;
  };
  switch (kind) {
    case Kind::Any: return "Any";
    case Kind::String: return "str";
    case Kind::Integer: return "int";
    case Kind::Number: return "float";
    case Kind::Boolean: return "bool";
    case Kind::Null: return "None";
    case Kind::Date: return "date";
    case Kind::DateTime: return "datetime";
    case Kind::List: return "list[" + args[0]->text() + "]";
    case Kind::Map: return "dict[str, " + args[0]->text() + "]";
    case Kind::Optional: return "Optional[" + args[0]->text() + "]";
    case Kind::Union:
    case Kind::TaggedUnion: return "Union[" + join(", ") + "]";
    case Kind::Literal: return "Literal[" + quote_list(values, ", ") + "]";
    default: return name;
  }
}

namespace {
std::string qualified(const TypeDesc& t, bool declared) {
  auto inner = [](const TypePtr& arg) { return qualified(*arg, false); };
  switch (t.kind) {
    case Kind::List: return "list[" + inner(t.args[0]) + "]";
    case Kind::Map: return "dict[str, " + inner(t.args[0]) + "]";
    case Kind::Optional: return "Optional[" + inner(t.args[0]) + "]";
    case Kind::Union:
    case Kind::TaggedUnion: {
      std::string s = "Union[";
      for (std::size_t i = 0; i < t.args.size(); ++i) s += (i ? ", " : "") + inner(t.args[i]);
      return s + "]";
    }
    case Kind::Enum:
      if (declared) return t.name;
      return t.module.empty() ? t.name : t.module + "." + t.name;
    case Kind::Record: {
      const std::string& module = t.record ? t.record->module() : t.module;
      return module.empty() ? t.name : module + "." + t.name;
    }
    default: return t.text();
  }
}
}  // namespace

std::string TypeDesc::qualified_text() const { return qualified(*this, true); }

bool same_type(const TypeDesc& a, const TypeDesc& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind || a.name != b.name || a.values != b.values || a.tag != b.tag) return false;
  if (a.record != b.record || a.custom != b.custom || a.args.size() != b.args.size()) return false;
  for (std::size_t i = 0; i < a.args.size(); ++i)
    if (!same_type(*a.args[i], *b.args[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
std::string title_case(std::string_view s) {
  // ASCII letters are cased; other bytes (digits, '_', '-', UTF-8 continuation) end words.
  std::string out(s);
  bool prev_cased = false;
  for (auto& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      ch = static_cast<char>(prev_cased ? std::tolower(c) : std::toupper(c));
      prev_cased = true;
    } else {
      prev_cased = false;
    }
  }
  return out;
}

std::string field_title(std::string_view name) {
  std::string s(name);
  for (auto& c : s)
    if (c == '_') c = ' ';
  return title_case(s);
}

namespace detail {

std::string module_of_file(std::string_view file, std::string_view source_root) {
  while (source_root.size() > 1 && source_root.ends_with('/')) source_root.remove_suffix(1);
  if (!source_root.empty() && file.size() > source_root.size() && file.starts_with(source_root) &&
      file[source_root.size()] == '/') {
    file.remove_prefix(source_root.size() + 1);
  }
  for (;;) {
    if (file.starts_with("./"))
      file.remove_prefix(2);
    else if (file.starts_with("../"))
      file.remove_prefix(3);
    else
      break;
  }
  const auto slash = file.rfind('/');
  const auto dot = file.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) file = file.substr(0, dot);
  std::string out(file);
  for (auto& c : out)
    if (c == '/') c = '.';
  return out;
}

std::string module_of_file(std::string_view file) { return module_of_file(file, VAXO_SOURCE_ROOT); }

std::string format_number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void add_value_error(ParseContext& ctx, const std::exception& e) {
  ctx.add("value_error", std::string("Value error, ") + e.what());
}

void add_union_tag_invalid(ParseContext& ctx, const TypeDesc& type, const Json& tag) {
  if (ctx.errors().full()) {
    ctx.errors().count();
    return;
  }
  // The caller's tag is quoted within the bounds of a key, however long (or deep) it is.
  std::string quoted = tag.is_string() ? detail::clip_text(tag.get_ref<const std::string&>(), kMaxKeyBytes)
                                       : detail::clip_text(tag.dump(-1, ' ', false, Json::error_handler_t::replace), kMaxKeyBytes);
  std::string expected;
  for (std::size_t i = 0; i < type.values.size(); ++i) expected += (i ? ", '" : "'") + type.values[i] + "'";
  ctx.add("union_tag_invalid", "Input tag '" + quoted + "' found using '" + type.tag +
                                   "' does not match any of the expected tags: " + expected);
}

void add_model_type_error(ParseContext& ctx, const std::string& record_name) {
  ctx.add("model_type", "Input should be a valid dictionary or instance of " + record_name);
}

bool parse_string(const Json& in, std::string& out, ParseContext& ctx) {
  if (!in.is_string()) {
    ctx.add("string_type", "Input should be a valid string");
    return false;
  }
  out = in.get_ref<const std::string&>();
  return true;
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

bool parse_int(const Json& in, std::int64_t& out, ParseContext& ctx) {
  if (in.is_number_integer()) {
    if (in.is_number_unsigned() && in.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      ctx.add("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
      return false;
    }
    out = in.get<std::int64_t>();
    return true;
  }
  if (in.is_number_float()) {
    double d = in.get<double>();
    if (!std::isfinite(d)) {
      ctx.add("finite_number", "Input should be a finite number");
      return false;
    }
    if (d != std::floor(d)) {
      ctx.add("int_from_float", "Input should be a valid integer, got a number with a fractional part");
      return false;
    }
    if (std::fabs(d) > 9.2e18) {
      ctx.add("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  if (in.is_string()) {
    auto s = trim(in.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      out = v;
      return true;
    }
    ctx.add("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
    return false;
  }
  ctx.add("int_type", "Input should be a valid integer");
  return false;
}

bool parse_number(const Json& in, double& out, ParseContext& ctx) {
  if (in.is_number()) {
    out = in.get<double>();
    return true;
  }
  if (in.is_string()) {
    auto s = trim(in.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      out = v;
      return true;
    }
    ctx.add("float_parsing", "Input should be a valid number, unable to parse string as a number");
    return false;
  }
  ctx.add("float_type", "Input should be a valid number");
  return false;
}

bool parse_bool(const Json& in, bool& out, ParseContext& ctx) {
  if (in.is_boolean()) {
    out = in.get<bool>();
    return true;
  }
  if (in.is_number_integer()) {
    auto v = in.get<std::int64_t>();
    if (v == 0 || v == 1) {
      out = v == 1;
      return true;
    }
    ctx.add("bool_parsing", "Input should be a valid boolean, unable to interpret input");
    return false;
  }
  if (in.is_string()) {
    std::string s(trim(in.get_ref<const std::string&>()));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "1" || s == "on" || s == "t" || s == "true" || s == "y" || s == "yes") {
      out = true;
      return true;
    }
    if (s == "0" || s == "off" || s == "f" || s == "false" || s == "n" || s == "no") {
      out = false;
      return true;
    }
    ctx.add("bool_parsing", "Input should be a valid boolean, unable to interpret input");
    return false;
  }
  ctx.add("bool_type", "Input should be a valid boolean");
  return false;
}

bool parse_choice(const Json& in, const std::vector<std::string>& values, bool is_enum, std::size_t& index,
                  ParseContext& ctx) {
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == s) {
        index = i;
        return true;
      }
  }
  ctx.add(is_enum ? "enum" : "literal_error", "Input should be " + quote_list(values, " or "));
  return false;
}

namespace {
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }
}  // namespace

void check_string(std::string_view s, const Constraints& c, ParseContext& ctx) {
  if (c.min_length || c.max_length) {
    auto n = utf8_length(s);
    if (c.min_length && n < *c.min_length)
      ctx.add("string_too_short", "String should have at least " + plural(*c.min_length, "character"));
    if (c.max_length && n > *c.max_length)
      ctx.add("string_too_long", "String should have at most " + plural(*c.max_length, "character"));
  }
  if (c.pattern && !std::regex_search(s.begin(), s.end(), *c.pattern->regex))
    ctx.add("string_pattern_mismatch", "String should match pattern '" + c.pattern->source + "'");
}

void check_number(double v, const Constraints& c, ParseContext& ctx) {
  if (c.gt && !(v > *c.gt)) ctx.add("greater_than", "Input should be greater than " + format_number(*c.gt));
  if (c.ge && !(v >= *c.ge))
    ctx.add("greater_than_equal", "Input should be greater than or equal to " + format_number(*c.ge));
  if (c.lt && !(v < *c.lt)) ctx.add("less_than", "Input should be less than " + format_number(*c.lt));
  if (c.le && !(v <= *c.le))
    ctx.add("less_than_equal", "Input should be less than or equal to " + format_number(*c.le));
}

void check_items(std::size_t n, const Constraints& c, ParseContext& ctx) {
  if (c.min_items && n < *c.min_items)
    ctx.add("too_short", "List should have at least " + plural(*c.min_items, "item") + " after validation, not " +
                             std::to_string(n));
  if (c.max_items && n > *c.max_items)
    ctx.add("too_long", "List should have at most " + plural(*c.max_items, "item") + " after validation, not " +
                            std::to_string(n));
}

}  // namespace detail

void check_constraints(const Json& value, const Constraints& c, ParseContext& ctx) {
  if (c.empty()) return;
  if (value.is_string())
    detail::check_string(value.get_ref<const std::string&>(), c, ctx);
  else if (value.is_number())
    detail::check_number(value.get<double>(), c, ctx);
  else if (value.is_array())
    detail::check_items(value.size(), c, ctx);
}

// ---------------------------------------------------------------------------------------
// Run-time validation of a JSON value against a type descriptor.
Json validate_value(const TypeDesc& type, const Json& in, ParseContext& ctx, bool& ok) {
  ok = true;
  auto fail = [&ok] {
    ok = false;
    return Json();
  };
  switch (type.kind) {
    case Kind::Any:
    case Kind::Opaque:
      return in;
    case Kind::String: {
      if (!in.is_string()) {
        ctx.add("string_type", "Input should be a valid string");
        return fail();
      }
      return in;
    }
    case Kind::Integer: {
      std::int64_t v;
      if (!detail::parse_int(in, v, ctx)) return fail();
      return Json(v);
    }
    case Kind::Number: {
      double v;
      if (!detail::parse_number(in, v, ctx)) return fail();
      return in.is_number() ? in : Json(v);
    }
    case Kind::Boolean: {
      bool v;
      if (!detail::parse_bool(in, v, ctx)) return fail();
      return Json(v);
    }
    case Kind::Null:
      if (!in.is_null()) {
        ctx.add("none_required", "Input should be None");
        return fail();
      }
      return in;
    case Kind::Date: {
      Date d;
      if (!detail::parse_date(in, d, ctx)) return fail();
      return Json(to_iso(d));
    }
    case Kind::DateTime: {
      DateTime d;
      if (!detail::parse_date_time(in, d, ctx)) return fail();
      return Json(to_iso(d));
    }
    case Kind::List: {
      if (!in.is_array()) {
        ctx.add("list_type", "Input should be a valid list");
        return fail();
      }
      // Past the first wrong item the rest are only checked: nothing built for the list is kept.
      Json out = Json::array();
      for (std::size_t i = 0; i < in.size(); ++i) {
        ParseContext::Scope s(ctx, i);
        bool item_ok;
        Json v = validate_value(*type.args[0], in[i], ctx, item_ok);
        if (!item_ok && ok) {
          ok = false;
          out = Json();
        }
        if (ok) out.push_back(std::move(v));
      }
      return out;
    }
    case Kind::Map: {
      if (!in.is_object()) {
        ctx.add("dict_type", "Input should be a valid dictionary");
        return fail();
      }
      std::optional<vaxo_json::ObjectBuilder> out(std::in_place, in.size());
      for (auto it = in.begin(); it != in.end(); ++it) {
        ParseContext::Scope s(ctx, it.key());
        bool item_ok;
        Json v = validate_value(*type.args[0], it.value(), ctx, item_ok);
        if (!item_ok) {
          ok = false;
          out.reset();
        }
        if (ok) out->set(it.key(), std::move(v));
      }
      return ok ? out->take() : Json();
    }
    case Kind::Optional:
      if (in.is_null()) return in;
      return validate_value(*type.args[0], in, ctx, ok);
    case Kind::Union: {
      // Each member's errors, under the member's name (as pydantic names it), are the union's
      // only when none validates.
      ErrorList all(ctx.errors().room_left());
      for (const auto& m : type.args) {
        ErrorList member_errors(all.room_left());
        ParseContext sub(member_errors, ctx);
        ParseContext::Scope s(sub, *m);
        bool member_ok;
        Json v = validate_value(*m, in, sub, member_ok);
        if (member_ok) return v;
        all.append(std::move(member_errors));
      }
      ctx.errors().append(std::move(all));
      return fail();
    }
    case Kind::TaggedUnion: {
      if (!in.is_object()) {
        ctx.add("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
        return fail();
      }
      auto it = in.find(type.tag);
      if (it == in.end()) {
        ctx.add("union_tag_not_found", "Unable to extract tag using discriminator '" + type.tag + "'");
        return fail();
      }
      if (it->is_string()) {
        const auto& tag = it->get_ref<const std::string&>();
        for (std::size_t i = 0; i < type.values.size(); ++i)
          if (type.values[i] == tag) {
            ParseContext::Scope s(ctx, type.values[i]);
            return type.args[i]->record->validate_json(in, ctx, ok);
          }
      }
      detail::add_union_tag_invalid(ctx, type, *it);
      return fail();
    }
    case Kind::Enum:
    case Kind::Literal: {
      std::size_t idx;
      if (!detail::parse_choice(in, type.values, type.kind == Kind::Enum, idx, ctx)) return fail();
      return in;
    }
    case Kind::Record:
      return type.record->validate_json(in, ctx, ok);
    case Kind::Custom:
      if (type.custom && type.custom->validate) return type.custom->validate(in, ctx, ok);
      return in;
  }
  return in;
}

}  // namespace vaxo_model
