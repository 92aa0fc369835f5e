#include "vaxo_server_plugins/handler/response/response.h"

namespace vaxo_server_plugins::handler::response {

vaxo_model::RecordTypePtr api_response_type(const vaxo_model::TypePtr& data, const vaxo_model::TypePtr& meta) {
  using vaxo_model::FieldInfo;
  using vaxo_model::TypeDesc;
  const vaxo_model::TypePtr data_type = data ? data : TypeDesc::any();
  const vaxo_model::TypePtr meta_type = meta ? meta : TypeDesc::any();
  std::vector<FieldInfo> fields(2);
  fields[0].name = "data";
  fields[0].type = data_type;
  fields[0].required = true;
  fields[1].name = "meta";
  fields[1].type = meta_type->kind == vaxo_model::Kind::Optional || meta_type->kind == vaxo_model::Kind::Any ||
                           meta_type->kind == vaxo_model::Kind::Null
                       ? meta_type
                       : TypeDesc::optional_of(meta_type);
  fields[1].required = false;
  fields[1].default_value = nullptr;
  std::string name = "ApiResponse[" + data_type->text() + ", " + meta_type->text() + "]";
  return vaxo_model::make_record_type(std::move(name), std::move(fields), nullptr, "API Response Entity.");
}

vaxo_model::Json api_response_schema(const vaxo_model::TypePtr& data, const vaxo_model::TypePtr& meta) {
  return api_response_type(data, meta)->json_schema();
}

}  // namespace vaxo_server_plugins::handler::response
