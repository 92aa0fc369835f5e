// Scrubbing one refusal of 1 MB with the secrets of a typical call (a bearer token, an API key
// header and a Basic client credential): the work vaxo_http::Client does on every answer
// outside 2xx. Three bodies: an ordinary JSON error listing (no secret in it), the same with
// the request quoted a few times (raw, split over lines, as HTML references and as base64), and
// a body that is one long base64 text (an error page carrying an encoded dump); beside them, what
// collecting the secrets of such a call costs, and a failed call's first scrub. Then refusals of
// 64 MiB in shapes made of the bytes that start escapes and gaps ("&", "%", "\\", blanks, "%25"
// over and over, one escape's "%" encoded all the way, escapes encoded many times over), beside
// an ordinary one of that size; and refusals that make the scrubber decode layer after layer: one
// escape chain that loses four bytes a layer ("&" and "amp;" over and over: every layer as long
// as the text), escapes of four families composed six deep, base64 of those, base64 of base64
// four times over. Each stays linear, bounded by the layers it makes (at most eight, and eight
// times the text in all): within about ten times the ordinary one (the bytes that start escapes
// alone, within about three).
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "object_shapes.h"
#include "vaxo_core/crypto.h"
#include "vaxo_http/client.h"
#include "vaxo_http/secrets.h"
#include "vaxo_json/parse.h"

namespace {

constexpr std::size_t kBodyBytes = 1u << 20;
const std::string kBearer = "gho_16C7e42F292c6912E7710c838347Ae178B4a";
const std::string kApiKey = "e2b_53ae1fed82754c17ad8077fbc8bcdd90";
const std::string kClientSecret = "pelora-client-secret-0123456789";

vaxo_http::SecretSet request_set() {
  const vaxo_http::Headers headers = {{"Authorization", "Bearer " + kBearer},
                                      {"X-API-Key", kApiKey},
                                      {"Proxy-Authorization", vaxo_http::basic_auth("pelora-client", kClientSecret)}};
  return vaxo_http::request_secrets(headers, "https://api.example.com/v1/items?page=2", nullptr);
}

// JSON error entries of ordinary words, numbers and paths.
std::string ordinary_body() {
  std::string body = "{\"errors\": [";
  for (int i = 0; body.size() < kBodyBytes; ++i) {
    body += "{\"code\": \"invalid_field\", \"field\": \"items[" + std::to_string(i) +
            "].name\", \"message\": \"The value at /v1/items/" + std::to_string(i * 7919) +
            " is not allowed here; see https://docs.example.com/errors#invalid_field for details.\"},";
  }
  body += "{}]}";
  return body;
}

std::string quoting_body() {
  std::string body = ordinary_body();
  const std::string quote = "Authorization: Bearer " + kBearer + "\nX-API-Key: " + kApiKey + "\n";
  std::string split;
  for (std::size_t i = 0; i < kBearer.size(); i += 8) split += kBearer.substr(i, 8) + "\n  ";
  std::string html;
  for (char c : kApiKey) html += "&#" + std::to_string(static_cast<int>(c)) + ";";
  for (std::size_t at = body.size() / 5; at < body.size(); at += body.size() / 5) {
    body.insert(at, quote + split + html + vaxo_core::base64_encode("x" + quote));
  }
  return body;
}

std::string base64_body() {
  std::string dump;
  for (int i = 0; dump.size() < kBodyBytes * 3 / 4; ++i) dump += "line " + std::to_string(i) + " of a long dump\n";
  return "{\"dump\": \"" + vaxo_core::base64_encode(dump) + "\"}";
}

void scrub(benchmark::State& state, const std::string& body) {
  const vaxo_http::SecretSet secrets = request_set();
  for (auto _ : state) {
    std::string text = body;
    secrets.scrub(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ScrubOrdinaryRefusal(benchmark::State& state) { scrub(state, ordinary_body()); }
void BM_ScrubQuotingRefusal(benchmark::State& state) { scrub(state, quoting_body()); }
void BM_ScrubBase64Refusal(benchmark::State& state) { scrub(state, base64_body()); }

// What every call pays before it is sent: collecting its secrets (and the patterns and tables
// that find them).
void BM_CollectSecrets(benchmark::State& state) {
  for (auto _ : state) {
    vaxo_http::SecretSet secrets = request_set();
    benchmark::DoNotOptimize(secrets);
  }
}

// A failed call: its secrets collected, then one short message scrubbed (which makes the
// patterns).
void BM_CollectAndScrubAMessage(benchmark::State& state) {
  const std::string message = "Client error 400 for GET https://api.example.com/v1/items: {\"message\": \"Bad request\"}";
  for (auto _ : state) {
    const vaxo_http::SecretSet secrets = request_set();
    std::string text = message;
    secrets.scrub(text);
    benchmark::DoNotOptimize(text);
  }
}

// The copy each iteration makes, for comparison.
void BM_CopyOnly(benchmark::State& state) {
  const std::string body = ordinary_body();
  for (auto _ : state) {
    std::string text = body;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A refusal as long as the default read limit (64 MiB) with the secrets of a token refresh (a
// form-encoded refresh token and client secret beside the headers above), in shapes whose bytes
// all may start an escape or a gap: its cost beside an ordinary body of that size.
constexpr std::size_t kLongBodyBytes = 64u << 20;

vaxo_http::SecretSet refresh_set() {
  const vaxo_http::Headers headers = {{"Authorization", "Bearer " + kBearer}, {"X-API-Key", kApiKey}};
  const vaxo_http::Body form = vaxo_http::Body::form({{"grant_type", "refresh_token"},
                                                      {"refresh_token", "1//0gLuM3-refresh-token-a8b7c6d5e4f3"},
                                                      {"client_id", "pelora-client"},
                                                      {"client_secret", kClientSecret}});
  return vaxo_http::request_secrets(headers, "https://oauth2.example.com/token", &form);
}

std::string long_body(const std::string& shape) {
  if (shape == "ordinary") {
    const std::string unit = ordinary_body();
    std::string body;
    body.reserve(kLongBodyBytes);
    while (body.size() + unit.size() <= kLongBodyBytes) body += unit;
    body.append(kLongBodyBytes - body.size(), ' ');
    return body;
  }
  if (shape == "blanks") return std::string(kLongBodyBytes, ' ');
  // Units over and over: every byte starting some escape; "%25"; escapes encoded many times over,
  // and with every byte escaped; one escape whose "%" is encoded again all the way ("%" and 64 MiB
  // of "25").
  const std::pair<std::string_view, std::string_view> units[] = {
      {"escapes", "%25%2B&#\\u&amp;"}, {"percent25s", "%25"}, {"deep", "%2525252F"},
      {"escaped digits", "%25%32%35%32%46"}, {"run of 25s", "25"}};
  for (const auto& [name, unit] : units) {
    if (shape != name) continue;
    std::string body = shape == "run of 25s" ? "%" : "";
    body.reserve(kLongBodyBytes + unit.size());
    while (body.size() < kLongBodyBytes) body += unit;
    body.resize(kLongBodyBytes);
    return body;
  }
  if (shape == "amp chain") {
    std::string body = "&";
    body.reserve(kLongBodyBytes + 4);
    while (body.size() < kLongBodyBytes) body += "amp;";
    return body;
  }
  if (shape == "composed escapes" || shape == "base64 of composed escapes") {
    // "%41" escaped six times over in turn as JSON, HTML, percent and %u escapes.
    std::string unit = "%41";
    const auto escaped = [](const std::string& text, const char* format) {
      std::string out;
      char buffer[16];
      for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          out.push_back(c);
        } else {
          std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        }
      }
      return out;
    };
    for (const char* format : {"\\u%04x", "&#%u;", "%%%02X", "%%u%04X", "&#x%X;", "\\u%04X"}) unit = escaped(unit, format);
    const std::size_t size = shape == "composed escapes" ? kLongBodyBytes : kLongBodyBytes / 4 * 3;
    std::string body;
    body.reserve(size + unit.size());
    while (body.size() < size) body += unit + " ";
    body.resize(size);
    return shape == "composed escapes" ? body : vaxo_core::base64_encode(body);
  }
  if (shape == "nested base64") {
    std::string body = ordinary_body();
    while (body.size() < kLongBodyBytes / 4) body += body;
    body.resize(kLongBodyBytes / 4);
    for (int i = 0; i < 4; ++i) body = vaxo_core::base64_encode(body);
    body.resize(kLongBodyBytes);
    return body;
  }
  return std::string(kLongBodyBytes, shape[0]);
}

void BM_ScrubLongRefusal(benchmark::State& state, const std::string& shape) {
  const vaxo_http::SecretSet secrets = refresh_set();
  const std::string body = long_body(shape);
  for (auto _ : state) {
    std::string text = body;
    secrets.scrub(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(BM_ScrubLongRefusal, ordinary, std::string("ordinary"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, ampersands, std::string("&"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, percents, std::string("%"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, backslashes, std::string("\\"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, pluses, std::string("+"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, blanks, std::string("blanks"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, escapes, std::string("escapes"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, percent25s, std::string("percent25s"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, run_of_25s, std::string("run of 25s"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, deep_escapes, std::string("deep"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, escaped_digits, std::string("escaped digits"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, amp_chain, std::string("amp chain"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, composed_escapes, std::string("composed escapes"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, base64_of_composed_escapes, std::string("base64 of composed escapes"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubLongRefusal, nested_base64, std::string("nested base64"))->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ScrubOrdinaryRefusal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubQuotingRefusal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubBase64Refusal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectSecrets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectAndScrubAMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond);

// A refusal read as JSON (vaxo_http::Client scrubs the value of an outside service's refusal):
// an object of 4 MiB of distinct keys beside the same bytes as an array (bench/object_shapes.h),
// each scrubbed from a copy (the copy is in both rows). Meant to be within twice.
void BM_ScrubRefusalValue(benchmark::State& state, bool object) {
  const vaxo_http::SecretSet secrets = refresh_set();
  const nlohmann::ordered_json value = vaxo_json::parse(vaxo_bench::distinct_keys_text(object));
  for (auto _ : state) {
    nlohmann::ordered_json copy = value;
    secrets.scrub(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vaxo_bench::kOutsideBytes));
}
BENCHMARK_CAPTURE(BM_ScrubRefusalValue, keys, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubRefusalValue, array, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
