// Env: every call into the operating system that the rest of the program
// makes. Default() is the real one; tests wrap it (EnvWrapper) to inject
// faults the OS will not produce on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "platform/fs.h"

namespace kelbrin::platform {

// A file open for writing. The destructor closes it if Close was not called
// (errors are then lost: call Close to see them).
class WritableFile : public Writer {
 public:
  virtual Result<void> Append(std::string_view data) = 0;
  Result<void> Write(std::string_view data) override { return Append(data); }
  virtual Result<void> Chmod(uint32_t mode) = 0;
  // Flushes the file's data to stable storage.
  virtual Result<void> Sync() = 0;
  // Asks the system to start writing what was appended so far to storage
  // without waiting for it, so that a later Sync of a large file has
  // little left to do. A hint: nothing is promised, no error is reported.
  virtual void StartWriteback() = 0;
  virtual Result<void> Close() = 0;
  virtual const std::string& Path() const = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  // The process-wide real environment. Never deleted.
  static Env* Default();

  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Reads a regular file without following a link at its last element:
  // ErrUnexpectedType for a link or anything but a regular file, ErrTooLarge
  // when it holds more than max_size bytes, else the open or read error.
  virtual Result<std::string> ReadRegularFile(const std::string& path, int64_t max_size) = 0;
  // Creates path and missing parents with mode (before umask); an existing
  // directory is fine.
  virtual Result<void> MkdirAll(const std::string& path, uint32_t mode) = 0;
  // Creates a new file dir/prefix + random + suffix with mode 0600.
  virtual Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir,
                                                           std::string_view prefix,
                                                           std::string_view suffix) = 0;
  // Opens path for appending, creating it with mode (before umask) when
  // missing. Every Append goes to the end of the file.
  virtual Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                           uint32_t mode) = 0;
  // Renames from over to, replacing a file there.
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  // Renames from to to unless something is at to: then ErrExist, and
  // nothing moves. Where the file system cannot refuse in the same step,
  // to is looked at just before the rename.
  virtual Result<void> RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Makes to a second name of the file from (a hard link; a link at from
  // is not followed). Fails where the file system has no hard links (as
  // between file systems): callers that can copy instead do so.
  virtual Result<void> Link(const std::string& from, const std::string& to) = 0;
  // Creates a new file at path with mode (before umask) and opens it for
  // writing; ErrExist when anything is there, a link included.
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                                uint32_t mode) = 0;
  // Removes a file or an empty directory.
  virtual Result<void> Remove(const std::string& path) = 0;
  // Sets the permission bits of path (links are followed).
  virtual Result<void> Chmod(const std::string& path, uint32_t mode) = 0;
  // Cuts a regular file (links followed) to size bytes, or extends it with
  // zero bytes.
  virtual Result<void> Truncate(const std::string& path, int64_t size) = 0;
  // Flushes a directory's entries (after a rename into it).
  virtual Result<void> SyncDir(const std::string& dir) = 0;
  // Flushes everything written so far to the file system that holds dir,
  // files and folders alike: one flush for many new files instead of one
  // each.
  virtual Result<void> SyncFileSystem(const std::string& dir) = 0;
  // Fills out from the cryptographic random source.
  virtual Result<void> RandomBytes(std::span<uint8_t> out) = 0;
  // Bytes an unprivileged program may still write on the file system that
  // holds path.
  virtual Result<int64_t> FreeSpace(const std::string& path) = 0;

  // Inspects path without following a symbolic link at its last element.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Opens a regular file for reading (links are followed).
  virtual Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) = 0;
  // Opens a directory; a symbolic link at the last element of path fails
  // with ErrUnexpectedType.
  virtual Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) = 0;
  // Removes path and everything below it without following links; a
  // missing path is fine.
  virtual Result<void> RemoveAll(const std::string& path) = 0;
  // Creates a new directory dir/prefix + random with mode 0700 and gives
  // its path.
  virtual Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) = 0;
  // The absolute, clean path of path with every symbolic link along it
  // resolved. ErrNotExist when path or one of its parents is missing.
  virtual Result<std::string> RealPath(const std::string& path) = 0;

  // Per-user directories: configuration ($XDG_CONFIG_HOME or ~/.config),
  // cache ($XDG_CACHE_HOME or ~/.cache) and home.
  virtual Result<std::string> UserConfigDir() = 0;
  virtual Result<std::string> UserCacheDir() = 0;
  virtual Result<std::string> UserHomeDir() = 0;
  virtual Result<std::string> Hostname() = 0;
  // True when standard input is a terminal (an interactive console; the
  // null device, also a character device, is none).
  virtual bool StdinIsTerminal() = 0;
};

// Forwards every call to a target; subclasses override what they fake.
// Directories it opens are the target's own, unwrapped.
class DirectoryWrapper : public Directory {
 public:
  explicit DirectoryWrapper(std::unique_ptr<Directory> target) : target_(std::move(target)) {}
  Directory& target() const { return *target_; }

  const std::string& Path() const override { return target_->Path(); }
  Result<std::vector<FileInfo>> List() override { return target_->List(); }
  Result<std::vector<std::string>> ListDirectories() override { return target_->ListDirectories(); }
  Result<std::unique_ptr<Directory>> OpenDir(std::string_view name) override {
    return target_->OpenDir(name);
  }
  Result<std::unique_ptr<Directory>> MakeDir(std::string_view name, uint32_t mode) override {
    return target_->MakeDir(name, mode);
  }
  Result<std::unique_ptr<ReadableFile>> OpenFile(std::string_view name) override {
    return target_->OpenFile(name);
  }
  Result<std::unique_ptr<WritableFile>> CreateFile(std::string_view name, uint32_t mode) override {
    return target_->CreateFile(name, mode);
  }
  Result<FileInfo> Lstat(std::string_view name) override { return target_->Lstat(name); }
  Result<void> Rename(std::string_view name, Directory& to, std::string_view to_name) override {
    return target_->Rename(name, to, to_name);
  }
  Result<void> Remove(std::string_view name) override { return target_->Remove(name); }
  Directory& Base() override { return target_->Base(); }

 private:
  std::unique_ptr<Directory> target_;
};

// Forwards every call to a target; subclasses override what they fake.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Result<std::string> ReadFile(const std::string& path) override { return target_->ReadFile(path); }
  Result<std::string> ReadRegularFile(const std::string& path, int64_t max_size) override {
    return target_->ReadRegularFile(path, max_size);
  }
  Result<void> MkdirAll(const std::string& path, uint32_t mode) override {
    return target_->MkdirAll(path, mode);
  }
  Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                   std::string_view suffix) override {
    return target_->CreateTemp(dir, prefix, suffix);
  }
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                   uint32_t mode) override {
    return target_->OpenAppend(path, mode);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  Result<void> RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_->RenameNoReplace(from, to);
  }
  Result<void> Link(const std::string& from, const std::string& to) override {
    return target_->Link(from, to);
  }
  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        uint32_t mode) override {
    return target_->CreateExclusive(path, mode);
  }
  Result<void> Remove(const std::string& path) override { return target_->Remove(path); }
  Result<void> Chmod(const std::string& path, uint32_t mode) override {
    return target_->Chmod(path, mode);
  }
  Result<void> Truncate(const std::string& path, int64_t size) override {
    return target_->Truncate(path, size);
  }
  Result<void> SyncDir(const std::string& dir) override { return target_->SyncDir(dir); }
  Result<void> SyncFileSystem(const std::string& dir) override {
    return target_->SyncFileSystem(dir);
  }
  Result<void> RandomBytes(std::span<uint8_t> out) override { return target_->RandomBytes(out); }
  Result<int64_t> FreeSpace(const std::string& path) override { return target_->FreeSpace(path); }
  Result<FileInfo> Lstat(const std::string& path) override { return target_->Lstat(path); }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    return target_->OpenRead(path);
  }
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    return target_->OpenDirectory(path);
  }
  Result<void> RemoveAll(const std::string& path) override { return target_->RemoveAll(path); }
  Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) override {
    return target_->MakeTempDir(dir, prefix);
  }
  Result<std::string> RealPath(const std::string& path) override { return target_->RealPath(path); }
  Result<std::string> UserConfigDir() override { return target_->UserConfigDir(); }
  Result<std::string> UserCacheDir() override { return target_->UserCacheDir(); }
  Result<std::string> UserHomeDir() override { return target_->UserHomeDir(); }
  Result<std::string> Hostname() override { return target_->Hostname(); }
  bool StdinIsTerminal() override { return target_->StdinIsTerminal(); }

 private:
  Env* target_;
};

// Replaces path with data as a whole: a temporary file prefix*suffix in the
// same directory, written, chmod'ed to mode, flushed, renamed over path, and
// the directory flushed. The temporary file is removed on every failure; the
// previous file is then untouched. Without durable nothing is flushed: a
// reader still sees the old or the new file whole, but a power failure may
// lose the change.
Result<void> ReplaceFile(Env& env, const std::string& path, std::string_view data, uint32_t mode,
                         std::string_view temp_prefix, std::string_view temp_suffix = "",
                         bool durable = true);

// At most the last n bytes of the file at path, read without loading the
// rest (a file growing meanwhile gives what it held when looked at).
Result<std::string> ReadTail(Env& env, const std::string& path, int64_t n);

// n random bytes as 2n lower-case hex digits.
Result<std::string> RandomHex(Env& env, size_t n);

}  // namespace kelbrin::platform
