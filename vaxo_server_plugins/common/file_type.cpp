/*
 * Asks libmagic for the MIME type of a byte buffer through one process-wide handle, which the
 * first call opens and loads while holding the mutex. A failed load throws and leaves no handle
 * stored, so the next call starts again.
 */
#include "vaxo_server_plugins/common/file_type.h"

#include <magic.h>

#include <mutex>
#include <stdexcept>

namespace vaxo_server_plugins::common {
namespace {

struct MagicHandle {
  std::mutex mutex;
  magic_t cookie = nullptr;
  ~MagicHandle() {
    if (cookie != nullptr) ::magic_close(cookie);
  }
};

MagicHandle& magic_handle() {
  static MagicHandle handle;
  return handle;
}

}  // namespace

std::string detect_mime_type(std::string_view bytes) {
  MagicHandle& handle = magic_handle();
  std::lock_guard lock(handle.mutex);
  if (handle.cookie == nullptr) {
    magic_t cookie = ::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie == nullptr) throw std::runtime_error("Cannot start libmagic");
    if (::magic_load(cookie, nullptr) != 0) {
      // The text is copied before the handle is closed because libmagic owns it.
      std::string error = ::magic_error(cookie) != nullptr ? ::magic_error(cookie) : "no database";
      ::magic_close(cookie);
      throw std::runtime_error("Cannot load the libmagic database: " + error);
    }
    handle.cookie = cookie;
  }
  const char* type = ::magic_buffer(handle.cookie, bytes.data(), bytes.size());
  if (type == nullptr) {
    const char* error = ::magic_error(handle.cookie);
    throw std::runtime_error(std::string("Cannot tell the file format: ") + (error != nullptr ? error : "unknown"));
  }
  // The result also belongs to the handle, so it becomes a string of its own while the lock is
  // still held.
  return type;
}

}  // namespace vaxo_server_plugins::common
