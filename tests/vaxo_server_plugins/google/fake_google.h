#pragma once
// Google's OAuth 2.0 token endpoint as the tests fake it, and an RSA key made once per test
// program for the service account: the fake checks the JWT bearer grant's signature with the
// key's public half.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/text.h"

namespace vaxo_test::google {

using Json = nlohmann::ordered_json;

// A 2048-bit RSA key made at first use: the private key as PKCS#8 PEM and the key itself.
struct TestRsaKey {
  std::string private_pem;
  std::shared_ptr<EVP_PKEY> key;

  static const TestRsaKey& instance() {
    static const TestRsaKey made = [] {
      TestRsaKey out;
      out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free);
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      PEM_write_bio_PrivateKey(bio.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio.get(), &data);
      out.private_pem.assign(data, static_cast<std::size_t>(size));
      return out;
    }();
    return made;
  }
};

// A service account key file of Google's form whose token URI is `token_uri`.
inline Json service_account_key(const std::string& token_uri) {
  return Json{{"type", "service_account"},
              {"project_id", "vaxo-test"},
              {"private_key_id", "kid-1"},
              {"private_key", TestRsaKey::instance().private_pem},
              {"client_email", "robot@vaxo-test.iam.gserviceaccount.com"},
              {"client_id", "1234567890"},
              {"token_uri", token_uri}};
}

// The JWT's header and claims when its RS256 signature verifies with the test key; null otherwise.
struct VerifiedJwt {
  Json header;
  Json claims;
  bool valid = false;
};

inline VerifiedJwt verify_jwt(std::string_view jwt) {
  VerifiedJwt out;
  const auto parts = vaxo_core::split(jwt, '.');
  if (parts.size() != 3) return out;
  const std::string signing_input = parts[0] + "." + parts[1];
  const std::string signature = vaxo_core::base64url_decode(parts[2]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, TestRsaKey::instance().key.get());
  out.valid = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  out.header = Json::parse(vaxo_core::base64url_decode(parts[0]));
  out.claims = Json::parse(vaxo_core::base64url_decode(parts[1]));
  return out;
}

// Google's answers at the token endpoint.
inline FakeResponse token_answer(const std::string& access_token, const std::string& refresh_token = "") {
  Json body = {{"access_token", access_token}, {"expires_in", 3599}, {"token_type", "Bearer"}};
  if (!refresh_token.empty()) body["refresh_token"] = refresh_token;
  return FakeResponse::json(body);
}

inline FakeResponse invalid_grant() {
  return FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}},
                            400);
}

// Google's answer to a call with a token it refuses.
inline FakeResponse unauthenticated() {
  return FakeResponse::json({{"error",
                              {{"code", 401},
                               {"message", "Request had invalid authentication credentials."},
                               {"status", "UNAUTHENTICATED"}}}},
                            401);
}

// A hostile or careless Google that quotes the request it refuses: its headers, its body and
// its form fields decoded, in the error shape of the APIs ({"error": {"code", "message",
// "status"}}) or, with `token_endpoint`, of the token endpoint ({"error", "error_description"}).
inline FakeHandler quoting_request(int status, bool token_endpoint = false) {
  return [status, token_endpoint](const RecordedRequest& request) {
    std::string quoted = request.method + " " + request.target + "\n";
    for (const auto& [name, value] : request.headers) quoted += name + ": " + value + "\n";
    quoted += request.body + "\n";
    for (const auto& [name, value] : request.form()) quoted += name + "=" + value + "\n";
    if (token_endpoint) {
      return FakeResponse::json({{"error", "invalid_request"}, {"error_description", quoted}}, status);
    }
    return FakeResponse::json({{"error", {{"code", status}, {"message", quoted}, {"status", "INVALID_ARGUMENT"}}}},
                              status);
  };
}

}  // namespace vaxo_test::google
