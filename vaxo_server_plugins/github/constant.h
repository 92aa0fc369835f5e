#pragma once
// Values the GitHub modules share: the plug-in's name, the default organisation, the host-cache key families and
// their lifetimes, the date form of search filters, the token-revocation values, the page
// limits, and the deployment settings (hosts, GraphQL time-out, longest page walk).
//
// Settings (read once from the host's ConfigService by the plug-in at start; tests set them
// directly with set_github_settings):
//   GITHUB_API_BASE_URL      REST API base, also the base of the token revocation and of the
//                            OAuth2 identity request "/user" (default https://api.github.com)
//   GITHUB_WEB_BASE_URL      web base of the OAuth2 authorize and token endpoints
//                            (default https://github.com)
//   GITHUB_GRAPHQL_URL       GraphQL endpoint (default https://api.github.com/graphql)
//   GITHUB_DEFAULT_OWNER     organisation of repository names without an owner (default VAXO-ADMIN)
//   GITHUB_GRAPHQL_TIMEOUT   seconds one GraphQL exchange may take (default 30)
//   GITHUB_MAX_PAGES         most pages one "fetch everything" walk reads (default 10000)
//   GITHUB_MAX_WALK_BYTES    most bytes of GitHub answers one "fetch everything" walk reads,
//                            counting the reads made while it runs (default 67108864, 64 MiB),
//                            or all the walks of a job together (helper::ScopedWalkByteBudget)
//
// Read at every use (not kept here): GITHUB_CLIENT_ID and GITHUB_CLIENT_SECRET, the platform's
// GitHub OAuth application, which authenticates the OAuth2 exchange and the token revocation
// (no default), and VAXO_API_URL, the base of the OAuth2 redirect URI.
// Read once by the plug-in when it is made: GITHUB_API_KEY, the default GitHub token of
// master-key requests (no default; empty: master-key requests are refused with 503).
#include <chrono>
#include <memory>
#include <string>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::github {

// The plug-in's name: its routes' and tools' prefix and the connector of its integrations.
inline constexpr const char* kGithubPluginName = "github";

inline constexpr const char* kGithubApiBaseUrlSetting = "GITHUB_API_BASE_URL";
inline constexpr const char* kGithubWebBaseUrlSetting = "GITHUB_WEB_BASE_URL";
inline constexpr const char* kGithubGraphqlUrlSetting = "GITHUB_GRAPHQL_URL";
inline constexpr const char* kGithubDefaultOwnerSetting = "GITHUB_DEFAULT_OWNER";
inline constexpr const char* kGithubGraphqlTimeoutSetting = "GITHUB_GRAPHQL_TIMEOUT";
inline constexpr const char* kGithubMaxPagesSetting = "GITHUB_MAX_PAGES";
inline constexpr const char* kGithubMaxWalkBytesSetting = "GITHUB_MAX_WALK_BYTES";
// Client id of the platform's GitHub OAuth application (no default).
inline constexpr const char* kGithubClientIdSetting = "GITHUB_CLIENT_ID";
// Client secret of that application (no default).
inline constexpr const char* kGithubClientSecretSetting = "GITHUB_CLIENT_SECRET";
// The default GitHub token of master-key requests (no default).
inline constexpr const char* kGithubApiKeySetting = "GITHUB_API_KEY";
// The platform's public URL, base of the OAuth2 redirect URI (no default).
inline constexpr const char* kVaxoApiUrlSetting = "VAXO_API_URL";

inline constexpr const char* kDefaultGithubApiBaseUrl = "https://api.github.com";
inline constexpr const char* kDefaultGithubWebBaseUrl = "https://github.com";
inline constexpr const char* kDefaultGithubGraphqlUrl = "https://api.github.com/graphql";
inline constexpr const char* kDefaultGithubOwner = "VAXO-ADMIN";
inline constexpr long long kDefaultGithubGraphqlTimeoutSeconds = 30;
inline constexpr long long kDefaultGithubMaxPages = 10000;
inline constexpr long long kDefaultGithubMaxWalkBytes = 64LL * 1024 * 1024;

struct GithubSettings {
  std::string api_base_url = kDefaultGithubApiBaseUrl;  // scheme and host, no trailing "/"
  std::string web_base_url = kDefaultGithubWebBaseUrl;  // same form
  std::string graphql_url = kDefaultGithubGraphqlUrl;
  std::string default_owner = kDefaultGithubOwner;
  std::chrono::seconds graphql_timeout{kDefaultGithubGraphqlTimeoutSeconds};
  long long max_pages = kDefaultGithubMaxPages;
  long long max_walk_bytes = kDefaultGithubMaxWalkBytes;

  // The settings of the table above; a trailing "/" of the API and web bases is dropped. Throws
  // vaxo_core::ConfigurationError naming the setting for a malformed number, a time-out,
  // page limit or byte limit below 1, or an empty URL or owner.
  static GithubSettings from_config(const vaxo_core::ConfigService& config);
};

// The settings in force (the defaults until set). Safe to call from any thread.
std::shared_ptr<const GithubSettings> github_settings();
void set_github_settings(GithubSettings settings);

// The default GitHub organisation: the GITHUB_DEFAULT_OWNER setting.
std::string DEFAULT_OWNER();
// The base URL of GitHub's REST API: the GITHUB_API_BASE_URL setting.
std::string BASE_API_GITHUB_URL();
// The base URL of GitHub's web site (OAuth2 endpoints): the GITHUB_WEB_BASE_URL setting.
std::string BASE_GITHUB_URL();

// OAuth2 web flow: the endpoints under the web base, the identity path under the REST base,
// seconds an OAuth2 state stays valid, and the scopes asked for.
inline constexpr const char* kGithubAuthorizePath = "/login/oauth/authorize";
inline constexpr const char* kGithubAccessTokenPath = "/login/oauth/access_token";
inline constexpr const char* kGithubUserPath = "/user";
inline constexpr long long GITHUB_STATE_CACHE_TTL = 600;

// Host-cache key families (first key parts) and key templates.
inline constexpr const char* GITHUB_PR_COMMITS_CACHE_KEY = "github::pr_commits";
inline constexpr const char* AUTH_CACHE_KEY_FORMAT = "auth:{}";
inline constexpr long long GITHUB_PR_COMMITS_CACHE_TTL = 3600;
inline constexpr long long AUTH_CACHE_TTL = 300;
inline constexpr const char* GITHUB_PR_COMMITS_PROCESSING_VALUE = "processing";
inline constexpr const char* GITHUB_PROJECTS_CACHE_KEY = "github::projects";
inline constexpr long long GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS = 900;
inline constexpr const char* GITHUB_ISSUES_CACHE_KEY = "github::issues";
inline constexpr long long GITHUB_ISSUES_DEFAULT_TTL = 3600;
inline constexpr const char* GITHUB_PULL_REQUESTS_CACHE_KEY = "github::pull_requests";
inline constexpr long long GITHUB_PULL_REQUESTS_DEFAULT_TTL = 3600;

// "auth:" followed by the context id.
std::string auth_cache_key(const std::string& context_id);

// Date form of search filters (printing, and reading `since` / `until`).
inline constexpr const char* GITHUB_DATE_FORMAT = "%Y-%m-%d";

// Token revocation and OAuth2 requests: seconds of a request, API version header, and the status that counts as
// "already revoked".
inline constexpr int DEFAULT_TIMEOUT = 10;
inline constexpr const char* CURRENT_API_VERSION = "2022-11-28";
inline constexpr int STATUS_CODE_NOT_FOUND = 404;

// Page limits of the paged operations.
inline constexpr long long DEFAULT_PAGE = 1;
inline constexpr long long DEFAULT_ITEM_PER_PAGE = 30;
inline constexpr long long MINIMUM_ITEM_PER_PAGE = 1;
inline constexpr long long MAXIMUM_ITEM_PER_PAGE = 100;

}  // namespace vaxo_server_plugins::github
