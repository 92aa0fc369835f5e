#pragma once
// An answer's data that its handler can write as JSON text straight into the body, so that a
// large answer (thousands of rows) is never built as a tree of values only to be written out.
#include <functional>
#include <string>
#include <utility>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler::response {

// A route handler may return one (as a HandlerResult object). The answer wrapper sends the
// text when the answer goes out as text and the caller asked for no response filters or
// fields; otherwise it takes the values and answers as for a (data, meta) pair.
struct WrittenData {
  // Appends the whole answer's JSON text, {"data": ..., "meta": ...}: exactly the text that the
  // answer of value() would be (keys of the data already in snake_case). Unset when the answer
  // is only to be had as values.
  std::function<void(std::string& out)> write;
  // The answer's data and meta.
  std::function<std::pair<vaxo_model::Json, vaxo_model::Json>()> value;
};

}  // namespace vaxo_server_plugins::handler::response
