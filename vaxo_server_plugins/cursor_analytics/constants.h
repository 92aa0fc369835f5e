#pragma once
// The Cursor analytics plug-in's name, setting, time-out and endpoint paths.
#include <chrono>

namespace vaxo_server_plugins::cursor_analytics {

inline constexpr const char* kPluginName = "cursor_analytics";

// Base URL of the Cursor team API, read at each request; default https://api.cursor.com.
inline constexpr const char* kApiBaseUrlSetting = "CURSOR_API_BASE_URL";
inline constexpr const char* kDefaultApiBaseUrl = "https://api.cursor.com";

// One call to the Cursor team API takes at most this.
inline constexpr std::chrono::seconds kRequestTimeout{10};

inline constexpr const char* kDailyUsagePath = "/teams/daily-usage-data";
inline constexpr const char* kTeamSpendPath = "/teams/spend";

}  // namespace vaxo_server_plugins::cursor_analytics
