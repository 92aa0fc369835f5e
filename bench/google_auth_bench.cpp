// The per-request cost of the Google credentials: the service account's RS256-signed JWT
// assertion (a new credential and signature per request) and the route set's credential made
// from a stored token text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/client/credential.h"

namespace {

namespace g = vaxo_server_plugins::google;

// Times two ways of preparing Google credentials in memory. This helper makes a throwaway 2048-bit
// RSA key and returns it as PEM text, which the assertion benchmark wraps in a service account key
// and signs with. The stored-token benchmark needs no key and works from a fixed JSON text.
std::string make_private_pem() {
  // The key size travels through a variadic argument that OpenSSL reads as size_t, so the cast is
  // required.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase: the PEM is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out by size before bio is freed
  // on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void BM_ServiceAccountAssertion(benchmark::State& state) {
  const g::ServiceAccountKey key{"robot@example.iam.gserviceaccount.com", make_private_pem(), "kid-1",
                                 "https://oauth2.googleapis.com/token"};
  // Key generation and this construction happen before the loop; only make_assertion is timed.
  const g::ServiceAccountCredential credential(
      key, {"https://www.googleapis.com/auth/admin.directory.group.readonly"}, "admin@example.com");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (auto _ : state) benchmark::DoNotOptimize(credential.make_assertion(now));
}
BENCHMARK(BM_ServiceAccountAssertion);

void BM_CredentialsFromStoredToken(benchmark::State& state) {
  auto config = std::make_shared<vaxo_core::ConfigService>();
  const std::string text = R"({"access_token": "ya29.a0AfH6SMB", "refresh_token": "1//0gL", "expiry": "2025-03-01T10:00:00.250000"})";
  // Each iteration starts again from the text, so parsing it is part of the measured cost, while
  // the config is shared.
  for (auto _ : state) {
    auto credentials = g::credentials_from_stored_token(text, config);
    benchmark::DoNotOptimize(credentials->get_credentials());
  }
}
BENCHMARK(BM_CredentialsFromStoredToken);

}  // namespace

BENCHMARK_MAIN();
