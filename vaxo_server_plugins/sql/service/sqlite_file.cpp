#include "vaxo_server_plugins/sql/service/sqlite_file.h"

// The SQLite API as the rest of the plug-in sees it: SOCI's back end declares it in namespace
// sqlite_api, and a unity batch that included that first would leave a plain <sqlite3.h> empty.
#include <soci/sqlite3/soci-sqlite3.h>

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vaxo_core/setting_values.h"
#include "vaxo_core/descriptor.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql::service::detail {
namespace {

namespace fs = std::filesystem;

// The longest file name SQLite's unix VFS opens (MAX_PATHNAME); longer ones fail there only
// after the folders were made.
constexpr std::size_t kMaxSqlitePath = 511;

constexpr const char* kNotAllowed = "SQLite database path is not allowed";
constexpr const char* kOutside = "SQLite database path must lie inside the configured SQLite folder";

bool is_uuid_text(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

using vaxo_core::Descriptor;

// The root folder as resolved for one value of the setting, held open.
struct Root {
  std::string setting;  // the value it was resolved from
  std::string path;     // symbolic links resolved
  Descriptor folder;
};

std::mutex root_mutex;
std::shared_ptr<const Root> resolved_root;  // guarded by root_mutex

// The root last resolved for `setting`, not looked at again; nullptr when there is none.
std::shared_ptr<const Root> held_root(const char* setting) {
  std::lock_guard lock(root_mutex);
  return resolved_root && resolved_root->setting == setting ? resolved_root : nullptr;
}

std::shared_ptr<const Root> root_for(const char* setting) {
  std::shared_ptr<const Root> root;
  {
    std::lock_guard lock(root_mutex);
    root = resolved_root;
  }
  // Kept while the setting names the folder held open, and that folder was not removed (moved,
  // replaced, or linked elsewhere, the setting names another).
  struct stat info{}, held{};
  if (root && root->setting == setting && ::stat(setting, &info) == 0 && ::fstat(root->folder.get(), &held) == 0 &&
      held.st_nlink > 0 && info.st_dev == held.st_dev && info.st_ino == held.st_ino)
    return root;

  constexpr const char* kMissing =
      "SQLite databases are not available: the folder named by VAXO_SQLITE_ROOT does not exist";
  char resolved_text[PATH_MAX];
  if (::realpath(setting, resolved_text) == nullptr) throw ArgumentError(kMissing);
  auto fresh = std::make_shared<Root>();
  fresh->setting = setting;
  fresh->path = resolved_text;
  fresh->folder = Descriptor(::open(resolved_text, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fresh->folder.get() < 0) throw ArgumentError(kMissing);
  std::lock_guard lock(root_mutex);
  resolved_root = fresh;
  return fresh;
}

std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

enum class Walk { plain, link };

// An existing file below `folder` reached through plain folders, in one look-up: no part
// (the file included) a link, none "..". Anything else (a part missing, a link, a kernel
// without openat2) answers false and is looked at part by part.
bool existing_plain_file(int folder, const std::vector<std::string_view>& folders, std::string_view file) {
  std::string relative;
  for (const std::string_view part : folders) (relative += part) += '/';
  relative += file;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// An existing file at the absolute `path` reached through plain folders from "/", in one
// look-up: no part of it a link (so `path` is also its resolved name), none "..".
bool existing_plain_path(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// Goes from `folder` down `folders` (each opened without following a link; a missing one made,
// mode 0700) and looks at `file` in the last one. `link` when a part is a link or not a folder.
Walk walk(int folder, const std::vector<std::string_view>& folders, std::string_view file) {
  Descriptor current;
  int at = folder;
  for (const std::string_view part : folders) {
    const std::string name(part);
    // Not O_PATH: with it a link would be opened as itself rather than refused.
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST)
        throw ArgumentError("SQLite database folder is not available");
      next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Walk::link;
      throw ArgumentError("SQLite database folder is not available");
    }
    current = Descriptor(next);
    at = next;
  }
  struct stat info{};
  const std::string name(file);
  if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) return Walk::link;
  return Walk::plain;
}

// `relative` split into folders and file when it is plain: no "." or "..", not empty.
bool plain_parts(std::string_view relative, std::vector<std::string_view>& folders, std::string_view& file) {
  folders = split_parts(relative);
  if (folders.empty()) return false;
  for (const std::string_view part : folders)
    if (part == "." || part == "..") return false;
  file = folders.back();
  folders.pop_back();
  return true;
}

// The full name of `file` when it is a plain name in the owner's folder under `root_path`
// (relative, or absolute inside that folder; no "." or ".." part) and not too long for SQLite:
// the folder's name and the name's parts joined. nullopt otherwise, and for an owner whose ids
// are no folder names.
std::optional<std::string> placed_plainly(const std::string& root_path, const std::string& file,
                                          const DatabaseOwner* owner) {
  if (owner != nullptr && (!is_uuid_text(owner->client_id) || !is_uuid_text(owner->user_id))) return std::nullopt;
  std::string prefix = root_path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (owner != nullptr) (((prefix += owner->client_id) += '/') += owner->user_id) += '/';
  std::string_view relative;
  if (file.front() != '/') {
    relative = file;
  } else if (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0) {
    relative = std::string_view(file).substr(prefix.size());
  }
  // Its non-empty parts joined by "/" (as plain_parts reads them), none "." or "..".
  bool any = false;
  std::size_t at = 0;
  while (at < relative.size()) {
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    const std::string_view part = relative.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    if (any) prefix += '/';
    prefix += part;
    any = true;
  }
  if (!any || prefix.size() > kMaxSqlitePath) return std::nullopt;
  return prefix;
}

// The default VFS, which the placed-file VFS hands everything but full names of placed files.
sqlite_api::sqlite3_vfs* g_base_vfs = nullptr;

// Whether `name` has the form of a placed file's name: absolute, no empty, "." or ".." part.
bool placed_form(const char* name) {
  if (name == nullptr || name[0] != '/') return false;
  for (const char* at = name; *at != '\0'; ++at) {
    if (*at != '/') continue;
    const char* part = at + 1;
    if (*part == '/' || *part == '\0') return false;
    if (part[0] == '.' && (part[1] == '/' || part[1] == '\0')) return false;
    if (part[0] == '.' && part[1] == '.' && (part[2] == '/' || part[2] == '\0')) return false;
  }
  return true;
}

// A placed file's name is already its full name, links resolved: SQLite's own resolution
// would look at every folder of it again.
int placed_full_pathname(sqlite_api::sqlite3_vfs*, const char* name, int size, char* out) {
  if (!placed_form(name)) return g_base_vfs->xFullPathname(g_base_vfs, name, size, out);
  const std::size_t length = std::strlen(name);
  if (size < 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

}  // namespace

const char* placed_file_vfs() {
  static const char* const name = []() -> const char* {
    // Memory statistics put one process-wide mutex around every allocation of every
    // connection; nothing reads them. Turned off before SQLite initialises, also when the
    // store is not SQLite (refused, harmlessly, once it has).
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    static sqlite_api::sqlite3_vfs vfs;
    g_base_vfs = sqlite_api::sqlite3_vfs_find(nullptr);
    if (g_base_vfs == nullptr) return nullptr;
    vfs = *g_base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "unix-placed";
    vfs.xFullPathname = placed_full_pathname;
    return sqlite_api::sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

std::string sqlite_file(const std::string& path, const DatabaseOwner* owner) {
  // Read as the start-up check reads it: blanks around the folder are no part of it.
  const char* root_env = std::getenv("VAXO_SQLITE_ROOT");
  const std::string_view root_text = vaxo_core::setting_text(root_env != nullptr ? root_env : "");
  if (root_text.empty())
    throw ArgumentError("SQLite databases are not enabled on this server (VAXO_SQLITE_ROOT is not set)");
  const std::string root_trimmed = root_text.size() == std::strlen(root_env) ? std::string() : std::string(root_text);
  const char* root_setting = root_trimmed.empty() ? root_env : root_trimmed.c_str();
  // "sqlite:///name.db": the path after the authority's "/" is the file.
  std::string file = path.empty() ? std::string() : percent_decode(path.substr(1));
  if (file.empty() || file == ":memory:") return ":memory:";
  if (file.find('"') != std::string::npos || file.find('\0') != std::string::npos || file.rfind("file:", 0) == 0)
    throw ArgumentError(kNotAllowed);
  // A setting that is its own resolved name (absolute, no link, no "." or ".."): the folder it
  // names is the one its text leads to, so a plain name whose whole path, from "/", holds no
  // link is placed by that one look-up, without looking at the held root again. Anything else
  // is placed from the checked root below.
  if (const std::shared_ptr<const Root> held = held_root(root_setting); held && held->path == held->setting) {
    if (std::optional<std::string> placed = placed_plainly(held->path, file, owner);
        placed && existing_plain_path(*placed))
      return *placed;
  }
  const std::shared_ptr<const Root> root = root_for(root_setting);

  // The folder's parts below the root, and the folder itself.
  std::vector<std::string_view> owner_parts;
  std::string base = root->path;
  if (owner != nullptr) {
    if (!is_uuid_text(owner->client_id) || !is_uuid_text(owner->user_id))
      throw ArgumentError("SQLite database folder is not available");
    owner_parts = {owner->client_id, owner->user_id};
    if (base.back() != '/') base += '/';
    base += owner->client_id;
    base += '/';
    base += owner->user_id;
  }
  const std::string folder_prefix = base.back() == '/' ? base : base + '/';

  // Most names are plain ones in the folder: looked at part by part from the root's handle,
  // links not followed. A relative name lies in the folder; an absolute one must name a file
  // in it.
  std::string_view relative;
  if (file.front() != '/') {
    relative = file;
  } else if (file.size() > folder_prefix.size() && file.compare(0, folder_prefix.size(), folder_prefix) == 0) {
    relative = std::string_view(file).substr(folder_prefix.size());
  }
  std::vector<std::string_view> folders;
  std::string_view name;
  if (!relative.empty() && plain_parts(relative, folders, name)) {
    std::string joined = folder_prefix;
    for (const std::string_view part : folders) (joined += part) += '/';
    joined += name;
    if (joined.size() > kMaxSqlitePath) throw ArgumentError("SQLite database path is too long");
    std::vector<std::string_view> from_root = owner_parts;
    from_root.insert(from_root.end(), folders.begin(), folders.end());
    if (existing_plain_file(root->folder.get(), from_root, name) || walk(root->folder.get(), from_root, name) == Walk::plain)
      return joined;
  }

  // Any other name (with "." or "..", through a link, or another spelling of the root) is
  // resolved: symbolic links of every part that exists, so a link cannot lead outside.
  const std::string candidate = file.front() == '/' ? file : folder_prefix + file;
  std::string resolved;
  char resolved_text[PATH_MAX];
  if (::realpath(candidate.c_str(), resolved_text) != nullptr) {
    resolved = resolved_text;
  } else {
    // Not there (yet): the parts that exist are resolved and the rest appended.
    std::error_code ec;
    resolved = fs::weakly_canonical(candidate, ec).string();
    if (ec) throw ArgumentError(kNotAllowed);
  }
  if (resolved.size() <= folder_prefix.size() || resolved.compare(0, folder_prefix.size(), folder_prefix) != 0)
    throw ArgumentError(kOutside);
  if (resolved.size() > kMaxSqlitePath) throw ArgumentError("SQLite database path is too long");
  // Its missing folders are made as above; a link put there meanwhile is refused.
  if (!plain_parts(std::string_view(resolved).substr(folder_prefix.size()), folders, name)) throw ArgumentError(kNotAllowed);
  std::vector<std::string_view> from_root = owner_parts;
  from_root.insert(from_root.end(), folders.begin(), folders.end());
  if (walk(root->folder.get(), from_root, name) != Walk::plain) throw ArgumentError(kNotAllowed);
  return resolved;
}

}  // namespace vaxo_server_plugins::sql::service::detail
