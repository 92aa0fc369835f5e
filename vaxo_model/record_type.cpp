/*
 * Holds the behaviour common to all record types, and the kind whose fields are listed at run
 * time. RecordType::parse collects errors and throws, while the virtual parse_into does the
 * reading and only reports. A run-time record keeps its value as a JSON object under field names,
 * whatever keys the input used, and dump can turn these back into aliases. A schema is built on
 * first request and then kept in an atomic pointer.
 */
#include "vaxo_model/types.h"

#include "vaxo_json/member_index.h"
#include "vaxo_json/object_builder.h"

namespace vaxo_model {

const FieldInfo* RecordType::field(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

// A type derives from itself. Types are compared by address, so two separately made types of the
// same name are unrelated.
bool RecordType::derives_from(const RecordType& other) const {
  for (const RecordType* r = this; r; r = r->base_.get())
    if (r == &other) return true;
  return false;
}

RecordValue RecordType::parse(const Json& in, Json loc_prefix, const std::vector<std::any>* attachments) const {
  ErrorList errors;
  ParseContext ctx(errors, std::move(loc_prefix));
  ctx.attachments = attachments;
  RecordValue out;
  if (!parse_into(in, ctx, out) || !errors.empty()) throw ValidationError(std::move(errors));
  return out;
}

// A failure returns null, which a caller could not tell from a dumped value by itself, so ok
// carries the outcome.
Json RecordType::validate_json(const Json& in, ParseContext& ctx, bool& ok) const {
  RecordValue v;
  std::size_t before = ctx.error_count();
  ok = parse_into(in, ctx, v) && ctx.error_count() == before;
  if (!ok) return Json();
  return dump(v);
}

const RecordType::SchemaParts& RecordType::json_schema_parts() const {
  // The reference outlives the local pointer because schema_ holds its own share.
  if (auto kept = schema_.load(std::memory_order_acquire)) return *kept;
  // Built with no lock held, so that records naming each other from several threads cannot
  // wait on one another.
  auto built = std::make_shared<const SchemaParts>(detail::record_schema_parts(*this));
  std::shared_ptr<const SchemaParts> none;
  // Only a null pointer is replaced, so the first result stays and references already given out
  // remain valid. If the exchange fails, it loads the kept pointer into none.
  if (schema_.compare_exchange_strong(none, built, std::memory_order_acq_rel)) return *built;
  return *none;  // another thread's, kept first
}

const Json& RecordType::json_schema() const { return json_schema_parts().document; }

std::shared_ptr<const Json> RecordType::json_schema_document() const {
  // Called for its effect: afterwards schema_ is not null.
  json_schema_parts();
  auto kept = schema_.load(std::memory_order_acquire);
  // Points at the document but shares ownership of the whole SchemaParts, so a caller may keep it
  // after the record type is gone.
  return std::shared_ptr<const Json>(kept, &kept->document);
}

TypePtr RecordType::type() const { return TypeDesc::record_of(shared_from_this()); }

namespace {

class RuntimeRecordType final : public RecordType {
 public:
  RuntimeRecordType(std::string name, std::vector<FieldInfo> fields, RecordTypePtr base, std::string description,
                    std::string module) {
    name_ = std::move(name);
    module_ = std::move(module);
    description_ = std::move(description);
    base_ = std::move(base);
    runtime_ = true;
    if (base_) fields_ = base_->fields();
    // A field named again (by the base or in `fields`) takes the earlier one's place. The fields
    // of a remote tool's schema are outside input: their names are found through the key index.
    vaxo_json::KeyIndex<std::vector<FieldInfo>, &FieldInfo::name> names;
    // With a and b from the base and a and c given, the new a takes the first place and c is
    // appended: a, b, c.
    for (auto& f : fields) {
      // parse_into dereferences the type, so a field without one accepts any value.
      if (!f.type) f.type = TypeDesc::any();
      if (const std::size_t at = names.find(fields_, f.name); at != names.npos) {
        fields_[at] = std::move(f);
      } else {
        fields_.push_back(std::move(f));
        // The index must hear of each appended field. A replaced one has the same name and place,
        // so nothing changes for it.
        names.added(fields_);
      }
    }
  }

  std::type_index cpp_type() const override { return typeid(Json); }

  bool parse_into(const Json& in, ParseContext& ctx, RecordValue& out) const override {
    if (!in.is_object()) {
      detail::add_model_type_error(ctx, name_);
      return false;
    }
    // A remote tool's schema may name many fields, and its arguments many keys: each field is
    // found in the arguments through an index, and the value is built through one.
    vaxo_json::MemberIndex given(in);
    vaxo_json::ObjectBuilder built(fields_.size());
    bool ok = true;
    for (const auto& f : fields_) {
      const Json* it = given.find(f.key());
      ParseContext::Scope scope(ctx, f.key());
      if (it == nullptr) {
        if (f.required) {
          ctx.add("missing", "Field required");
          ok = false;
        } else {
          // The default is stored unchecked, so it must already fit the field's type and
          // constraints.
          built.set(f.name, f.default_value);
        }
        continue;
      }
      bool field_ok;
      // check_constraints reports only through ctx, so the count shows whether it found anything.
      std::size_t before = ctx.error_count();
      Json v = validate_value(*f.type, *it, ctx, field_ok);
      if (field_ok) check_constraints(v, f.constraints, ctx);
      if (!field_ok || ctx.error_count() != before) {
        ok = false;
        continue;
      }
      // Looked up under key() but stored under the name, which is what dump searches for.
      built.set(f.name, std::move(v));
    }
    if (!ok) return false;
    out = RecordValue(std::static_pointer_cast<const RecordType>(shared_from_this()), std::make_shared<Json>(built.take()));
    return true;
  }

  Json dump(const RecordValue& value, const DumpOptions& opts) const override {
    // The cast is unchecked: the value must hold a Json, as those made by parse_into do.
    const Json* obj = static_cast<const Json*>(value.object().get());
    if (!obj) return Json::object();
    vaxo_json::MemberIndex members(*obj);
    vaxo_json::ObjectBuilder out(fields_.size());
    // Goes by the fields, so the output has their order and members that match no field are left
    // out.
    for (const auto& f : fields_) {
      if (opts.exclude && opts.exclude->count(f.name)) continue;
      const Json* it = members.find(f.name);
      if (it == nullptr) continue;
      if (opts.exclude_none && it->is_null()) continue;
      // The member is copied as stored, so the options act on this level only.
      out.set(opts.by_alias ? f.key() : f.name, *it);
    }
    return out.take();
  }
};

}  // namespace

// The module path comes from the file that made_at names.
RecordTypePtr make_record_type(std::string name, std::vector<FieldInfo> fields, RecordTypePtr base,
                               std::string description, std::source_location made_at) {
  return std::make_shared<RuntimeRecordType>(std::move(name), std::move(fields), std::move(base),
                                             std::move(description), detail::module_of_file(made_at.file_name()));
}

}  // namespace vaxo_model
