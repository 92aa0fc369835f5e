// A record declared with VAXO_RECORD_DECL and made in one source file with VAXO_RECORD_DEFINE
// is the record VAXO_RECORD makes: same fields, defaults, schema, answers and errors, and the
// module of the header that declares it (not of the file that defines it).
#include "declared_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

VAXO_RECORD_DEFINE(declrec::Base)
VAXO_RECORD_DEFINE(declrec::Child)
VAXO_RECORD_DEFINE(declrec::Wrapped)

namespace inlinerec {

// The twins, with the same names in another namespace so that schemas compare equal.
struct Base : vaxo_model::Record {
  std::string name;
  std::int64_t limit = 10;
  VAXO_RECORD(Base, vaxo_model::Record, "Base of the declared records.",
              VAXO_FIELD(name, "A name").min_length(1).alias("display-name"),
              VAXO_FIELD(limit, "Page size").default_value(10).ge(1).le(100));
};

struct Child : Base {
  std::optional<std::vector<std::string>> tags;
  std::int64_t limit = 20;
  VAXO_RECORD(Child, Base, "A declared record with a base.", VAXO_FIELD(tags, "Tags"),
              VAXO_FIELD(limit, "Page size").default_value(20).le(50));
};

struct Wrapped : vaxo_model::Record {
  std::variant<std::int64_t, std::string> root;
  VAXO_ROOT_RECORD(Wrapped, root, "A declared record holding one value.");
};

}  // namespace inlinerec

namespace {

using vaxo_model::Json;

// The answer of parse-then-dump, or the validation errors.
template <class T>
Json outcome(const Json& in) {
  try {
    return vaxo_model::dump(vaxo_model::parse<T>(in, Json::array({"body"})), {.by_alias = true});
  } catch (const vaxo_model::ValidationError& e) {
    return Json{{"errors", e.to_json()}};
  }
}

TEST(DeclaredRecord, IsTheRecordAnInlineDeclarationMakes) {
  EXPECT_EQ(vaxo_model::json_schema<declrec::Child>(), vaxo_model::json_schema<inlinerec::Child>());
  EXPECT_EQ(vaxo_model::json_schema<declrec::Wrapped>(), vaxo_model::json_schema<inlinerec::Wrapped>());
  EXPECT_TRUE(declrec::Child::record_type()->derives_from(*declrec::Base::record_type()));

  const std::vector<Json> inputs{
      {{"display-name", "a"}},
      {{"display-name", "a"}, {"limit", 50}, {"tags", {"x", "y"}}},
      {{"display-name", ""}, {"limit", 51}},
      {{"limit", "many"}, {"tags", {1}}},
      Json::array(),
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(outcome<declrec::Child>(in), outcome<inlinerec::Child>(in)) << in.dump();
    EXPECT_EQ(outcome<declrec::Base>(in), outcome<inlinerec::Base>(in)) << in.dump();
  }
  for (const Json& in : {Json(7), Json("seven"), Json(1.5), Json(nullptr)})
    EXPECT_EQ(outcome<declrec::Wrapped>(in), outcome<inlinerec::Wrapped>(in)) << in.dump();
}

TEST(DeclaredRecord, KeepsTheModuleOfItsHeader) {
  for (const auto& type : {declrec::Base::record_type(), declrec::Child::record_type(), declrec::Wrapped::record_type()})
    EXPECT_EQ(type->module(), "tests.vaxo_model.declared_records") << type->name();
  EXPECT_EQ(inlinerec::Base::record_type()->module(), "tests.vaxo_model.declared_record_test");
}

}  // namespace
