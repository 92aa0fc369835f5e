#pragma once
// What one command makes in a data folder while it may still take it back (`vaxo admin`: a
// command that fails leaves nothing it made): the folders it made (mkdir succeeded), the store
// and key files it made (held with flock(LOCK_EX) from the moment they appeared, so that no
// other process has read or written them: data_files.h), and the check values it recorded in
// the store for the key files it made. Used by one thread.
//
// take_back() removes a file only while the path still names the very file made (device and
// inode), and only once the check value recorded for it is gone from the store again (else the
// store would ask for a key that no longer exists); a folder only when it is empty. Files and
// folders that were there before, or that another process made, are never noted, so never
// touched. A MadeFiles that is neither kept nor taken back keeps everything when it ends.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vaxo_core {

class Database;

class MadeFiles {
 public:
  // A file or folder made: its path and what it is ("store", "token secret", "folder").
  struct Made {
    std::filesystem::path path;
    std::string what;
    std::string why_left = {};  // take_back: why it is still there
  };
  struct TakenBack {
    std::vector<Made> removed, left;
  };

  MadeFiles() = default;
  ~MadeFiles();
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;

  // For the makers. A folder made here (its parents first).
  void note_folder(const std::filesystem::path& folder);
  // A file made here, held with LOCK_EX on `fd`, which `keeper` keeps open.
  void note_file(const std::filesystem::path& path, std::string what, int fd, dev_t device, ino_t inode,
                 std::shared_ptr<const void> keeper);
  // Whether `path` is a file made here that is neither kept nor taken back.
  bool holds(const std::filesystem::path& path) const;
  // Before a check value for the key file `path` (held here) is recorded: how to take it out
  // of the store again. It throws when it cannot.
  void note_check(const std::filesystem::path& path, std::function<void(Database&)> withdraw);
  // Takes the noted check values out of `db`; one that fails keeps its key file. Never throws.
  void withdraw_checks(Database& db) noexcept;

  // What was made, folders first, in the order made.
  std::vector<Made> made() const;
  // Keeps everything: other processes may use it from now on.
  void keep();
  // Removes what can be proven made here (files deepest first, then folders, deepest first);
  // call it once every store connection of the process is closed. Gives what was removed and
  // what was left (with why), each in the order made; a file something else has since taken
  // the place of is in neither.
  TakenBack take_back();

 private:
  struct File {
    std::filesystem::path path;
    std::string what;
    int fd;
    dev_t device;
    ino_t inode;
    std::shared_ptr<const void> keeper;
    std::function<void(Database&)> withdraw;  // set while a check value is in the store
  };
  std::vector<std::filesystem::path> folders_;
  std::vector<File> files_;
};

}  // namespace vaxo_core
