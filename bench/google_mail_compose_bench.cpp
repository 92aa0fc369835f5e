// The Gmail plug-in's outgoing message, as /send_email builds it before the network: compose a
// message with 20 MB of attachments (four files of 5 MB), serialise it and encode it as padded
// base64url ("raw"); beside it, a bare URL-safe base64 encoding of the same 20 MB.
//
//   bench_google_mail_compose_bench
//
// BM_ComposeRaw/0 takes the files as the multipart form reader hands them to the route (spooled
// to temporary files); BM_ComposeRaw/1 takes them held in memory. Counters: peak_MB is the
// growth of the resident set's high-water mark during one composition (the high-water mark is
// reset through /proc/self/clear_refs first), peak_x that growth over the attachment bytes.
// The peak is taken in a forked child that first hands the memory freed by earlier runs back to
// the system (malloc_trim) and then maps blocks of 1 MiB and more one by one (M_MMAP_THRESHOLD
// fixed), so memory the allocator kept does not hide the growth; the timed runs keep the
// allocator's defaults.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/google_mail/utils/email.h"
#include "vaxo_web/form.h"

namespace {

namespace mail = vaxo_server_plugins::google_mail::utils;
using vaxo_server_plugins::handler::InputFile;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileBytes = 5 * 1024 * 1024;

// Incompressible bytes (xorshift), like the photos and archives people attach.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return out;
}

struct Uploads {
  vaxo_web::FormData form;  // owns the spooled files
  std::vector<InputFile> spooled;
  std::vector<InputFile> in_memory;
  std::string all_bytes;
};

const Uploads& uploads() {
  static const Uploads made = [] {
    Uploads u;
    std::string body;
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string bytes = noise(kFileBytes, 0x9E3779B97F4A7C15ull + i);
      std::string name = "photo-" + std::to_string(i) + ".jpg";
      body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"mail_attachments\"; filename=\"" + name +
              "\"\r\nContent-Type: image/jpeg\r\n\r\n" + bytes + "\r\n";
      u.in_memory.push_back(InputFile::from_bytes(bytes, name));
      u.all_bytes += bytes;
    }
    body += "--BOUNDARY--\r\n";
    u.form = vaxo_web::parse_multipart(body, "BOUNDARY", vaxo_web::FormOptions{});
    for (const auto& [field, file] : u.form.files) u.spooled.emplace_back(file);
    return u;
  }();
  return made;
}

std::string compose_raw(const std::vector<InputFile>& files) {
  auto message = mail::set_email_message({.mail_to = "someone@example.com",
                                          .mail_from = "me",
                                          .mail_subject = "Holiday photos",
                                          .mail_body = "<p>Here they are.</p>",
                                          .mail_attachments = files});
  return message.as_raw();
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Growth of the resident high-water mark while `run` runs once in a forked child, in bytes; -1
// when not measurable.
template <typename F>
double peak_growth(F&& run) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    malloc_trim(0);  // hand back what earlier runs freed, so this run's blocks are new pages
    double growth = -1;
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    if (reset) {
      long before = status_kb("VmRSS");
      run();
      long peak = status_kb("VmHWM");
      if (before >= 0 && peak >= 0) growth = static_cast<double>(peak - before) * 1024.0;
    }
    ssize_t written = write(fds[1], &growth, sizeof growth);
    _exit(written == sizeof growth ? 0 : 1);
  }
  close(fds[1]);
  double growth = -1;
  if (child < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return growth;
}

void BM_ComposeRaw(benchmark::State& state) {
  const auto& u = uploads();
  const auto& files = state.range(0) == 0 ? u.spooled : u.in_memory;
  for (auto _ : state) {
    std::string raw = compose_raw(files);
    benchmark::DoNotOptimize(raw.data());
  }
  double peak = peak_growth([&] { benchmark::DoNotOptimize(compose_raw(files).size()); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * u.all_bytes.size()));
  state.counters["peak_MB"] = peak / (1024.0 * 1024.0);
  state.counters["peak_x"] = peak / static_cast<double>(u.all_bytes.size());
}
BENCHMARK(BM_ComposeRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareBase64Url(benchmark::State& state) {
  const auto& bytes = uploads().all_bytes;
  for (auto _ : state) {
    std::string out = vaxo_core::base64url_encode(bytes, true);
    benchmark::DoNotOptimize(out.data());
  }
  double peak = peak_growth([&] {
    std::string out = vaxo_core::base64url_encode(bytes, true);
    benchmark::DoNotOptimize(out.data());
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["peak_MB"] = peak / (1024.0 * 1024.0);
  state.counters["peak_x"] = peak / static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareBase64Url)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
