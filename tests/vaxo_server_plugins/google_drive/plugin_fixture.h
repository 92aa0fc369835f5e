#pragma once
// The Drive plug-in mounted as `vaxo serve` mounts it (google/plugin_fixture.h), its Drive calls
// going to the fake Drive, and the fixture's user holding one "google_drive" integration whose
// access token is the only one the fake lets in.
#include <string>

#include "vaxo_server_plugins/google/plugin_fixture.h"
#include "vaxo_server_plugins/google_drive/fake_drive.h"
#include "vaxo_server_plugins/google_drive/plugin.h"

namespace vaxo_test::google_drive {

inline constexpr const char* kDriveToken = "drive-token";

class GoogleDrivePluginFixture
    : public vaxo_test::google::GooglePluginFixtureOf<vaxo_server_plugins::google_drive::GoogleDriveApiPlugin> {
 protected:
  void SetUp() override {
    GooglePluginFixtureOf::SetUp();
    config_->set_override("GOOGLE_DRIVE_API_BASE_URL", drive_.server.base_url());
    config_->set_override("GOOGLE_DRIVE_UPLOAD_BASE_URL", drive_.server.base_url());
    config_->set_override("GOOGLE_TOKEN_URI", drive_.server.url("/token"));
    drive_.accepted_token = kDriveToken;
    store("me@example.com", stored_token(kDriveToken), "google_drive");
  }

  static std::string stored_token(const std::string& access_token) {
    return R"({"access_token": ")" + access_token + R"(", "refresh_token": "1//r", "expiry": "2099-01-01T00:00:00"})";
  }

  // POST /connectors/google_drive/<path> with the user's headers.
  vaxo_web::Response post(const std::string& path, const vaxo_core::Json& body) {
    return client_->post("/connectors/google_drive" + path, body, headers_);
  }

  FakeDrive drive_;
};

}  // namespace vaxo_test::google_drive
