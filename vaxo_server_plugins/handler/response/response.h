#pragma once
// API Response Entity: the answer envelope {"data": ..., "meta": ...}.
#include <string>
#include <type_traits>
#include <utility>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler::response {

// API Response Entity. The unparametrised form: `data` any value (null included), `meta` any
// value or null. Nothing is validated, copied or converted on construction. A route handler
// may return one; the answer wrapper then takes data and meta out of it.
struct ApiResponse : vaxo_model::Record {
  vaxo_model::Json data;
  vaxo_model::Json meta;

  ApiResponse() = default;
  explicit ApiResponse(vaxo_model::Json data_, vaxo_model::Json meta_ = nullptr)
      : data(std::move(data_)), meta(std::move(meta_)) {}

  // From typed values: records, plain value records (PaginationMeta), lists, maps, scalars are
  // dumped by the data-model facility. A meta of std::nullptr_t gives null.
  template <class D, class M = std::nullptr_t>
  static ApiResponse of(const D& data, const M& meta = nullptr) {
    ApiResponse r;
    r.data = to_json(data);
    r.meta = to_json(meta);
    return r;
  }

  // {"data": ..., "meta": ...}, both keys always present.
  vaxo_model::Json to_dict() const& { return vaxo_model::Json{{"data", data}, {"meta", meta}}; }
  vaxo_model::Json to_dict() && { return vaxo_model::Json{{"data", std::move(data)}, {"meta", std::move(meta)}}; }

  VAXO_RECORD_DECL(ApiResponse, vaxo_model::Record, "API Response Entity.", VAXO_FIELD(data),
              VAXO_FIELD(meta).default_value(nullptr));

 private:
  template <class T>
  static vaxo_model::Json to_json(const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return nullptr;
    } else if constexpr (std::is_same_v<T, vaxo_model::Json>) {
      return v;
    } else {
      return vaxo_model::dump(v);
    }
  }
};

// The record type of the parametrised envelope ApiResponse[D, M]: `data` validates against D
// (required), `meta` against M or null (default null). It describes answers; nothing builds
// instances of it. The type's name is "ApiResponse[<D>, <M>]". A new type per call.
vaxo_model::RecordTypePtr api_response_type(const vaxo_model::TypePtr& data, const vaxo_model::TypePtr& meta);

// The JSON Schema of ApiResponse[D, M].
vaxo_model::Json api_response_schema(const vaxo_model::TypePtr& data, const vaxo_model::TypePtr& meta);

template <class D, class M>
vaxo_model::RecordTypePtr api_response_type() {
  return api_response_type(vaxo_model::type_of<D>(), vaxo_model::type_of<M>());
}

}  // namespace vaxo_server_plugins::handler::response
