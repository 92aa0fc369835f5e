#include "vaxo_server_plugins/github/entities/release.h"

#include <stdexcept>

namespace vaxo_server_plugins::github::entities {
namespace {

template <class T>
T validated(const vaxo_model::Json& data, const char* name) {
  if (!data.is_object())
    throw std::invalid_argument(std::string(name) + " must be built from a JSON object, got " + data.type_name());
  return vaxo_model::parse<T>(data);
}

}  // namespace

ReleaseReaction ReleaseReaction::from_dict(const vaxo_model::Json& data) {
  return validated<ReleaseReaction>(data, "ReleaseReaction");
}
ReleaseAssetUploader ReleaseAssetUploader::from_dict(const vaxo_model::Json& data) {
  return validated<ReleaseAssetUploader>(data, "ReleaseAssetUploader");
}
ReleaseAsset ReleaseAsset::from_dict(const vaxo_model::Json& data) {
  return validated<ReleaseAsset>(data, "ReleaseAsset");
}
Release Release::from_dict(const vaxo_model::Json& data) { return validated<Release>(data, "Release"); }

}  // namespace vaxo_server_plugins::github::entities
