#include "vaxo_core/made_files.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vaxo_core/data_files.h"

namespace vaxo_core {

namespace fs = std::filesystem;

MadeFiles::~MadeFiles() { keep(); }

void MadeFiles::note_folder(const fs::path& folder) { folders_.push_back(folder); }

void MadeFiles::note_file(const fs::path& path, std::string what, int fd, dev_t device, ino_t inode,
                          std::shared_ptr<const void> keeper) {
  files_.push_back({path, std::move(what), fd, device, inode, std::move(keeper), {}});
}

bool MadeFiles::holds(const fs::path& path) const {
  for (const File& file : files_)
    if (file.path == path) return true;
  return false;
}

void MadeFiles::note_check(const fs::path& path, std::function<void(Database&)> withdraw) {
  for (File& file : files_)
    if (file.path == path) file.withdraw = std::move(withdraw);
}

void MadeFiles::withdraw_checks(Database& db) noexcept {
  for (File& file : files_) {
    if (!file.withdraw) continue;
    try {
      file.withdraw(db);
      file.withdraw = nullptr;
    } catch (...) {
      // Still in the store: the key file stays (take_back says so).
    }
  }
}

std::vector<MadeFiles::Made> MadeFiles::made() const {
  std::vector<Made> out;
  for (const fs::path& folder : folders_) out.push_back({folder, "folder"});
  for (const File& file : files_) out.push_back({file.path, file.what});
  return out;
}

void MadeFiles::keep() {
  for (File& file : files_) {
    // The store's descriptor may stay open with its connections: the lock goes now.
    ::flock(file.fd, LOCK_UN);
    file.keeper.reset();
  }
  files_.clear();
  folders_.clear();
}

MadeFiles::TakenBack MadeFiles::take_back() {
  TakenBack out;
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    File& file = *it;
    if (file.withdraw) {
      out.left.push_back({file.path, file.what, "its check value could not be taken out of the store"});
    } else {
      FolderLock lock(file.path.parent_path());
      struct stat now {};
      // Still the file made here (not one put in its place since): no other process has used
      // it, as every other waits for the lock held on it from the start.
      if (::lstat(file.path.c_str(), &now) == 0 && now.st_dev == file.device && now.st_ino == file.inode) {
        if (::unlink(file.path.c_str()) == 0) out.removed.push_back({file.path, file.what});
        else out.left.push_back({file.path, file.what, std::strerror(errno)});
      }
    }
    // Closing the descriptor ends the lock; a process waiting for it finds the file gone.
    ::flock(file.fd, LOCK_UN);
    file.keeper.reset();
  }
  files_.clear();
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    if (::rmdir(it->c_str()) == 0) {
      out.removed.push_back({*it, "folder"});
      continue;
    }
    const int error = errno;
    if (error == ENOENT) continue;
    out.left.push_back({*it, "folder", error == ENOTEMPTY || error == EEXIST ? "it is not empty" : std::strerror(error)});
    break;  // a folder that is left keeps its parents
  }
  folders_.clear();
  // In the order made.
  std::reverse(out.removed.begin(), out.removed.end());
  std::reverse(out.left.begin(), out.left.end());
  return out;
}

}  // namespace vaxo_core
