#pragma once
// Records whose compiled type is made in one source file (VAXO_RECORD_DECL, defined in
// declared_record_test.cpp), beside twins declared inline with VAXO_RECORD: both must give the
// same record type.
#include "vaxo_model/model.h"

namespace declrec {

struct Base : vaxo_model::Record {
  std::string name;
  std::int64_t limit = 10;
  VAXO_RECORD_DECL(Base, vaxo_model::Record, "Base of the declared records.",
                   VAXO_FIELD(name, "A name").min_length(1).alias("display-name"),
                   VAXO_FIELD(limit, "Page size").default_value(10).ge(1).le(100));
};

struct Child : Base {
  std::optional<std::vector<std::string>> tags;
  std::int64_t limit = 20;
  VAXO_RECORD_DECL(Child, Base, "A declared record with a base.",
                   VAXO_FIELD(tags, "Tags"), VAXO_FIELD(limit, "Page size").default_value(20).le(50));
};

struct Wrapped : vaxo_model::Record {
  std::variant<std::int64_t, std::string> root;
  VAXO_ROOT_RECORD_DECL(Wrapped, root, "A declared record holding one value.");
};

}  // namespace declrec
