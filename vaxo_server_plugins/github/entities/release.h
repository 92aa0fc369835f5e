#pragma once
// Releases of a repository as GitHub's REST API describes them: validated records.
#include "vaxo_server_plugins/github/record.h"
#include "vaxo_server_plugins/github/timestamp.h"

#include <optional>
#include <string>
#include <vector>

namespace vaxo_server_plugins::github::entities {

struct ReleaseReaction : ::vaxo_server_plugins::github::GithubRecord {
  std::string url;
  std::int64_t total_count = 0;
  std::int64_t plus_one = 0;
  std::int64_t minus_one = 0;
  std::int64_t laugh = 0;
  std::int64_t confused = 0;
  std::int64_t heart = 0;
  std::int64_t hooray = 0;
  std::int64_t eyes = 0;
  std::int64_t rocket = 0;
  VAXO_RECORD_DECL(ReleaseReaction, vaxo_model::Record, "Release reaction.", VAXO_FIELD(url), VAXO_FIELD(total_count),
              VAXO_FIELD(plus_one).alias("+1"), VAXO_FIELD(minus_one).alias("-1"), VAXO_FIELD(laugh),
              VAXO_FIELD(confused), VAXO_FIELD(heart), VAXO_FIELD(hooray), VAXO_FIELD(eyes), VAXO_FIELD(rocket));
  friend bool operator==(const ReleaseReaction&, const ReleaseReaction&) = default;

  // Validates one JSON object; std::invalid_argument when `data` is no object,
  // vaxo_model::ValidationError when a field does not fit.
  static ReleaseReaction from_dict(const vaxo_model::Json& data);
};

struct ReleaseAssetUploader : ::vaxo_server_plugins::github::GithubRecord {
  std::string login;
  std::int64_t id = 0;
  std::string node_id;
  std::string avatar_url;
  std::string gravatar_id;
  std::string url;
  std::string html_url;
  std::string followers_url;
  std::string following_url;
  std::string gists_url;
  std::string starred_url;
  std::string subscriptions_url;
  std::string organizations_url;
  std::string repos_url;
  std::string events_url;
  std::string received_events_url;
  std::string type;
  bool site_admin = false;
  VAXO_RECORD_DECL(ReleaseAssetUploader, vaxo_model::Record, "Release asset uploader.", VAXO_FIELD(login), VAXO_FIELD(id),
              VAXO_FIELD(node_id), VAXO_FIELD(avatar_url), VAXO_FIELD(gravatar_id), VAXO_FIELD(url),
              VAXO_FIELD(html_url), VAXO_FIELD(followers_url), VAXO_FIELD(following_url), VAXO_FIELD(gists_url),
              VAXO_FIELD(starred_url), VAXO_FIELD(subscriptions_url), VAXO_FIELD(organizations_url),
              VAXO_FIELD(repos_url), VAXO_FIELD(events_url), VAXO_FIELD(received_events_url), VAXO_FIELD(type),
              VAXO_FIELD(site_admin));
  friend bool operator==(const ReleaseAssetUploader&, const ReleaseAssetUploader&) = default;

  static ReleaseAssetUploader from_dict(const vaxo_model::Json& data);
};

struct ReleaseAsset : ::vaxo_server_plugins::github::GithubRecord {
  std::string url;
  std::string browser_download_url;
  std::int64_t id = 0;
  std::string node_id;
  std::string name;
  std::optional<std::string> label;
  std::string state;
  std::string content_type;
  std::int64_t size = 0;
  std::int64_t download_count = 0;
  vaxo_core::DateTime created_at;
  vaxo_core::DateTime updated_at;
  std::optional<ReleaseAssetUploader> uploader;
  VAXO_RECORD_DECL(ReleaseAsset, vaxo_model::Record, "Release asset.", VAXO_FIELD(url), VAXO_FIELD(browser_download_url),
              VAXO_FIELD(id), VAXO_FIELD(node_id), VAXO_FIELD(name), VAXO_FIELD(label).required(), VAXO_FIELD(state),
              VAXO_FIELD(content_type), VAXO_FIELD(size), VAXO_FIELD(download_count), VAXO_FIELD(created_at),
              VAXO_FIELD(updated_at), VAXO_FIELD(uploader).required());
  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;

  static ReleaseAsset from_dict(const vaxo_model::Json& data);
};

struct Release : ::vaxo_server_plugins::github::GithubRecord {
  std::string url;
  std::string html_url;
  std::string assets_url;
  std::string upload_url;
  std::optional<std::string> tarball_url;
  std::optional<std::string> zipball_url;
  std::int64_t id = 0;
  std::string node_id;
  std::string tag_name;
  std::string target_commitish;
  std::optional<std::string> name;
  std::optional<std::string> body;
  bool draft = false;
  bool prerelease = false;
  vaxo_core::DateTime created_at;
  std::optional<vaxo_core::DateTime> published_at;
  ReleaseAssetUploader author;
  std::vector<ReleaseAsset> assets;
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::optional<std::int64_t> mentions_count;
  std::optional<std::string> discussion_url;
  std::optional<ReleaseReaction> reactions;
  VAXO_RECORD_DECL(Release, vaxo_model::Record, "Release Model.", VAXO_FIELD(url), VAXO_FIELD(html_url),
              VAXO_FIELD(assets_url), VAXO_FIELD(upload_url), VAXO_FIELD(tarball_url).required(),
              VAXO_FIELD(zipball_url).required(), VAXO_FIELD(id), VAXO_FIELD(node_id), VAXO_FIELD(tag_name),
              VAXO_FIELD(target_commitish), VAXO_FIELD(name).required(), VAXO_FIELD(body).required(),
              VAXO_FIELD(draft), VAXO_FIELD(prerelease), VAXO_FIELD(created_at), VAXO_FIELD(published_at).required(),
              VAXO_FIELD(author), VAXO_FIELD(assets), VAXO_FIELD(body_html), VAXO_FIELD(body_text),
              VAXO_FIELD(mentions_count), VAXO_FIELD(discussion_url), VAXO_FIELD(reactions));
  friend bool operator==(const Release&, const Release&) = default;

  static Release from_dict(const vaxo_model::Json& data);
};

}  // namespace vaxo_server_plugins::github::entities
