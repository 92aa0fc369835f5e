#pragma once
// MCP tools: a name, a description, the JSON Schema of the arguments, a validator that turns
// the raw arguments into the validated ones (defaults filled in) and the function that runs.
//
//   auto tool = vaxo_mcp::Tool::from_record<AddRequest>("add", "Adds two numbers.",
//       [](vaxo_mcp::Context& ctx, const AddRequest& req) -> Json { return {{"sum", req.a + req.b}}; });
//   server.add_tool(std::move(tool));
//
// A tool call validates the arguments first: a failure is answered as the tool's error result
// (isError true, the validation message as text). The function's returned JSON is the result;
// an exception it throws is the call's error, with the exception's message. A function whose
// failure has a structured form throws ToolErrorResult: that value is the result, as a
// successful one would be, with isError true. A vaxo_core::InfrastructureError (the store or
// Redis failed) is no error of the tool's: the request is answered as unavailable.h says.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "vaxo_mcp/context.h"
#include "vaxo_model/model.h"

namespace vaxo_mcp {

// Thrown by a tool function: `value` is answered as the call's result (text content, and
// structured content when it is an object) with isError true.
class ToolErrorResult : public std::runtime_error {
 public:
  explicit ToolErrorResult(Json value)
      : std::runtime_error("tool error result"), value_(std::move(value)) {}
  const Json& value() const noexcept { return value_; }
  Json& value() noexcept { return value_; }

 private:
  Json value_;
};

// Turns raw arguments (a JSON object) into validated ones; throws vaxo_model::ValidationError
// (or std::invalid_argument) when they are not valid.
using ArgumentValidator = std::function<Json(const Json& arguments)>;
// Runs the tool with validated arguments.
using ToolFunction = std::function<Json(Context& ctx, const Json& arguments)>;

struct Tool {
  std::string name;
  std::string title;        // optional display name
  std::string description;
  Json input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  // When not empty: the input schema as JSON text, used instead of `input_schema` (a large
  // schema kept as text takes a fraction of the memory of its value).
  std::string input_schema_text;
  std::optional<Json> output_schema;
  Json annotations;         // optional ToolAnnotations object (null: none)
  ArgumentValidator validate;  // null: arguments are passed on as given
  ToolFunction function;

  // The tools/list entry.
  Json definition() const;
  // Appends the entry's JSON text (the dump of definition()) to `out`.
  void write_definition(std::string& out) const;

  // A tool whose arguments are a record made at run time (or any record type): they are
  // parsed and validated by the record, and the function gets the validated record's JSON.
  static Tool from_record(std::string name, std::string description, vaxo_model::RecordTypePtr arguments,
                          ToolFunction function);
  // The same, handing the function the validated record value itself.
  static Tool from_record_value(std::string name, std::string description, vaxo_model::RecordTypePtr arguments,
                                std::function<Json(Context&, const vaxo_model::RecordValue&)> function);
  // A tool whose arguments are a compiled record T.
  template <class T, class F>
  static Tool from_record(std::string name, std::string description, F&& function) {
    return from_record_value(std::move(name), std::move(description), T::record_type(),
                             [fn = std::forward<F>(function)](Context& ctx, const vaxo_model::RecordValue& v) -> Json {
                               return fn(ctx, *v.template get<T>());
                             });
  }
  // A tool with a given JSON Schema: the arguments must be an object holding the schema's
  // "required" properties; properties with a "default" that were left out take it.
  static Tool from_schema(std::string name, std::string description, Json input_schema, ToolFunction function);
};

// Tools made from functions with a record describing their parameters.
struct FunctionTool {
  static Tool from_function(ToolFunction function, std::string name, std::string description,
                            vaxo_model::RecordTypePtr parameters) {
    return Tool::from_record(std::move(name), std::move(description), std::move(parameters), std::move(function));
  }
};

}  // namespace vaxo_mcp
