#pragma once
// An answer's data that its handler can write as JSON text straight into the body, so that a
// large answer (thousands of rows) is never built as a tree of values only to be written out.
#include <functional>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler::response {

// A route handler may return one (as a HandlerResult object). The answer wrapper writes
// {"data": <text>, "meta": null} when the answer goes out as text and the caller asked for no
// response filters or fields; otherwise it takes the value and answers as for any value.
struct WrittenData {
  // Appends the data's JSON text: exactly the value's text as an answer writes it (its keys
  // already in snake_case). Unset when the data is only to be had as a value.
  std::function<void(std::string& out)> write;
  // The data as a value.
  std::function<vaxo_model::Json()> value;
};

}  // namespace vaxo_server_plugins::handler::response
