#include "vaxo_server_plugins/code_interpreter/entities/file.h"

#include <magic.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace vaxo_server_plugins::code_interpreter::entities {

namespace {

struct MagicCloser {
  void operator()(magic_set* m) const noexcept { magic_close(m); }
};
using MagicHandle = std::unique_ptr<magic_set, MagicCloser>;

// libmagic handles are not safe to share between threads: each thread opens its own, once.
magic_t thread_magic() {
  thread_local MagicHandle handle = [] {
    MagicHandle h(magic_open(MAGIC_MIME_TYPE));
    if (!h) throw std::runtime_error("libmagic could not be opened");
    if (magic_load(h.get(), nullptr) != 0) {
      throw std::runtime_error(std::string("libmagic could not load its database: ") + magic_error(h.get()));
    }
    return h;
  }();
  return handle.get();
}

}  // namespace

std::string detect_mime_type(std::string_view data) {
  magic_t m = thread_magic();
  const char* type = magic_buffer(m, data.data(), data.size());
  if (type == nullptr) {
    const char* error = magic_error(m);
    throw std::runtime_error(std::string("MIME type detection failed: ") + (error != nullptr ? error : "unknown error"));
  }
  return type;
}

File File::from_bytes(std::string data, std::optional<std::string> filename, std::optional<std::string> filepath) {
  std::string mime_type = detect_mime_type(data);
  if ((!filename || filename->empty()) && filepath && !filepath->empty()) {
    const auto slash = filepath->rfind('/');
    filename = slash == std::string::npos ? *filepath : filepath->substr(slash + 1);
  }
  return File(std::move(data), std::move(mime_type), std::move(filename), std::move(filepath));
}

}  // namespace vaxo_server_plugins::code_interpreter::entities
