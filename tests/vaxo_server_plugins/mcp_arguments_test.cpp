// The MCP tool argument models: which declared types count as file-like (module paths
// included), which handlers make no tool, and what a tool exposes and validates.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/file_type_records.h"
#include "mcp/mimetypes.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/input.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"

namespace mcp_arguments_test {
namespace {

using vaxo_model::FieldInfo;
using vaxo_model::Json;
using vaxo_model::Record;
using vaxo_model::TypeDesc;
using vaxo_model::TypePtr;
using vaxo_model::type_of;
using H = vaxo_server_plugins::handler::mcp::McpFastApiHandler;
using vaxo_server_plugins::handler::ExposedDefaultHeaders;
using vaxo_server_plugins::handler::InputFile;

// Records of this file's module (tests.vaxo_server_plugins.mcp_arguments_test): no file-like word.
struct Plain : Record {
  // None of the words sought is in this record's name, module path or field type, so it passes
  // through the handler untouched and serves as the baseline in the tables below.
  std::string name;
  VAXO_RECORD(Plain, Record, "Plain.", VAXO_FIELD(name, "Name"));
};
struct FileTypeRequest : Record {  // "Type" in the name: the words are case-sensitive
  std::string name;
  VAXO_RECORD(FileTypeRequest, Record, "Capitalised.", VAXO_FIELD(name, "Name"));
};
struct Upload : Record {
  // Nothing wraps the file type and no default is given, so the field cannot be left out of the
  // tool. A handler that takes this record is refused as a whole.
  InputFile file;
  VAXO_RECORD(Upload, Record, "Required upload.", VAXO_FIELD(file, "File"));
};
struct OptionalUpload : Record {
  std::string text;
  // Being optional, this field can be dropped instead of making the handler unusable. The exposed
  // copy is then named OptionalUploadMcpFiltered and holds only text.
  std::optional<InputFile> attachment;
  VAXO_RECORD(OptionalUpload, Record, "Optional upload.", VAXO_FIELD(text, "Text"),
              VAXO_FIELD(attachment, "Attachment"));
};

struct WithChoice : Record {
  // The choice is just one string inside. It counts as file-like through its module path, and
  // since it is required here, the handler becomes unusable.
  FileTypeChoice choice;
  VAXO_RECORD(WithChoice, Record, "Required record of a file_type module.", VAXO_FIELD(choice, "Choice"));
};
struct WithOptionalChoice : Record {
  std::string text;
  std::optional<FileTypeChoice> choice;
  // The default and the lower bound are there to be lost: FilteredRecordAndParameterMaps checks
  // that both survive when choice is filtered out and the remaining fields are copied.
  std::int64_t limit = 5;
  VAXO_RECORD(WithOptionalChoice, Record, "Optional record of a file_type module.", VAXO_FIELD(text, "Text"),
              VAXO_FIELD(choice, "Choice"), VAXO_FIELD(limit, "Limit").default_value(5).ge(1));
};
struct WithKinds : Record {
  // The same enumeration stands here bare and optional. The bare form is not file-like and stays,
  // while the optional form is and goes, so only kind is exposed.
  MimeKind kind;
  std::optional<MimeKind> second;
  VAXO_RECORD(WithKinds, Record, "Enumeration of a mimetypes module.", VAXO_FIELD(kind, "Kind"),
              VAXO_FIELD(second, "Second kind"));
};
struct WithRequiredOptionalKind : Record {
  std::optional<MimeKind> kind;
  // The explicit required mark is what separates this from the second field of WithKinds. The type
  // is equally optional, but a required field cannot be dropped, so the handler is refused.
  VAXO_RECORD(WithRequiredOptionalKind, Record, "Required optional enumeration.", VAXO_FIELD(kind, "Kind").required());
};
struct Nested : Record {
  Upload inner;
  VAXO_RECORD(Nested, Record, "Nested upload.", VAXO_FIELD(inner, "Inner"));
};
struct NestedOptional : Record {
  // Making the outer field optional does not help. Upload is still opened, and its required file
  // makes the handler unusable.
  std::optional<Upload> inner;
  VAXO_RECORD(NestedOptional, Record, "Optional nested upload.", VAXO_FIELD(inner, "Inner"));
};
struct NestedList : Record {
  std::vector<Upload> inner;
  VAXO_RECORD(NestedList, Record, "Nested uploads.", VAXO_FIELD(inner, "Inner"));
};
struct NestedOptionalList : Record {
  // An optional around a list is two wrappers deep. The search stops before it reaches Upload, so
  // the handler counts as usable and the record is exposed unchanged, unlike the plain list in
  // NestedList.
  std::optional<std::vector<Upload>> inner;
  VAXO_RECORD(NestedOptionalList, Record, "Two composite levels.", VAXO_FIELD(inner, "Inner"));
};
struct NestedWithOptionalUpload : Record {
  // Filtering works on the top level only. The optional attachment inside does not block the
  // handler, and it is not removed either, so the declared record itself is exposed.
  OptionalUpload inner;
  VAXO_RECORD(NestedWithOptionalUpload, Record, "Optional upload one level down.", VAXO_FIELD(inner, "Inner"));
};

// Builds a handler whose first parameter is the record under test. The tests rely on that order
// when they read parameters()[0], and they never run the body, so its constant result does not
// matter.
template <class R>
vaxo_model::RouteHandlerPtr handler_of() {
  return vaxo_model::route("op", "", {"request", "http_headers"},
                           [](const R&, const ExposedDefaultHeaders&) { return Json(1); });
}

// Keeps the order of the fields, so comparisons made with this helper check the order as well as
// the names.
std::vector<std::string> names_of(const std::vector<FieldInfo>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

TEST(McpArgumentModels, FileLikeWordsAreSoughtInFullDottedNames) {
  struct Case {
    const char* what;
    TypePtr type;
    bool file_like;
  };
  // The data-model facility has no field type for raw bytes, byte arrays, type or module
  // objects, and no object type apart from the any-value type (Json), so no case stands for them.
  const std::vector<Case> cases{
      {"text", TypeDesc::string(), false},
      {"integer", TypeDesc::integer(), false},
      {"number", TypeDesc::number(), false},
      {"boolean", TypeDesc::boolean(), false},
      {"date", TypeDesc::date(), false},
      {"date and time", TypeDesc::date_time(), false},
      {"map of any value", type_of<std::map<std::string, Json>>(), false},
      {"list of text", type_of<std::vector<std::string>>(), false},
      {"InputFile", type_of<InputFile>(), true},
      {"optional InputFile", type_of<std::optional<InputFile>>(), true},
      {"list of InputFile", type_of<std::vector<InputFile>>(), true},
      {"framework upload", type_of<vaxo_web::UploadFile>(), true},
      {"optional framework upload", TypeDesc::optional_of(type_of<vaxo_web::UploadFile>()), true},
      {"record of a plain module", type_of<Plain>(), false},
      {"record named with a capital Type", type_of<FileTypeRequest>(), false},
      {"record of a file_type module", type_of<FileTypeChoice>(), true},
      {"optional record of a file_type module", type_of<std::optional<FileTypeChoice>>(), true},
      {"list of plain records", type_of<std::vector<Plain>>(), false},
      {"enumeration of a mimetypes module", type_of<MimeKind>(), false},
      {"optional enumeration of a mimetypes module", type_of<std::optional<MimeKind>>(), true},
      {"map of that enumeration", type_of<std::map<std::string, MimeKind>>(), true},
      {"literal holding type", TypeDesc::literal({"file", "type"}), true},
      {"literal without the words", TypeDesc::literal({"file", "folder"}), false},
      {"record made here at run time",
       vaxo_model::make_record_type("RuntimeChoice", {{.name = "label", .type = TypeDesc::string()}})->type(), false},
      {"record made at run time by a file_type module", make_choice_here()->type(), true},
  };
  // The type's full text goes into the trace because the words are sought in full dotted names.
  // For the optional enumeration that text is
  // Optional[tests.vaxo_server_plugins.mcp.mimetypes.MimeKind], where "mimetypes" supplies the
  // word "type".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.type->qualified_text());
    EXPECT_EQ(H::_is_excluded_mcp_request_field(*c.type), c.file_like);
  }
}

// A record's module is its declaring file (or, made at run time, the file of the code that
// made it), relative to the source root, in every library.
TEST(McpArgumentModels, ModulesComeFromTheDeclaringFiles) {
  EXPECT_EQ(ExposedDefaultHeaders::record_type()->module(), "vaxo_server_plugins.handler.header");
  EXPECT_EQ(FileTypeChoice::record_type()->module(), "tests.vaxo_server_plugins.mcp.file_type_records");
  EXPECT_EQ(type_of<MimeKind>()->module, "tests.vaxo_server_plugins.mcp.mimetypes");
  EXPECT_EQ(type_of<std::optional<MimeKind>>()->qualified_text(),
            "Optional[tests.vaxo_server_plugins.mcp.mimetypes.MimeKind]");
  // The filtered copy is made at run time by the handler's own code, so it carries that module and
  // not the module of OptionalUpload.
  EXPECT_EQ(H::_process_pydantic_model_for_mcp(OptionalUpload::record_type())->module(),
            "vaxo_server_plugins.handler.mcp.mcp_fastapi_handler");
}

// Whether a handler taking `request` (and the headers) can be a tool, and what its tool exposes.
TEST(McpArgumentModels, HandlerUsabilityAndExposedFields) {
  struct Case {
    const char* what;
    vaxo_model::RouteHandlerPtr handler;
    bool unsupported;
    std::string exposed_name;                  // when usable
    std::vector<std::string> exposed_fields;   // when usable
  };
  const std::vector<Case> cases{
      {"plain record", handler_of<Plain>(), false, "Plain", {"name"}},
      {"required upload", handler_of<Upload>(), true, {}, {}},
      {"optional upload", handler_of<OptionalUpload>(), false, "OptionalUploadMcpFiltered", {"text"}},
      {"required record of a file_type module", handler_of<WithChoice>(), true, {}, {}},
      {"optional record of a file_type module", handler_of<WithOptionalChoice>(), false,
       "WithOptionalChoiceMcpFiltered", {"text", "limit"}},
      {"enumeration kept, optional enumeration dropped", handler_of<WithKinds>(), false, "WithKindsMcpFiltered",
       {"kind"}},
      {"required optional enumeration", handler_of<WithRequiredOptionalKind>(), true, {}, {}},
      {"nested required upload", handler_of<Nested>(), true, {}, {}},
      {"optional nested required upload", handler_of<NestedOptional>(), true, {}, {}},
      {"list of records with a required upload", handler_of<NestedList>(), true, {}, {}},
      {"two composite levels are not opened", handler_of<NestedOptionalList>(), false, "NestedOptionalList",
       {"inner"}},
      {"optional upload one level down stays", handler_of<NestedWithOptionalUpload>(), false,
       "NestedWithOptionalUpload", {"inner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fatal check, so a handler wrongly reported as usable is not passed on to the filtering
    // below.
    ASSERT_EQ(H::_has_unsupported_mcp_request_parameters(*c.handler), c.unsupported);
    // An unusable handler has nothing to expose. The empty name and list in its row are
    // placeholders that are not compared.
    if (c.unsupported) continue;
    const auto declared = c.handler->parameters()[0].type->record;
    const auto exposed = H::_process_pydantic_model_for_mcp(declared);
    EXPECT_EQ(exposed->name(), c.exposed_name);
    EXPECT_EQ(names_of(exposed->fields()), c.exposed_fields);
    // Compares identity, not content. With nothing to drop, the declared record itself must come
    // back: for Plain both sides are true. For WithKinds the name gains McpFiltered and the object
    // differs, so both sides are false.
    EXPECT_EQ(exposed == declared, c.exposed_name == declared->name());
  }
}

// The filtered copy keeps each remaining field's definition; the exposed map holds the request
// only, the validation fields both parameters.
TEST(McpArgumentModels, FilteredRecordAndParameterMaps) {
  const auto handler = handler_of<WithOptionalChoice>();
  const auto declared = WithOptionalChoice::record_type();
  const auto filtered = H::_process_pydantic_model_for_mcp(declared);
  // Stops here if nothing was filtered, since the checks on the copied field would then look at
  // the original and prove nothing.
  ASSERT_NE(filtered, declared);
  const FieldInfo* limit = filtered->field("limit");
  ASSERT_NE(limit, nullptr);
  // The default of 5 makes the field optional for callers, and the copy must keep it so. Otherwise
  // a call without limit would start to fail.
  EXPECT_FALSE(limit->required);
  EXPECT_EQ(limit->default_value, 5);
  EXPECT_EQ(limit->description, "Limit");
  EXPECT_EQ(limit->constraints.ge, 1.0);
  // A new filtered type each time.
  EXPECT_NE(H::_process_pydantic_model_for_mcp(declared), filtered);

  // The first result lists what the tool shows to callers, the second what its arguments are
  // validated against. Both must use the filtered record.
  const auto [exposed, fields] = H::_process_handler_parameters(handler->parameters());
  ASSERT_EQ(names_of(exposed), std::vector<std::string>{"request"});
  EXPECT_EQ(exposed[0].type->name, "WithOptionalChoiceMcpFiltered");
  EXPECT_TRUE(exposed[0].required);
  ASSERT_EQ(names_of(fields), (std::vector<std::string>{"request", "http_headers"}));
  EXPECT_EQ(fields[0].type->name, "WithOptionalChoiceMcpFiltered");
  // The headers parameter is supplied by the framework, not by the caller. Its validation field
  // accepts any value and defaults to null, so arguments that leave it out still pass.
  EXPECT_EQ(fields[1].type->kind, vaxo_model::Kind::Any);
  EXPECT_FALSE(fields[1].required);
  EXPECT_TRUE(fields[1].default_value.is_null());
}

// A declared default travels to the exposed parameter and its validation field; a handler with
// framework-supplied parameters only takes no arguments; a parameter of a plain type has no
// field table, so its tool cannot be built.
TEST(McpArgumentModels, DefaultsFrameworkOnlyAndPlainParameters) {
  // A default for the whole request record, written as JSON: an object whose name is "n". The
  // route pairs it with the parameter name.
  const Json fallback{{"name", "n"}};
  const auto with_default = vaxo_model::route("op", "", {{"request", fallback}, "http_headers"},
                                              [](const Plain&, const ExposedDefaultHeaders&) { return Json(1); });
  ASSERT_FALSE(H::_has_unsupported_mcp_request_parameters(*with_default));
  const auto [exposed, fields] = H::_process_handler_parameters(with_default->parameters());
  ASSERT_EQ(exposed.size(), 1u);
  ASSERT_EQ(fields.size(), 2u);
  // Plain has no file-like field, so the exposed parameter refers to the declared record and no
  // copy is made.
  EXPECT_EQ(exposed[0].type->record, Plain::record_type());
  // The exposed field and the validation field are separate objects, so the default has to be
  // checked on each of them.
  for (const FieldInfo* f : {&exposed[0], &fields[0]}) {
    EXPECT_FALSE(f->required);
    EXPECT_EQ(f->default_value, fallback);
  }

  const auto headers_only =
      vaxo_model::route("op", "", {"http_headers"}, [](const ExposedDefaultHeaders&) { return Json(1); });
  EXPECT_FALSE(H::_has_unsupported_mcp_request_parameters(*headers_only));
  // No exposed parameter is a valid outcome and not an error: the tool simply takes no arguments.
  EXPECT_TRUE(H::_process_handler_parameters(headers_only->parameters()).first.empty());

  const auto text = vaxo_model::route("op", "", {"query"}, [](const std::string&) { return Json(1); });
  // The check throws for a plain text parameter instead of returning true, so a caller that walks
  // over many handlers must be ready for both outcomes.
  EXPECT_THROW(H::_has_unsupported_mcp_request_parameters(*text), std::invalid_argument);
}

}  // namespace
}  // namespace mcp_arguments_test
