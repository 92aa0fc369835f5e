#include "vaxo_model/route.h"

namespace vaxo_model {

const ParamInfo* RouteHandler::parameter(std::string_view name) const {
  for (const auto& p : params_)
    if (p.name == name) return &p;
  return nullptr;
}

HandlerResult RouteHandler::call(const Json& args, ObjectTable& objects) const {
  if (!invoker_) throw std::logic_error("route handler " + name_ + " has no call");
  if (validates_) return invoker_(args, objects);
  // Run-time handler: validate the JSON arguments against the declared parameters.
  ErrorList errors;
  Json validated = Json::object();
  for (const auto& p : params_) {
    if (objects.count(p.name)) continue;
    const Json* in = nullptr;
    if (args.is_object()) {
      auto it = args.find(p.name);
      if (it != args.end()) in = &*it;
    }
    if (!in) {
      if (p.required)
        errors.add(ErrorDetail{Json::array({p.name}), "Field required", "missing"});
      else
        validated[p.name] = p.default_value;
      continue;
    }
    ParseContext ctx(errors, Json::array({p.name}));
    bool ok;
    std::size_t before = errors.size();
    Json v = validate_value(p.type ? *p.type : *TypeDesc::any(), *in, ctx, ok);
    if (ok) check_constraints(v, p.constraints, ctx);
    if (ok && errors.size() == before) validated[p.name] = std::move(v);
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));
  return invoker_(validated, objects);
}

}  // namespace vaxo_model
