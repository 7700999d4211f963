/*
 * Creates, moves aside and reads files with raw POSIX calls, returning errno values instead of
 * throwing; each call opens and closes its own descriptor.
 */
#include "common/owner_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"

namespace agent {

namespace fs = std::filesystem;

int create_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL with O_CREAT fails with EEXIST when anything, a link included, is already at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int e = write_all(fd, bytes);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) ::unlink(path.c_str());
  return e;
}

int move_aside(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  // k = 1 tries ".old", then ".old.2" up to ".old.9999"; RENAME_NOREPLACE makes each try atomic,
  // and only EEXIST moves on to the next name.
  for (int k = 1; k < 10000; ++k) {
    fs::path aside = path;
    aside += k == 1 ? std::string(".old") : ".old." + std::to_string(k);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int read_capped(const fs::path& path, size_t max_bytes, std::string& out, bool& cut) {
  out.clear();
  cut = false;
  // O_NONBLOCK keeps the open of a FIFO from blocking before fstat turns it away as not a regular
  // file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int bad = 0;
  if (::fstat(fd, &st) != 0) {
    bad = errno;
  } else if (!S_ISREG(st.st_mode)) {
    bad = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (bad) {
    const int e = bad;
    ::close(fd);
    return e;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    // Example: max_bytes 100 with 90 kept and 500 read appends 10 and sets cut; a file of exactly
    // max_bytes ends on a zero read with cut unset.
    const size_t room = max_bytes - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      cut = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace agent
