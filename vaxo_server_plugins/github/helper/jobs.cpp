#include "vaxo_server_plugins/github/helper/jobs.h"

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_json/parallel.h"
#include "vaxo_server_plugins/common/cache.h"

namespace vaxo_server_plugins::github::helper {

std::string read_job_token(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const std::string& key) {
  std::string plain = read_job_credential(app, cache, key);
  Json decoded = common::deserialize_cache_data(plain);
  return decoded.is_string() ? decoded.get<std::string>() : plain;
}

Json MergeAnswer::take_value() {
  if (!text) return std::move(value);
  try {
    Json read = vaxo_json::parse_large(*text);
    text.reset();
    return read;
  } catch (const Json::exception&) {
    throw vaxo_core::ServiceUnavailableError("Malformed job result in Redis");
  }
}

std::string job_credential_key(const std::string& family, const std::string& kind, const std::string& token_digest) {
  return vaxo_core::CacheService::build_key(family, kind, token_digest, vaxo_core::uuid4());
}

std::optional<MergeAnswer> run_search_chord_answer(vaxo_tasks::TaskApp& app,
                                                   const std::vector<vaxo_tasks::Signature>& group,
                                                   const vaxo_tasks::Signature& merge, bool worker_available,
                                                   bool waiting, JobCredential& credential,
                                                   const vaxo_tasks::ChordPlaces& places) {
  if (!worker_available) {
    auto answer = app.run_chord_inline_answer(group, merge, &credential.lease(), places);
    return MergeAnswer{std::move(answer.value), std::move(answer.text)};
  }
  const auto result = app.chord(group, merge, &credential.lease(), waiting, places);
  credential.queued();
  if (!waiting) return std::nullopt;
  return MergeAnswer{nullptr, app.wait_text(result)};
}

std::optional<Json> run_search_chord(vaxo_tasks::TaskApp& app, const std::vector<vaxo_tasks::Signature>& group,
                                     const vaxo_tasks::Signature& merge, bool worker_available, bool waiting,
                                     JobCredential& credential, const vaxo_tasks::ChordPlaces& places) {
  auto answer = run_search_chord_answer(app, group, merge, worker_available, waiting, credential, places);
  if (!answer) return std::nullopt;
  return answer->take_value();
}

std::optional<Json> read_search_entry(vaxo_core::CacheService& cache, const std::string& key) {
  auto stored = cache.get(key);
  if (!stored || stored->empty()) return std::nullopt;
  Json value = common::deserialize_cache_data(*stored);
  if (value.is_null()) return std::nullopt;
  return value;
}

std::pair<Json, Json> split_search_answer(Json answer) {
  if (!answer.is_object()) throw vaxo_core::ValueError("The search's merge gave no result map");
  return {std::move(answer["data"]), std::move(answer["meta"])};
}

std::optional<std::pair<Json, Json>> split_search_answer(std::optional<MergeAnswer> answer) {
  if (!answer) return std::nullopt;
  return split_search_answer(answer->take_value());
}

}  // namespace vaxo_server_plugins::github::helper
