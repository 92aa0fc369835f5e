#pragma once
// Values of the ACI.dev tool plug-ins.
//
// Settings (read when a plug-in or the factory is made):
//   ACIDEV_API_KEY   the operator's ACI.dev project key, sent as "X-API-KEY" (no default;
//                    unset: no ACI.dev plug-in is made)
//   ACIDEV_BASE_URL  ACI.dev REST API base (default https://api.aci.dev)
// Read at every use: VAXO_API_URL, the platform's public URL, base of the after-link redirect.
namespace vaxo_server_plugins::acidev {

inline constexpr const char* kAcidevApiKeySetting = "ACIDEV_API_KEY";
inline constexpr const char* kAcidevBaseUrlSetting = "ACIDEV_BASE_URL";
inline constexpr const char* kVaxoApiUrlSetting = "VAXO_API_URL";

// Name of the application-less base plug-in (never mounted).
inline constexpr const char* kAcidevPluginName = "acidev";
// First path segments the host serves itself (the plug-in route prefix, the OpenAPI document,
// the OAuth2 proxy's routes): an application whose plug-in name is one of them is not mounted.
inline constexpr const char* kHostRouteNames[] = {"connectors", "openapi.json", "register", "authorize",
                                                  "consent",    "token",        "callback", ".well-known"};

// Seconds one ACI.dev call may take, the start-up listing included.
inline constexpr int kAcidevTimeoutSeconds = 30;

}  // namespace vaxo_server_plugins::acidev
