#pragma once
// The store file and the key files of a data folder, made and read so that a process that may
// take back what it made (`vaxo admin`: a command that fails leaves nothing it made) never
// takes back a file another process has read or written.
//
// A file is written whole aside (O_EXCL, mode 0600) and linked into place (link(2) fails when
// the name is taken, a dangling link included), so it appears complete or not at all and never
// over another. A file aside is named "<name>.tmp.<pid>.<random>" and is made under the folder's
// lock and held with flock(LOCK_EX) by its maker until it is put in place or removed, so that a
// later process can tell one whose maker was killed (remove_abandoned_aside_files). A maker that may take it back (one given a MadeFiles) links it in already
// holding flock(LOCK_EX) on it and keeps that lock until it keeps the file or removes it. Every
// process that opens an existing data file first takes LOCK_SH on it, which waits for that
// decision, and then checks that the path still names the file it opened (else the maker took
// it back, or `vaxo admin rotate-token-secret` put another in its place, and it starts again).
// A file its maker kept is never removed afterwards, so no lock is held past that check. While
// a file is removed or replaced, its folder is locked (flock on the folder), so a removal never
// takes a file put in its place in the meantime.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_core/descriptor.h"

namespace vaxo_core {

class MadeFiles;

// How long a reader waits for the maker of a data file to keep it or take it back.
inline constexpr std::chrono::seconds kMakerWait{30};

// The outcome of make_data_file.
enum class MakeOutcome {
  made,           // this call made it
  there,          // a file (or a link) of that name is there
  folder_missing  // its folder is gone (removed by a command that took it back)
};

// Makes `path` with `content` (mode 0600) unless the name is taken. With `made`, the file is
// held for the maker (LOCK_EX) and noted there as `what` ("token secret"), until it keeps the
// file or takes it back. Throws ConfigurationError naming the file when it cannot be written.
MakeOutcome make_data_file(const std::filesystem::path& path, std::string_view content, MadeFiles* made = nullptr,
                           std::string_view what = {});

// A file made aside for `path` (see the top of this file): its name and its descriptor, open for
// reading and writing and held with LOCK_EX where the file system has locks. Throws
// ConfigurationError naming `path` when it cannot be made; ENOENT (its folder gone) is told by
// `fd` staying closed.
struct AsideFile {
  std::filesystem::path path;
  Descriptor fd;
};
AsideFile make_aside_file(const std::filesystem::path& path);

// Removes, under the folder's lock, the files aside of the store and key files in `folder` whose
// maker is gone (a killed command): only names of that form, and only a file whose lock nobody
// holds (its maker held it from the moment it was made). Never throws.
void remove_abandoned_aside_files(const std::filesystem::path& folder) noexcept;

// The text of the data file `path` once its maker kept it; nothing when there is none. Throws
// ConfigurationError naming `what` ("key file") and the path when it cannot be read or is a link
// to a missing file, and ServiceUnavailableError when its maker decides nothing within
// kMakerWait.
std::optional<std::string> read_data_file(const std::filesystem::path& path, std::string_view what);

// The hold of a process on an SQLite store file: a descriptor of it, open while any connection
// of the process may use the file. SQLite locks with POSIX record locks, which a process loses on
// closing any descriptor of the file, so the descriptors of one file are shared by every holder
// in the process and closed once the last holder is gone.
class StoreFileHold {
 public:
  StoreFileHold(dev_t device, ino_t inode, int fd) : device_(device), inode_(inode), fd_(fd) {}
  ~StoreFileHold();
  StoreFileHold(const StoreFileHold&) = delete;
  StoreFileHold& operator=(const StoreFileHold&) = delete;
  int fd() const { return fd_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // The store on a file made here is set up (journal mode, tables): other processes waiting to
  // open it may go on, unless it is held for a MadeFiles (which lets them go when it decides).
  void ready() const;

 private:
  dev_t device_;
  ino_t inode_;
  int fd_;
};

// The hold on the SQLite store file `path`, made (mode 0600, held for `made` as "store" when
// given, else until its store is ready()) when missing, else once its maker let it go. nullptr
// for ":memory:" and "file:" names and when the file cannot be made or opened (SQLite's own open
// then says why). `before_making`, when given, is called each time just before the file would be
// made, and throws to refuse that. Throws ConfigurationError when the path is a link to a missing
// file, ServiceUnavailableError when its maker decides nothing within kMakerWait.
std::shared_ptr<const StoreFileHold> hold_store_file(const std::string& path, MadeFiles* made = nullptr,
                                                     const std::function<void()>& before_making = {});

// flock(LOCK_EX) on a folder while a file in it is removed or replaced; nothing when the folder
// cannot be opened.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vaxo_core
