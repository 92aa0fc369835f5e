#pragma once
// Validation failures of records: every failing field with its location, message and kind.
// The HTTP layer answers them 422 {"detail": [...]}, the MCP layer as a tool error.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace vaxo_model {

struct ErrorDetail {
  nlohmann::ordered_json loc = nlohmann::ordered_json::array();  // e.g. ["body", "max_results"]
  std::string msg;                                               // e.g. "Field required"
  std::string type;                                              // e.g. "missing"
  nlohmann::ordered_json to_json() const {
    return {{"loc", loc}, {"msg", msg}, {"type", type}};
  }
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ErrorDetail> errors)
      : std::runtime_error(summary(errors)), errors_(std::move(errors)) {}
  const std::vector<ErrorDetail>& errors() const noexcept { return errors_; }
  nlohmann::ordered_json to_json() const {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : errors_) out.push_back(e.to_json());
    return out;
  }

 private:
  static std::string summary(const std::vector<ErrorDetail>& errors) {
    std::string s = std::to_string(errors.size()) + " validation error" +
                    (errors.size() == 1 ? "" : "s");
    for (const auto& e : errors) {
      std::string loc;
      for (const auto& p : e.loc) loc += (loc.empty() ? "" : ".") + (p.is_string() ? p.get<std::string>() : p.dump());
      s += "\n" + loc + ": " + e.msg;
    }
    return s;
  }
  std::vector<ErrorDetail> errors_;
};

}  // namespace vaxo_model
