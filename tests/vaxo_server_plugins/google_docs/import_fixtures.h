#pragma once
// Helpers of the Markdown import tests: a private temporary folder standing in for TMPDIR, a
// program put first on PATH in place of a real one, a sampler of this process's children (how
// many of a name run at once, and their private memory together), and a Markdown text of short
// paragraphs (what takes pandoc the most memory per byte).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vaxo_test::google_docs {

// At least `bytes` of Markdown in short paragraphs ("Paragraph N."), every hundredth with a
// link, ending with the paragraph "Paragraph <last>: see [link <last> here](https://example.com/
// <last>)"; `last`, when given, receives that paragraph's number.
inline std::string short_paragraphs(std::size_t bytes, int* last = nullptr) {
  std::string markdown;
  int parts = 0;
  while (markdown.size() < bytes) {
    const std::string n = std::to_string(++parts);
    markdown += parts % 100 == 0 ? "Paragraph " + n + ": see [link " + n + " here](https://example.com/" + n + ")\n\n"
                                 : "Paragraph " + n + ".\n\n";
  }
  const std::string n = std::to_string(++parts);
  markdown += "Paragraph " + n + ": see [link " + n + " here](https://example.com/" + n + ")\n";
  if (last != nullptr) *last = parts;
  return markdown;
}

// A private folder standing in for the system's temporary folder (TMPDIR) during a test.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-docs-md-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryRoot() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;
  bool empty() const { return std::filesystem::is_empty(path); }

  std::filesystem::path path;

 private:
  std::string old_;
};

// A shell script named `name` in a folder put first on PATH while this lives, so that the
// child runner finds it before the real program; `ran()` tells whether it was started (it
// leaves a mark first thing). A script that starts with "#!" is written as it is, in the
// language it names, and leaves no mark.
class ProgramOnPath {
 public:
  ProgramOnPath(const std::string& name, const std::string& script) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-fake-program-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    const auto program = folder_ / name;
    if (script.starts_with("#!")) {
      std::ofstream(program) << script;
    } else {
      std::ofstream(program) << "#!/bin/sh\ntouch '" << mark().string() << "'\n" << script << "\n";
    }
    ::chmod(program.c_str(), 0700);
    const char* path = ::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
  }
  ~ProgramOnPath() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ProgramOnPath(const ProgramOnPath&) = delete;
  ProgramOnPath& operator=(const ProgramOnPath&) = delete;

  bool ran() const { return std::filesystem::exists(mark()); }

 private:
  std::filesystem::path mark() const { return folder_ / "ran"; }

  std::filesystem::path folder_;
  std::string old_path_;
};

// Samples this process's children named `name` every few milliseconds while it lives: the most
// that ran at once and the most private memory (RssAnon) they held together.
class ChildSampler {
 public:
  explicit ChildSampler(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}
  ~ChildSampler() { stop(); }
  ChildSampler(const ChildSampler&) = delete;
  ChildSampler& operator=(const ChildSampler&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int most_at_once() const { return most_at_once_; }
  std::uint64_t most_memory_bytes() const { return most_memory_; }

 private:
  void run() {
    const std::string parent = std::to_string(::getpid());
    while (!stopping_) {
      int count = 0;
      std::uint64_t memory = 0;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, name, ppid;
        std::uint64_t anon_kb = 0;
        while (std::getline(status, line)) {
          std::istringstream fields(line);
          std::string key;
          fields >> key;
          if (key == "Name:") fields >> name;
          if (key == "PPid:") fields >> ppid;
          if (key == "RssAnon:") fields >> anon_kb;
        }
        if (name == name_ && ppid == parent) {
          ++count;
          memory += anon_kb * 1024;
        }
      }
      most_at_once_ = std::max(most_at_once_.load(), count);
      most_memory_ = std::max(most_memory_.load(), memory);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string name_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> most_at_once_{0};
  std::atomic<std::uint64_t> most_memory_{0};
  std::thread thread_;
};

}  // namespace vaxo_test::google_docs
