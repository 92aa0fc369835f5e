#include "vaxo_core/data_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_core/descriptor.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/made_files.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace fs = std::filesystem;

namespace {

// How often a process starts again on a file that went, or was replaced, while it opened it.
constexpr int kAttempts = 8;


bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path`, which names no file, is a link (to a missing file).
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ConfigurationError dangling_link(std::string_view what, const fs::path& path) {
  return ConfigurationError("The " + std::string(what) + " " + path.string() +
                            " is a link to a missing file: make what it names, or remove the link");
}

// Waits (LOCK_SH) until the maker of the open file `fd` kept it or took it back, and tells
// whether `path` still names it.
bool kept_as_opened(int fd, const fs::path& path, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + kMakerWait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // no locks on this file system: no maker could hold it either
    if (std::chrono::steady_clock::now() >= until) {
      throw ServiceUnavailableError("The " + std::string(what) + " " + path.string() +
                                    " is still being made by another vaxo command; try again");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  struct stat opened {}, named {};
  const bool same = ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(opened, named);
  ::flock(fd, LOCK_UN);
  return same;
}

// A file being made: the outcome and, when made, its descriptor (locked when asked and the file
// system allows it) and identity.
struct Making {
  MakeOutcome outcome = MakeOutcome::there;
  Descriptor fd;
  bool locked = false;
  struct stat identity {};
};

// Writes `content` to a private file beside `path` and links it into place.
Making make_file(const fs::path& path, std::string_view content, bool lock) {
  AsideFile made = make_aside_file(path);
  const fs::path& aside = made.path;
  Making out;
  out.fd = std::move(made.fd);
  if (out.fd.get() < 0) {
    out.outcome = MakeOutcome::folder_missing;
    return out;
  }
  // Held since it was made aside, so that nobody opens it before its maker keeps it or takes it
  // back; a maker that needs no such time lets it go once it is in place.
  out.locked = lock && ::flock(out.fd.get(), LOCK_EX | LOCK_NB) == 0;
  bool written = true;
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(out.fd.get(), content.data() + done, content.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (errno != EINTR) written = false;
  }
  written = written && ::fsync(out.fd.get()) == 0;
  const int linked = written ? ::link(aside.c_str(), path.c_str()) : -1;
  const int error = errno;
  ::unlink(aside.c_str());
  if (!written) throw ConfigurationError("Cannot write " + path.string() + ": " + std::strerror(error));
  if (linked != 0) {
    if (error == EEXIST) return {};
    throw ConfigurationError("Cannot write " + path.string() + ": " + std::strerror(error));
  }
  out.outcome = MakeOutcome::made;
  ::fstat(out.fd.get(), &out.identity);
  if (!out.locked) ::flock(out.fd.get(), LOCK_UN);
  return out;
}

// The store files this process holds, by device and inode: every descriptor it opened on each
// (closed together, once the last holder is gone) and how many holders there are.
struct Held {
  std::vector<int> fds;
  std::size_t holders = 0;
  bool setting_up = false;  // made here, LOCK_EX held until its store is set up (ready())
};
std::mutex& held_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::pair<dev_t, ino_t>, Held>& held_files() {
  static auto* files = new std::map<std::pair<dev_t, ino_t>, Held>;
  return *files;
}

// A hold on the file `identity` when the process holds it already (`extra`, when given, is then
// kept with its descriptors); else nullptr.
std::shared_ptr<const StoreFileHold> share_hold(const struct stat& identity, Descriptor* extra) {
  std::lock_guard lock(held_mutex());
  const auto it = held_files().find({identity.st_dev, identity.st_ino});
  if (it == held_files().end()) return nullptr;
  if (extra != nullptr) it->second.fds.push_back(extra->release());
  ++it->second.holders;
  return std::make_shared<const StoreFileHold>(identity.st_dev, identity.st_ino, it->second.fds.front());
}

// A hold on the file `identity`, open as `fd`.
std::shared_ptr<const StoreFileHold> start_hold(Descriptor fd, const struct stat& identity, bool setting_up = false) {
  std::lock_guard lock(held_mutex());
  Held& held = held_files()[{identity.st_dev, identity.st_ino}];
  held.fds.push_back(fd.release());
  ++held.holders;
  held.setting_up = held.setting_up || setting_up;
  return std::make_shared<const StoreFileHold>(identity.st_dev, identity.st_ino, held.fds.front());
}

// The files aside of these data files are cleaned up when abandoned.
constexpr std::string_view kDataFileNames[] = {"vaxo.db", "encryption.key", "token.secret"};
constexpr std::string_view kAsideMark = ".tmp.";
constexpr std::size_t kAsideRandomBytes = 6;

// Whether `name` is of the form "<data file>.tmp.<pid>.<random>" that make_aside_file gives.
bool is_aside_name(std::string_view name) {
  const auto mark = name.find(kAsideMark);
  if (mark == std::string_view::npos) return false;
  const std::string_view base = name.substr(0, mark), rest = name.substr(mark + kAsideMark.size());
  if (std::find(std::begin(kDataFileNames), std::end(kDataFileNames), base) == std::end(kDataFileNames)) return false;
  const auto dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 10) return false;
  const std::string_view pid = rest.substr(0, dot), random = rest.substr(dot + 1);
  const auto is_token_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         random.size() == (kAsideRandomBytes * 4 + 2) / 3 && std::all_of(random.begin(), random.end(), is_token_char);
}

}  // namespace

AsideFile make_aside_file(const fs::path& path) {
  AsideFile out;
  out.path = path.string() + std::string(kAsideMark) + std::to_string(::getpid()) + "." + random_token(kAsideRandomBytes);
  int error = 0;
  {
    // Made and locked under the folder's lock, which a clean-up holds while it looks for files
    // whose maker is gone: it never finds one made but not yet locked.
    FolderLock lock(path.parent_path());
    out.fd = Descriptor(::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    error = errno;
    if (out.fd.get() >= 0) ::flock(out.fd.get(), LOCK_EX | LOCK_NB);
  }
  if (out.fd.get() < 0 && error != ENOENT)
    throw ConfigurationError("Cannot write " + path.string() + ": " + std::strerror(error));
  return out;
}

void remove_abandoned_aside_files(const fs::path& folder) noexcept {
  try {
    FolderLock lock(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path path = it->path();
      if (!is_aside_name(path.filename().string())) continue;
      Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      struct stat opened {}, named {};
      if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
      // Its maker holds the lock from the moment the file was made (under the folder's lock, held
      // here) until it put it in place or removed it: a lock that is free means the maker is gone.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) continue;
      if (::unlink(path.c_str()) == 0)
        get_logger("vaxo_core.data_files")->info("Removed {}, left by a vaxo process that ended before it was done with it",
                                                 path.string());
    }
  } catch (...) {
    // A folder that cannot be read keeps what it holds.
  }
}

MakeOutcome make_data_file(const fs::path& path, std::string_view content, MadeFiles* made, std::string_view what) {
  Making making = make_file(path, content, made != nullptr);
  if (making.outcome == MakeOutcome::made && making.locked) {
    const int fd = making.fd.get();
    auto keeper = std::make_shared<Descriptor>(std::move(making.fd));
    made->note_file(path, std::string(what), fd, making.identity.st_dev, making.identity.st_ino, std::move(keeper));
  }
  return making.outcome;
}

std::optional<std::string> read_data_file(const fs::path& path, std::string_view what) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
      const int error = errno;
      if (error != ENOENT)
        throw ConfigurationError("Cannot read the " + std::string(what) + " " + path.string() + ": " + std::strerror(error));
      if (is_link(path)) throw dangling_link(what, path);
      return std::nullopt;
    }
    if (!kept_as_opened(fd.get(), path, what)) continue;
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        throw ConfigurationError("Cannot read the " + std::string(what) + " " + path.string() + ": " +
                                 std::strerror(errno));
      }
    }
    return text;
  }
  throw ServiceUnavailableError("The " + std::string(what) + " " + path.string() +
                                " was removed or replaced each time it was read; try again");
}

StoreFileHold::~StoreFileHold() {
  std::lock_guard lock(held_mutex());
  const auto it = held_files().find({device_, inode_});
  if (it == held_files().end() || --it->second.holders > 0) return;
  for (int fd : it->second.fds) ::close(fd);
  held_files().erase(it);
}

void StoreFileHold::ready() const {
  std::lock_guard lock(held_mutex());
  const auto it = held_files().find({device_, inode_});
  if (it == held_files().end() || !it->second.setting_up) return;
  ::flock(it->second.fds.front(), LOCK_UN);
  it->second.setting_up = false;
}

std::shared_ptr<const StoreFileHold> hold_store_file(const std::string& name, MadeFiles* made,
                                                     const std::function<void()>& before_making) {
  if (name == ":memory:" || starts_with(name, "file:")) return nullptr;
  const fs::path path(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0) {
      if (auto held = share_hold(named, nullptr)) return held;
      Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
      struct stat opened {};
      if (fd.get() < 0 && errno == ENOENT) continue;
      if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) return nullptr;
      if (auto held = share_hold(opened, &fd)) return held;
      if (!kept_as_opened(fd.get(), path, "store file")) continue;
      return start_hold(std::move(fd), opened);
    }
    if (errno != ENOENT) return nullptr;
    if (is_link(path)) throw dangling_link("store file", path);
    if (before_making) before_making();
    Making making;
    try {
      // Locked by every maker: another process opening the new store waits until it is set up.
      making = make_file(path, {}, true);
    } catch (const ConfigurationError&) {
      return nullptr;
    }
    if (making.outcome == MakeOutcome::there) continue;
    if (making.outcome == MakeOutcome::folder_missing) return nullptr;
    const int fd = making.fd.get();
    const bool for_made = making.locked && made != nullptr;
    auto held = start_hold(std::move(making.fd), making.identity, making.locked && !for_made);
    if (for_made) made->note_file(path, "store", fd, making.identity.st_dev, making.identity.st_ino, held);
    return held;
  }
  throw ServiceUnavailableError("The store file " + path.string() +
                                " was removed or replaced each time it was opened; try again");
}

FolderLock::FolderLock(const fs::path& folder) {
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vaxo_core
