/*
 * Turns the field declarations of a struct into one shared description that parses, validates and
 * dumps instances of it. A declaration gathers its options in a FieldDef, which
 * CompiledRecordType::add splits into a FieldInfo, for names, rules and schemas, and a FieldEntry,
 * whose closures read and write the member. Those two lists are parallel, so whatever changes one
 * must change the other at the same index. The macros keep the finished type in a function-local
 * static and hand it out as const. The typed functions at the end reach a value through its Codec,
 * while parse_into and dump serve callers that know only the RecordType.
 */
#pragma once
// Records declared once as C++ structs (VAXO_RECORD / VAXO_FIELD); see model.h for the guide.
#include "vaxo_model/codec.h"

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

namespace vaxo_model {

// Used by add to tell which fields may be absent without a default_value.
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
// Covers both string and enumeration literals, whose one possible value serves as their default.
template <class T>
struct is_literal : std::false_type {};
template <FixedString S>
struct is_literal<Literal<S>> : std::true_type {};
template <auto V>
struct is_literal<EnumLiteral<V>> : std::true_type {};

// One field declaration; options chain: VAXO_FIELD(limit, "desc").default_value(10).ge(1).le(100)
template <class Owner, class T>
struct FieldDef {
  FieldInfo info;
  T Owner::*member;
  // Empty means that no default_value was given. For an optional T this is an optional of an
  // optional, so an explicit null default still differs from none.
  std::optional<T> def;
  // Wins over def: a field with both is required, and its default is not put into the FieldInfo.
  bool force_required = false;
  std::vector<std::function<void(T&)>> validators;

  // The options are rvalue-qualified and return by value, so a chain moves one declaration along
  // from the temporary that field() returns. A named FieldDef has to be passed through std::move
  // before it can be chained.
  FieldDef default_value(T v) && {
    def = std::move(v);
    return std::move(*this);
  }
  // Makes an optional or literal field required (it has a default otherwise).
  FieldDef required() && {
    force_required = true;
    return std::move(*this);
  }
  FieldDef alias(std::string a) && {
    info.alias = std::move(a);
    return std::move(*this);
  }
  FieldDef title(std::string t) && {
    info.title = std::move(t);
    return std::move(*this);
  }
  // A JSON array of example values, e.g. .examples({Json::array({"id", "name"})})
  FieldDef examples(Json list) && {
    info.examples = std::move(list);
    return std::move(*this);
  }
  // Bounds are taken as double, so an integer bound beyond 2^53 may be rounded. Setting the same
  // bound twice keeps the later one.
  FieldDef gt(double v) && { info.constraints.gt = v; return std::move(*this); }
  FieldDef ge(double v) && { info.constraints.ge = v; return std::move(*this); }
  FieldDef lt(double v) && { info.constraints.lt = v; return std::move(*this); }
  FieldDef le(double v) && { info.constraints.le = v; return std::move(*this); }
  FieldDef min_length(std::size_t v) && { info.constraints.min_length = v; return std::move(*this); }
  FieldDef max_length(std::size_t v) && { info.constraints.max_length = v; return std::move(*this); }
  FieldDef min_items(std::size_t v) && { info.constraints.min_items = v; return std::move(*this); }
  FieldDef max_items(std::size_t v) && { info.constraints.max_items = v; return std::move(*this); }
  FieldDef pattern(std::string p) && {
    info.constraints.pattern.emplace(std::move(p));
    return std::move(*this);
  }
  // Runs after the field parsed; takes T& (may change it) and may throw ValueError, or
  // takes T and returns the replacement value.
  template <class F>
  FieldDef validator(F f) && {
    // A callable that accepts T& and returns nothing is stored as it is; this includes one taking
    // const T& that only checks. One that takes a non-const T& and also returns a value fits
    // neither form and stops at the static_assert.
    if constexpr (std::is_invocable_v<F, T&> && std::is_void_v<std::invoke_result_t<F, T&>>) {
      validators.push_back([f = std::move(f)](T& v) { f(v); });
    } else {
      static_assert(std::is_invocable_r_v<T, F, T>, "a field validator takes T& (returns nothing) or T (returns T)");
      // The value is moved into f, so if f throws, the member is left moved-from and must not be
      // read.
      validators.push_back([f = std::move(f)](T& v) { v = f(std::move(v)); });
    }
    return std::move(*this);
  }
};

// Owner and T are deduced from the member pointer. For an inherited member, &Self::member has the
// type of a pointer into the base, so Owner may be a base of the record; add therefore takes Owner
// as a parameter of its own.
template <class Owner, class T>
FieldDef<Owner, T> field(const char* name, T Owner::*member, std::string description = {}) {
  FieldDef<Owner, T> d{};
  d.info.name = name;
  d.info.description = std::move(description);
  d.member = member;
  return d;
}

// Hides the field's type inside two closures, so that fields of different types can stand in one
// vector. parse returns false when the field failed.
template <class Self>
struct FieldEntry {
  std::function<bool(const Json*, Self&, ParseContext&)> parse;  // null Json* = key absent
  std::function<void(const Self&, Json&, const DumpOptions&)> dump;
};

// Declared ahead because build compares its Base with this type, which needs the name only.
struct Record;

// Holds for both signatures, because a non-const Json also binds to const Json&; the narrower
// concept below tells them apart. Hooks inherited from a base struct are found as well, here and
// in the other hook concepts.
template <class T>
concept HasBeforeValidator = requires(Json& j) { T::validate_before(j); };
// A before-validator that only reads the input (it takes const Json&) is given the input itself.
template <class T>
concept HasReadingBeforeValidator = requires(const Json& j) { T::validate_before(j); };
template <class T>
concept HasAfterValidator = requires(T& t) { t.validate_after(); };
// A serialize_model inherited from a base also replaces the dump of the derived record, with all
// fields the derived one adds, unless it declares its own.
template <class T>
concept HasSerializer = requires(const T& t) {
  { t.serialize_model() } -> std::convertible_to<Json>;
};

// Describes T in one of two ways: field by field through entries, or, when root_parse and
// root_dump are set, through one held member. Instances must be owned by a shared_ptr, because
// shared_from_this is called on them.
template <class T>
struct CompiledRecordType final : RecordType {
  std::vector<FieldEntry<T>> entries;  // parallel to fields()
  // Empty for a record read field by field; parse_value and dump_value choose their path by
  // testing these two.
  std::function<bool(const Json&, T&, ParseContext&)> root_parse;
  std::function<void(const T&, Json&, const DumpOptions&)> root_dump;

  std::type_index cpp_type() const override { return typeid(T); }

  // `file`: the declaring file, relative to the source root (__FILE__ at the declaration).
  template <class Base, class MakeFields>
  static std::shared_ptr<const CompiledRecordType> build(const char* name, std::string description, const char* file,
                                                         MakeFields make_fields) {
    auto r = std::make_shared<CompiledRecordType>();
    r->name_ = name;
    r->module_ = detail::module_of_file(file);
    r->description_ = std::move(description);
    // Record declares no fields, so a type directly below it gets no base_, and derives_from does
    // not lead up to Record.
    if constexpr (!std::is_same_v<Base, Record>) {
      static_assert(std::is_base_of_v<Base, T>, "VAXO_RECORD: the base must be a base class of the record");
      // Calling vaxo_meta() builds the base's type if it does not exist yet, so the order in which
      // record types are first used does not matter.
      const auto& base = Base::vaxo_meta();
      r->base_ = Base::record_type();
      r->fields_ = base.fields();
      for (const auto& e : base.entries) {
        // The base's closures expect a Base, so each is wrapped in one that converts the object
        // first. Every further level of inheritance adds one more wrapper around a field.
        r->entries.push_back(FieldEntry<T>{
            [p = e.parse](const Json* in, T& obj, ParseContext& ctx) { return p(in, static_cast<Base&>(obj), ctx); },
            [d = e.dump](const T& obj, Json& out, const DumpOptions& o) { d(static_cast<const Base&>(obj), out, o); }});
      }
    }
    // The comma fold adds the fields from left to right, in the order listed. It has to follow the
    // copying of the base's fields, since add looks for a redeclared name among those already
    // there.
    std::apply([&](auto&&... defs) { (r->add(std::move(defs)), ...); }, make_fields());
    return r;
  }

  // Leaves fields_ and entries empty. The member's codec gets the input unchanged and no location
  // part is added, so errors read as if the held value stood in the record's place.
  template <class Member>
  static std::shared_ptr<const CompiledRecordType> build_root(const char* name, std::string description,
                                                              const char* file, Member T::*member) {
    auto r = std::make_shared<CompiledRecordType>();
    r->name_ = name;
    r->module_ = detail::module_of_file(file);
    r->description_ = std::move(description);
    r->root_ = type_of<Member>();
    r->root_parse = [member](const Json& in, T& obj, ParseContext& ctx) { return Codec<Member>::parse(in, obj.*member, ctx); };
    r->root_dump = [member](const T& obj, Json& out, const DumpOptions& o) { Codec<Member>::dump(obj.*member, out, o); };
    return r;
  }

  // Splits one declaration into its description and its closures. For an int64 field with
  // default_value(10).ge(1), required is false, info.default_value is the JSON number 10, an
  // absent key sets the member to 10, and a given 0 is parsed first and then checked against the
  // bound.
  template <class Owner, class F>
  void add(FieldDef<Owner, F>&& d) {
    static_assert(Codec<F>::supported, "VAXO_FIELD: the field type is not known to the data-model facility");
    FieldInfo info = std::move(d.info);
    info.type = Codec<F>::type();
    // A plain std::string without options is required; a std::optional<std::string> is not, since
    // null stands in for it; with .required() both are.
    bool required = d.force_required || (!d.def && !is_optional<F>::value && !is_literal<F>::value);
    info.required = required;
    std::optional<F> def = std::move(d.def);
    if (!required) {
      if (def) {
        // The default is kept in its dumped JSON form, while the closure below keeps the typed
        // value.
        Codec<F>::dump(*def, info.default_value, DumpOptions{});
      } else if constexpr (is_literal<F>::value) {
        info.default_value = std::string(F::value());
      } else {
        // Reached only by an optional, since any other type without a default was found to be
        // required above.
        info.default_value = nullptr;
      }
    }
    auto member = d.member;
    // Copied before info is moved into fields_ at the end. The closures outlive this call, so they
    // hold their own copies of everything they use.
    Constraints c = info.constraints;
    auto validators = std::move(d.validators);
    FieldEntry<T> entry{
        [member, def, required, c, validators](const Json* in, T& obj, ParseContext& ctx) {
          // Only an absent key counts as missing. A key given as null goes to the codec, which
          // decides whether the type takes it.
          if (!in) {
            if (required) {
              ctx.add("missing", "Field required");
              return false;
            }
            // A default is assigned as it stands: neither constraints nor validators run on it, so
            // it has to satisfy them by itself. Without one, F{} gives an optional its null.
            if (def) obj.*member = *def;
            else obj.*member = F{};
            return true;
          }
          // apply_constraints reports through ctx alone, so a broken constraint shows only as a
          // higher count. The count is compared with its value on entry because earlier fields may
          // already have added errors.
          std::size_t before = ctx.error_count();
          if (!Codec<F>::parse(*in, obj.*member, ctx)) return false;
          if (!c.empty()) apply_constraints(obj.*member, c, ctx);
          if (ctx.error_count() != before) return false;
          // Validators see only a value that parsed and met its constraints. They run in the order
          // declared, each on the result of the one before, and the first that throws ends the
          // field.
          for (const auto& v : validators) {
            // std::invalid_argument and what derives from it become an error of this field; any
            // other exception leaves the whole parse.
            try {
              v(obj.*member);
            } catch (const std::invalid_argument& e) {
              detail::add_value_error(ctx, e);
              return false;
            }
          }
          return true;
        },
        [member](const T& obj, Json& out, const DumpOptions& o) { Codec<F>::dump(obj.*member, out, o); }};
    // Fields are matched by name, not by alias, and both lists are replaced at the same index to
    // stay parallel. With a and b from the base, redeclaring a and adding c gives a, b, c.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name == info.name) {  // redeclared in the derived record: keeps its place
        fields_[i] = std::move(info);
        entries[i] = std::move(entry);
        return;
      }
    fields_.push_back(std::move(info));
    entries.push_back(std::move(entry));
  }

  // Runs the before hook, then the fields, then the after hook. Keys that belong to no field are
  // not looked at, so they cause no error. When it returns false, out may be partly filled and
  // must be discarded.
  bool parse_value(const Json& in, T& out, ParseContext& ctx) const {
    const Json* src = &in;
    Json copy;
    if constexpr (HasBeforeValidator<T>) {
      try {
        if constexpr (HasReadingBeforeValidator<T>) {
          T::validate_before(in);
        } else {
          // The hook may rewrite its argument, so it works on a copy and the caller's document
          // stays as it was. copy is declared at function level because src points to it until the
          // fields are read.
          copy = in;
          T::validate_before(copy);
          src = &copy;
        }
      } catch (const std::invalid_argument& e) {
        detail::add_value_error(ctx, e);
        return false;
      }
    }
    // A root record ends here with the result of its member's codec; the object check, the field
    // loop and validate_after apply to the other records.
    if (root_parse) return root_parse(*src, out, ctx);
    if (!src->is_object()) {
      detail::add_model_type_error(ctx, name_);
      return false;
    }
    bool ok = true;
    const auto end = src->end();
    // A failed field does not stop the loop, so one parse reports the failures of all fields
    // together.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& key = fields_[i].key();
      auto it = src->find(key);
      // While scope lives, the key is part of the error location, so a failure reads like ["body",
      // "max_results"]. It is the key looked up in the input, not the C++ name.
      ParseContext::Scope scope(ctx, key);
      if (!entries[i].parse(it == end ? nullptr : &*it, out, ctx)) ok = false;
    }
    // validate_after may compare fields with each other, so it runs only when every one of them
    // passed.
    if (!ok) return false;
    if constexpr (HasAfterValidator<T>) {
      try {
        out.validate_after();
      } catch (const std::invalid_argument& e) {
        detail::add_value_error(ctx, e);
        return false;
      }
    }
    return true;
  }

  void dump_value(const T& v, Json& out, const DumpOptions& opts) const {
    // The hook's result is taken whole: exclude, exclude_none and by_alias are not applied to it.
    if constexpr (HasSerializer<T>) {
      out = v.serialize_model();
      return;
    } else {
      // exclude names fields of this record only, so it is cleared for the values inside, while
      // the other two options carry on. A root record's held value also gets the cleared form.
      DumpOptions nested{nullptr, opts.exclude_none, opts.by_alias};
      if (root_dump) {
        root_dump(v, out, nested);
        return;
      }
      out = Json::object();
      // Appending to the underlying container skips the search for an equal key that normal
      // insertion makes, so the output names of a record must differ from each other.
      auto& obj = out.get_ref<Json::object_t&>();
      obj.reserve(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const FieldInfo& f = fields_[i];
        // Exclusion goes by the field's name even when the output uses aliases.
        if (opts.exclude && opts.exclude->count(f.name)) continue;
        Json j;
        entries[i].dump(v, j, nested);
        // Judged on the dumped form, so a field of any type whose JSON is null is left out.
        if (opts.exclude_none && j.is_null()) continue;
        obj.emplace_back(opts.by_alias ? f.key() : f.name, std::move(j));
      }
    }
  }

  // Parses into a new object and sets out only on success, so a failure leaves the caller's value
  // unchanged. ctx may hold errors from elsewhere, hence the comparison with the count on entry.
  bool parse_into(const Json& in, ParseContext& ctx, RecordValue& out) const override {
    auto obj = std::make_shared<T>();
    std::size_t before = ctx.error_count();
    if (!parse_value(in, *obj, ctx) || ctx.error_count() != before) return false;
    out = RecordValue(std::static_pointer_cast<const RecordType>(shared_from_this()), std::move(obj));
    return true;
  }

  Json dump(const RecordValue& value, const DumpOptions& opts) const override {
    Json out;
    // If the value yields no T, the result is JSON null.
    if (const T* v = value.get<T>()) dump_value(*v, out, opts);
    return out;
  }
};

// Root of all compiled records (declares no fields).
struct Record {
  static const CompiledRecordType<Record>& vaxo_meta();
  static RecordTypePtr record_type();
};

// Belongs inside the struct. The static is initialised once, on first use, and concurrent first
// callers wait for it. __FILE__ expands where the macro is used, which gives the record its
// module. Self is defined in the lambda because VAXO_FIELD names members through it. A derived
// struct that leaves the macro out inherits these functions and so answers with its base's type.
#define VAXO_RECORD(Name, Base, Description, ...)                                                        \
  static const ::vaxo_model::CompiledRecordType<Name>& vaxo_meta() {                                    \
    static const std::shared_ptr<const ::vaxo_model::CompiledRecordType<Name>> vaxo_meta_instance =     \
        ::vaxo_model::CompiledRecordType<Name>::template build<Base>(#Name, Description, __FILE__, [] { \
          using Self [[maybe_unused]] = Name;                                                           \
          return std::make_tuple(__VA_ARGS__);                                                          \
        });                                                                                             \
    return *vaxo_meta_instance;                                                                         \
  }                                                                                                     \
  static ::vaxo_model::RecordTypePtr record_type() {                                                    \
    return std::static_pointer_cast<const ::vaxo_model::RecordType>(vaxo_meta().shared_from_this());    \
  }

// A record whose JSON form is its one held value `Member` (e.g. a tagged union).
#define VAXO_ROOT_RECORD(Name, Member, Description)                                                       \
  static const ::vaxo_model::CompiledRecordType<Name>& vaxo_meta() {                                    \
    static const std::shared_ptr<const ::vaxo_model::CompiledRecordType<Name>> vaxo_meta_instance =     \
        ::vaxo_model::CompiledRecordType<Name>::build_root(#Name, Description, __FILE__, &Name::Member); \
    return *vaxo_meta_instance;                                                                         \
  }                                                                                                     \
  static ::vaxo_model::RecordTypePtr record_type() {                                                    \
    return std::static_pointer_cast<const ::vaxo_model::RecordType>(vaxo_meta().shared_from_this());    \
  }

// The same records, with their compiled type made in one source file instead of in every file
// that parses or dumps them: the struct says VAXO_RECORD_DECL (the arguments of VAXO_RECORD) or
// VAXO_ROOT_RECORD_DECL (those of VAXO_ROOT_RECORD), and one .cpp of the library says
// VAXO_RECORD_DEFINE(ns::Name). The field list stays beside the fields; it is compiled where the
// definition is (vaxo_build_meta is a template, made only there), and the type's name, module and
// fields are the same as with VAXO_RECORD. A record without its definition fails to link.
#define VAXO_RECORD_DECL(Name, Base, Description, ...)                                                   \
  template <class VaxoSelf = Name>                                                                      \
  static std::shared_ptr<const ::vaxo_model::CompiledRecordType<VaxoSelf>> vaxo_build_meta() {         \
    return ::vaxo_model::CompiledRecordType<VaxoSelf>::template build<Base>(                           \
        #Name, Description, __FILE__, [] {                                                              \
          using Self [[maybe_unused]] = VaxoSelf;                                                       \
          return std::make_tuple(__VA_ARGS__);                                                          \
        });                                                                                             \
  }                                                                                                     \
  static const ::vaxo_model::CompiledRecordType<Name>& vaxo_meta();                                     \
  static ::vaxo_model::RecordTypePtr record_type() {                                                    \
    return std::static_pointer_cast<const ::vaxo_model::RecordType>(vaxo_meta().shared_from_this());    \
  }

// The member pointer depends on VaxoSelf, so the held type's codec is instantiated only where
// vaxo_build_meta is called.
#define VAXO_ROOT_RECORD_DECL(Name, Member, Description)                                                  \
  template <class VaxoSelf = Name>                                                                      \
  static std::shared_ptr<const ::vaxo_model::CompiledRecordType<VaxoSelf>> vaxo_build_meta() {         \
    return ::vaxo_model::CompiledRecordType<VaxoSelf>::build_root(#Name, Description, __FILE__,         \
                                                                  &VaxoSelf::Member);                   \
  }                                                                                                     \
  static const ::vaxo_model::CompiledRecordType<Name>& vaxo_meta();                                     \
  static ::vaxo_model::RecordTypePtr record_type() {                                                    \
    return std::static_pointer_cast<const ::vaxo_model::RecordType>(vaxo_meta().shared_from_this());    \
  }

// At namespace scope of one .cpp, with the record's full name.
#define VAXO_RECORD_DEFINE(QualifiedName)                                                                \
  const ::vaxo_model::CompiledRecordType<QualifiedName>& QualifiedName::vaxo_meta() {                   \
    static const std::shared_ptr<const ::vaxo_model::CompiledRecordType<QualifiedName>> vaxo_meta_instance = \
        QualifiedName::vaxo_build_meta();                                                               \
    return *vaxo_meta_instance;                                                                         \
  }

// The field's name is the member's own spelling. __VA_OPT__ drops the comma when no description is
// given, and Self must be in scope, as it is within the record macros.
#define VAXO_FIELD(member, ...) ::vaxo_model::field(#member, &Self::member __VA_OPT__(, ) __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Typed entry points.

// Parse with validation; throws ValidationError. `loc_prefix`: e.g. "body" or ["request"].
template <class T>
T parse(const Json& in, Json loc_prefix = Json::array(), const std::vector<std::any>* attachments = nullptr) {
  static_assert(Codec<T>::supported, "type not known to the data-model facility");
  // Declared before ctx, which records into it and so must not outlive it.
  ErrorList errors;
  ParseContext ctx(errors, std::move(loc_prefix));
  ctx.attachments = attachments;
  T out{};
  // Either sign of failure is enough: an error in the list rejects the value even if the codec
  // returned true.
  if (!Codec<T>::parse(in, out, ctx) || !errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

template <class T>
Json dump(const T& value, const DumpOptions& opts = {}) {
  Json out;
  Codec<T>::dump(value, out, opts);
  return out;
}

// JSON Schema of any known type (a new document per call).
template <class T>
Json json_schema() {
  return json_schema(*type_of<T>());
}

}  // namespace vaxo_model
