/*
 * Owner-only file helpers that report failure as an errno value and success as 0, never throwing:
 * make_owner_dirs builds a missing folder chain with mode 0700, create_new_file writes bytes into
 * a file that must not exist yet (mode 0600), move_aside renames an existing path to a free ".old"
 * name, and read_capped reads a regular file up to a byte limit.
 */
#include "controller/run_script/owner_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace agent {

namespace fs = std::filesystem;

// Recurses up to the nearest existing ancestor and creates each missing level on the way back
// down; an existing non-folder gives ENOTDIR, and EEXIST from mkdir counts as success.
int make_owner_dirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int e = make_owner_dirs(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

int create_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes any existing entry at the path an EEXIST failure, so nothing already there is
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed write or close unlinks the file, so no partly written file is left behind.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return e;
  }
  return 0;
}

int move_aside(const fs::path& path) {
  struct stat st;
  // lstat, so a symbolic link is itself moved aside; a missing path means nothing to move.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  for (int k = 1; k < 10000; ++k) {
    fs::path aside = path;
    aside += k == 1 ? std::string(".old") : ".old." + std::to_string(k);
    // RENAME_NOREPLACE fails with EEXIST instead of replacing an earlier copy, so the loop tries
    // ".old", ".old.2", ".old.3" up to ".old.9999", then gives EEXIST.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int read_capped(const fs::path& path, size_t max_bytes, std::string& out, bool& cut) {
  out.clear();
  cut = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test below then refuses.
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
    // With max_bytes 100000 and two 65536-byte reads, the second leaves room 34464, so 34464 bytes
    // are kept and cut is set; a file of exactly max_bytes ends on the zero read with cut false.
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
