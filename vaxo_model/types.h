#pragma once
// Run-time view of the data-model facility: type descriptors, field tables, record types
// (compiled or made at run time), validation context and JSON Schema output.
// Most code includes "vaxo_model/model.h" instead (see the guide at its top).
#include "vaxo_model/errors.h"

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace vaxo_model {

using Json = nlohmann::ordered_json;

// Thrown by validators (field, before and after record validators); becomes an ErrorDetail
// {"type": "value_error", "msg": "Value error, <message>"}. Any std::invalid_argument works too.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class RecordType;
using RecordTypePtr = std::shared_ptr<const RecordType>;
struct TypeDesc;
using TypePtr = std::shared_ptr<const TypeDesc>;

// A compiled regular expression together with its source text (precompiled once).
struct Pattern {
  std::string source;
  std::shared_ptr<const std::regex> regex;
  explicit Pattern(std::string src)
      : source(std::move(src)), regex(std::make_shared<const std::regex>(source, std::regex::ECMAScript)) {}
};

// Field / parameter constraints (pydantic's Field(...) options).
struct Constraints {
  std::optional<double> gt, ge, lt, le;
  std::optional<std::size_t> min_length, max_length;  // strings (characters)
  std::optional<std::size_t> min_items, max_items;    // lists
  std::optional<Pattern> pattern;
  bool empty() const {
    return !gt && !ge && !lt && !le && !min_length && !max_length && !min_items && !max_items && !pattern;
  }
};

// Calendar date and date-time values (ISO 8601 on the wire).
struct Date {
  std::chrono::year_month_day ymd{};
  friend bool operator==(const Date&, const Date&) = default;
};
struct DateTime {
  // Wall-clock time as written; `offset_minutes` is set for aware values (0 for "Z").
  std::chrono::sys_time<std::chrono::microseconds> local{};
  std::optional<int> offset_minutes;
  std::chrono::sys_time<std::chrono::microseconds> utc() const {
    return local - std::chrono::minutes(offset_minutes.value_or(0));
  }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
std::string to_iso(const Date& d);
std::string to_iso(const DateTime& d);

// ---------------------------------------------------------------------------------------
// Validation context: where we are in the input, and the errors gathered so far.
class ParseContext {
 public:
  explicit ParseContext(ErrorList& errors, Json prefix = Json::array())
      : errors_(&errors), own_prefix_(std::move(prefix)) {
    if (!own_prefix_.is_array()) own_prefix_ = Json::array({own_prefix_});
  }
  // A context at `parent`'s place that gathers its errors into `errors` (a union's member tried
  // on its own); `parent` outlives it.
  ParseContext(ErrorList& errors, const ParseContext& parent)
      : attachments(parent.attachments), errors_(&errors), parent_(&parent) {}
  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;

  void push(std::string_view key) { path_.push_back(Part{PartKind::Key, key, 0, nullptr}); }
  void push(std::size_t index) { path_.push_back(Part{PartKind::Index, {}, index, nullptr}); }
  // A union's member being tried: named in the location by its type's text.
  void push(const TypeDesc& member) { path_.push_back(Part{PartKind::Member, {}, 0, &member}); }
  void pop() { path_.pop_back(); }
  // Kept with its location while the list has room, else only counted (no location is made).
  void add(std::string type, std::string msg);
  // The location here, within the bounds of errors.h.
  Json loc() const;
  std::size_t error_count() const { return errors_->size(); }
  ErrorList& errors() { return *errors_; }
  // Non-JSON values (uploaded files) that custom types may resolve, see CustomCodec.
  const std::vector<std::any>* attachments = nullptr;

  struct Scope {
    ParseContext& ctx;
    Scope(ParseContext& c, std::string_view key) : ctx(c) { ctx.push(key); }
    Scope(ParseContext& c, std::size_t index) : ctx(c) { ctx.push(index); }
    Scope(ParseContext& c, const TypeDesc& member) : ctx(c) { ctx.push(member); }
    ~Scope() { ctx.pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  enum class PartKind { Key, Index, Member };
  struct Part {
    PartKind kind;
    std::string_view key;
    std::size_t index;
    const TypeDesc* member;
  };
  std::size_t depth() const;
  void render(Json& out, std::size_t& at, std::size_t depth) const;

  ErrorList* errors_;
  const ParseContext* parent_ = nullptr;
  Json own_prefix_;  // the outermost context's
  std::vector<Part> path_;
};

// Dump options. `exclude` names top-level fields to leave out.
struct DumpOptions {
  const std::set<std::string, std::less<>>* exclude = nullptr;
  bool exclude_none = false;
  bool by_alias = false;
};

// ---------------------------------------------------------------------------------------
// Type descriptors.
enum class Kind {
  Any,          // any JSON value
  String,
  Integer,
  Number,
  Boolean,
  Null,         // the none type
  Date,
  DateTime,
  List,         // args[0] = item
  Map,          // args[0] = value (keys are text)
  Optional,     // args[0] = inner; null allowed
  Union,        // args = members, first that validates wins
  TaggedUnion,  // args = member records, values = their tags, tag = property name
  Enum,         // values = wire texts, name, description
  Literal,      // values = allowed texts
  Record,       // record
  Custom,       // custom type with its own validation and schema
  Opaque,       // a C++ type the facility does not know (only handed in pre-built)
};

struct CustomTypeOps {
  std::function<Json()> schema;                                  // a new map per call
  std::function<Json(const Json&, ParseContext&, bool&)> validate;  // run-time validation
};

struct TypeDesc {
  Kind kind = Kind::Any;
  std::string name;  // record / enum / custom / opaque type name
  // Dotted module path of a record or enumeration (where it is declared or made, see
  // RecordType::module()); empty for built-in, custom and opaque types.
  std::string module;
  std::string description;
  std::vector<TypePtr> args;
  std::vector<std::string> values;
  std::string tag;
  RecordTypePtr record;
  std::shared_ptr<const CustomTypeOps> custom;

  // Python-like text form ("str", "Optional[InputFile]", "list[SearchRequest]", ...).
  std::string text() const;
  // The same with full dotted names: a record under its module path and name
  // ("vaxo_server_plugins.github.requests.issues.SearchIssuesRequest"), and so is an
  // enumeration inside a composite ("Optional[<module>.FilterType]"); an enumeration that is
  // itself the type keeps its bare name, as do built-in, custom and opaque types. Literal
  // values are quoted as in text().
  std::string qualified_text() const;

  static TypePtr any();
  static TypePtr string();
  static TypePtr integer();
  static TypePtr number();
  static TypePtr boolean();
  static TypePtr null();
  static TypePtr date();
  static TypePtr date_time();
  static TypePtr list_of(TypePtr item);
  static TypePtr map_of(TypePtr value);
  static TypePtr optional_of(TypePtr inner);
  // Flat union without repeats (first appearance decides order); one member gives that member.
  static TypePtr union_of(std::vector<TypePtr> members);
  static TypePtr tagged_union(std::string tag, std::vector<TypePtr> record_members);
  static TypePtr enumeration(std::string name, std::vector<std::string> values, std::string description = {},
                             std::string module = {});
  static TypePtr literal(std::vector<std::string> values);
  static TypePtr record_of(RecordTypePtr record);
  static TypePtr custom_type(std::string name, std::shared_ptr<const CustomTypeOps> ops);
  static TypePtr opaque(std::string name);
};

bool same_type(const TypeDesc& a, const TypeDesc& b);

// Validate any JSON value against a type descriptor; gives the normalised JSON value.
// `ok` is false when errors were added to the context.
Json validate_value(const TypeDesc& type, const Json& in, ParseContext& ctx, bool& ok);
// Check constraints on an already-validated JSON value (strings, numbers, lists; through null).
void check_constraints(const Json& value, const Constraints& c, ParseContext& ctx);

// JSON Schema of any type (records inline at top level, nested records and enums under "$defs").
Json json_schema(const TypeDesc& type);


// ---------------------------------------------------------------------------------------
// Fields and record types.
struct FieldInfo {
  std::string name;
  TypePtr type;
  bool required = true;
  Json default_value;  // used when !required
  std::string description;
  Json examples;       // null or an array
  Constraints constraints;
  std::string alias;   // JSON name when set
  std::string title;   // schema title; derived from the name when empty

  const std::string& key() const { return alias.empty() ? name : alias; }
};

class RecordValue;

class RecordType : public std::enable_shared_from_this<RecordType> {
 public:
  virtual ~RecordType() = default;
  const std::string& name() const { return name_; }
  // Dotted module path: for a record declared in code, its declaring file relative to the
  // source root without extension ("vaxo_server_plugins.github.requests.common"); for a
  // record made at run time, the file of the code that made it (make_record_type).
  const std::string& module() const { return module_; }
  const std::string& description() const { return description_; }
  const RecordTypePtr& base() const { return base_; }
  // All fields, base fields first.
  const std::vector<FieldInfo>& fields() const { return fields_; }
  const FieldInfo* field(std::string_view name) const;
  // Records whose JSON form is their one held value.
  const TypePtr& root_type() const { return root_; }
  bool is_runtime() const { return runtime_; }
  bool derives_from(const RecordType& other) const;
  // The C++ type of parsed values: the struct, or Json for records made at run time.
  virtual std::type_index cpp_type() const = 0;

  // Parse with validation; throws ValidationError. `loc_prefix` e.g. "body" or ["request"].
  // `attachments`: non-JSON values (uploaded files) that custom field types may resolve.
  RecordValue parse(const Json& in, Json loc_prefix = Json::array(),
                    const std::vector<std::any>* attachments = nullptr) const;
  virtual bool parse_into(const Json& in, ParseContext& ctx, RecordValue& out) const = 0;
  virtual Json dump(const RecordValue& value, const DumpOptions& opts = {}) const = 0;
  // Validation that yields the dumped JSON form (used for fields of run-time records).
  Json validate_json(const Json& in, ParseContext& ctx, bool& ok) const;

  // Built on first use and kept: a record type never changes once made, nor does its schema.
  // Safe to call from several threads.
  const Json& json_schema() const;
  // The same document, for holders that keep it as long as they need it.
  std::shared_ptr<const Json> json_schema_document() const;
  TypePtr type() const;  // descriptor naming this record

  // The built schema with the definition name it gives each type under "$defs" (keyed by the
  // type's address, in the order named): a schema that encloses this record takes these
  // parts instead of building them again.
  struct SchemaParts {
    Json document;
    std::vector<std::pair<std::string, const void*>> names;
  };
  const SchemaParts& json_schema_parts() const;
  // Whether the schema has been built (and is kept).
  bool has_json_schema() const noexcept { return schema_.load(std::memory_order_acquire) != nullptr; }

 protected:
  std::string name_;
  std::string module_;
  std::string description_;
  RecordTypePtr base_;
  std::vector<FieldInfo> fields_;
  TypePtr root_;
  bool runtime_ = false;

 private:
  // Published once; two threads that build it at once both finish, and the first one kept wins.
  mutable std::atomic<std::shared_ptr<const SchemaParts>> schema_;
};

// A parsed record of any type: the typed struct or, for run-time records, a Json object.
class RecordValue {
 public:
  RecordValue() = default;
  RecordValue(RecordTypePtr type, std::shared_ptr<void> object) : type_(std::move(type)), object_(std::move(object)) {}
  const RecordTypePtr& type() const { return type_; }
  explicit operator bool() const { return object_ != nullptr; }
  template <class T>
  const T* get() const {
    return type_ && type_->cpp_type() == std::type_index(typeid(T)) ? static_cast<const T*>(object_.get()) : nullptr;
  }
  template <class T>
  T* get_mut() {
    return type_ && type_->cpp_type() == std::type_index(typeid(T)) ? static_cast<T*>(object_.get()) : nullptr;
  }
  Json dump(const DumpOptions& opts = {}) const { return type_->dump(*this, opts); }
  const std::shared_ptr<void>& object() const { return object_; }

 private:
  RecordTypePtr type_;
  std::shared_ptr<void> object_;
};

namespace detail {
// A record's own schema with the names of its definitions (RecordType::json_schema_parts()).
RecordType::SchemaParts record_schema_parts(const RecordType& record);
}  // namespace detail

// Record types made at run time from a field table. Values are Json objects.
// The base's fields come first; an own field with a base field's name replaces it in place.
// The record's module is that of the calling code (`made_at`, left to its default).
RecordTypePtr make_record_type(std::string name, std::vector<FieldInfo> fields, RecordTypePtr base = nullptr,
                               std::string description = {},
                               std::source_location made_at = std::source_location::current());

// Python's str.title(): "send_email" -> "Send_Email", "userId" -> "Userid".
std::string title_case(std::string_view s);
// Field title as the schema shows it: "x_api_key" -> "X Api Key".
std::string field_title(std::string_view name);

namespace detail {
// Dotted module path of a source file as __FILE__ names it (relative to the source root or to a
// build directory inside the tree, or absolute; module_path.h has the rules):
// "vaxo_server_plugins/github/requests/common.h" gives "vaxo_server_plugins.github.requests.common".
std::string module_of_file(std::string_view file);

// Scalar validation shared by compiled and run-time records.
bool parse_string(const Json& in, std::string& out, ParseContext& ctx);
bool parse_int(const Json& in, std::int64_t& out, ParseContext& ctx);
bool parse_number(const Json& in, double& out, ParseContext& ctx);
bool parse_bool(const Json& in, bool& out, ParseContext& ctx);
bool parse_date(const Json& in, Date& out, ParseContext& ctx);
bool parse_date_time(const Json& in, DateTime& out, ParseContext& ctx);
bool parse_choice(const Json& in, const std::vector<std::string>& values, bool is_enum, std::size_t& index,
                  ParseContext& ctx);
void check_string(std::string_view s, const Constraints& c, ParseContext& ctx);
void check_number(double v, const Constraints& c, ParseContext& ctx);
void check_items(std::size_t n, const Constraints& c, ParseContext& ctx);
void add_value_error(ParseContext& ctx, const std::exception& e);
void add_model_type_error(ParseContext& ctx, const std::string& record_name);
// "union_tag_invalid" for `tag`, a value of the property type.tag that names no member.
void add_union_tag_invalid(ParseContext& ctx, const TypeDesc& type, const Json& tag);
std::string format_number(double v);
}  // namespace detail

}  // namespace vaxo_model
