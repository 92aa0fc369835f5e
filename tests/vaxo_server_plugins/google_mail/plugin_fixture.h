#pragma once
// The mail plug-in mounted as `vaxo serve` mounts it (google/plugin_fixture.h), its Gmail and
// userinfo calls going to the fake Gmail, and the fixture's user holding one "google_mail"
// integration whose access token is the only one the fake lets in.
#include <string>
#include <vector>

#include "vaxo_server_plugins/google/plugin_fixture.h"
#include "vaxo_server_plugins/google_mail/fake_gmail.h"
#include "vaxo_server_plugins/google_mail/plugin.h"

namespace vaxo_test::google_mail {

inline constexpr const char* kMailToken = "mail-token";

class GoogleMailPluginFixture
    : public vaxo_test::google::GooglePluginFixtureOf<vaxo_server_plugins::google_mail::GoogleMailApiPlugin> {
 protected:
  void SetUp() override {
    GooglePluginFixtureOf::SetUp();
    gmail_.apply(*config_);
    gmail_.accepted_token = kMailToken;
    store("me@example.com", stored_token(kMailToken), "google_mail");
  }

  static std::string stored_token(const std::string& access_token) {
    return R"({"access_token": ")" + access_token + R"(", "refresh_token": "1//r", "expiry": "2099-01-01T00:00:00"})";
  }

  // POST /connectors/google_mail/<path> with the user's headers and a JSON body.
  vaxo_web::Response post(const std::string& path, const vaxo_core::Json& body) {
    return client_->post("/connectors/google_mail" + path, body, headers_);
  }

  // One part of a multipart form: a field {name, value} or a file {name, filename, content}.
  struct FormPart {
    std::string name;
    std::string value;
    std::string filename;
    bool is_file = false;
  };
  // POST /connectors/google_mail/<path> with the user's headers and a multipart form.
  vaxo_web::Response post_form(const std::string& path, const std::vector<FormPart>& parts) {
    const std::string boundary = "gmail-form-boundary";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.is_file) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + p.value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    auto headers = headers_;
    headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    return client_->request("POST", "/connectors/google_mail" + path, headers, body);
  }

  FakeGmail gmail_;
};

}  // namespace vaxo_test::google_mail
