/*
 * Wraps POSIX calls for reading, writing and appending files and for creating directories,
 * reporting failures as os_error values that carry the path and errno. Fd closes a descriptor when
 * it leaves scope, and its close method lets the writers see close errors before reporting
 * success. The write functions open with O_NOFOLLOW, so a symbolic link as the last path component
 * makes the open fail. write_file_atomic writes a uniquely named sibling, syncs it and renames it
 * over the target.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace agent {
namespace {

// "<path>: <the system's text>", with the error number kept.
Error path_error(const std::filesystem::path& path, int err) {
  return os_error(path.string() + ": " + std::strerror(err), err);
}

// Owns one descriptor; a negative value means nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, answering the close's errno (0 on success).
  int close() {
    // fd_ is cleared before closing, so the destructor never closes the same number a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Combines the process id with a 64-bit value from a per-thread generator. O_EXCL in
// write_file_atomic makes a name clash fail instead of reusing an existing file.
std::string temp_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(gen()));
  return buf;
}

}  // namespace

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // Writes in place: the file is truncated first, so a failed write leaves it short or empty,
  // unlike write_file_atomic.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return path_error(path, errno);
  if (int err = write_all(fd.get(), data)) return path_error(path, err);
  if (int err = fd.close()) return path_error(path, err);
  return {};
}

// Trailing slashes are removed but a lone "/" is kept, so "/a/b//" gives "/a/b".
std::filesystem::path without_trailing_separators(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s);
}

// "/a/b/" gives "/a", a plain name such as "a" gives the empty path, and "" or "/" have no parent.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& p) {
  std::filesystem::path t = without_trailing_separators(p);
  if (t.empty() || t == "/") return std::nullopt;
  return t.parent_path();
}

// Returns 0 or the errno of the failing write. Short writes are continued, and EINTR is retried.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return path_error(path, errno);
  struct stat st {};
  // fstat rejects directories up front and sizes the reservation. The loop still reads to end of
  // file, so a file reporting size 0 is read in full.
  if (::fstat(fd.get(), &st) != 0) return path_error(path, errno);
  if (S_ISDIR(st.st_mode)) return path_error(path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += temp_suffix();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return path_error(path, errno);
  int err = write_all(fd.get(), data);
  // fsync runs before the rename, so the data is on disk before the target name points at the new
  // file.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  int close_err = fd.close();
  if (err == 0) err = close_err;
  // rename() replaces a link at the path itself and never writes through it.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // Any failure removes the temporary file and reports the error under the target path.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return path_error(path, err);
  }
  return {};
}

Result<void> append_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return path_error(path, errno);
  if (int err = write_all(fd.get(), data); err != 0) return path_error(path, err);
  if (int err = fd.close(); err != 0) return path_error(path, err);
  return {};
}

Result<void> make_dirs(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path sofar;
  // Creates each prefix in turn, so "a/b" makes "a" and then "a/b". An existing directory counts
  // as success, and an existing non-directory reports ENOTDIR.
  for (const auto& part : path) {
    sofar /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    if (::mkdir(sofar.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return path_error(sofar, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// Accepts only a single path component: no "/", no NUL, and neither "." nor "..".
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace agent
