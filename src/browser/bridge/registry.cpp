/*
 * Keeps the shared bridge registry file in the staged folder up to date across processes.
 * update_registry opens the staged folder as a descriptor, takes the flock that RegistryLock
 * holds, and reads config.json. It keeps only the entries whose port is not this bridge's own and
 * still accepts a loopback TCP connection within 100 ms, and it can append this bridge's port and
 * token. It then writes the result to a temporary file and renames that over config.json. Every
 * file operation goes through openat on the one directory descriptor, so the folder that
 * open_staged checked is the folder that gets written.
 */
#include "browser/bridge/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "browser/bridge/staging.hpp"

namespace agent::bridge {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each probe waits up to this long for a connect, so a rewrite that meets n unanswered entries can
// take up to about n times 100 ms.
constexpr auto kProbeTime = std::chrono::milliseconds(100);
// The lock is retried every 10 ms for about 2 s; a holder is a live process
// (the kernel drops the flock of one that died), so past that we give up
// instead of breaking in.
constexpr int kLockTries = 200;
constexpr auto kLockPause = std::chrono::milliseconds(10);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Error sys_error(const std::string& what, int err) {
  return os_error(what + ": " + std::strerror(err), err);
}

// The staged folder, opened without following a link, and only when it is
// this user's own private folder.
Result<int> open_staged(const std::filesystem::path& staged) {
  int fd = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys_error("cannot open the staged folder " + path_text(staged), errno);
  struct stat st {};
  // Rejects a folder owned by another user or with any group or other permission bit set; because
  // of O_NOFOLLOW, a link as the last component already fails at open.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Error("the staged folder " + path_text(staged) + " is not private to this user");
  }
  return fd;
}

// Holds the exclusive registry lock for its lifetime.
class RegistryLock {
 public:
  static Result<std::unique_ptr<RegistryLock>> take(int dir) {
    // Tries O_EXCL first and falls back to a plain open when the file exists, so the lock file
    // gets mode 0600 from whoever creates it, and neither open follows a link.
    int fd = ::openat(dir, "config.lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir, "config.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_error("cannot open the bridge registry lock", errno);
    auto lock = std::unique_ptr<RegistryLock>(new RegistryLock(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return Error("the bridge registry lock is not a regular file");
    }
    for (int tries = 0;; ++tries) {
      // Uses non-blocking attempts with pauses between them: with kLockTries at 200 and 10 ms
      // pauses, the loop makes 201 attempts over about 2 s before giving up.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
      if (errno != EWOULDBLOCK && errno != EINTR) return sys_error("cannot lock the bridge registry", errno);
      if (tries >= kLockTries) return Error("the bridge registry stayed locked by another process");
      std::this_thread::sleep_for(kLockPause);
    }
  }
  ~RegistryLock() { ::flock(fd_.get(), LOCK_UN); }

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  Fd fd_;
};

// A missing file, a link (refused by O_NOFOLLOW) or a read error all give nullopt, so
// update_registry treats an unreadable registry as an empty one.
std::optional<std::string> read_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<void> write_registry(int dir, const std::string& text) {
  // Under the lock nobody else writes the temporary file; a leftover from a
  // writer that died is ours to remove.
  if (::unlinkat(dir, "config.json.tmp", 0) != 0 && errno != ENOENT) {
    return sys_error("cannot replace config.json.tmp", errno);
  }
  {
    Fd fd(::openat(dir, "config.json.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return sys_error("cannot create config.json.tmp", errno);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sys_error("cannot write config.json.tmp", errno);
      off += static_cast<size_t>(n);
    }
  }
  // The rename replaces config.json in one step, so a reader sees either the old text or the new
  // text, never a partly written file.
  if (::renameat(dir, "config.json.tmp", dir, "config.json") != 0) {
    return sys_error("cannot rename config.json.tmp to config.json", errno);
  }
  return {};
}

Result<void> update_registry(const std::filesystem::path& staged, uint16_t port,
                             const std::string* token) {
  auto dir_fd = open_staged(staged);
  if (!dir_fd) return std::move(dir_fd).error();
  // Fd owns the directory descriptor from here on. It is closed on every return below, after the
  // lock (declared later, so destroyed first) has been released.
  Fd dir(*dir_fd);
  auto lock = RegistryLock::take(dir.get());
  if (!lock) return std::move(lock).error();

  JsonValue bridges = JsonValue::array();
  if (auto text = read_at(dir.get(), "config.json")) {
    for (auto& entry : registry_entries(*text)) {
      // Dead entries, malformed entries and any earlier entry for this bridge's port are dropped,
      // so registering again replaces the old entry instead of adding a second one.
      if (registry_entry_alive(entry, port)) bridges.push_back(std::move(entry));
    }
  }
  // A null token means unregistering: only the surviving live entries are written back.
  if (token) {
    JsonValue own = JsonValue::object();
    own["port"] = port;
    own["token"] = *token;
    bridges.push_back(std::move(own));
  }
  JsonValue registry = JsonValue::object();
  registry["bridges"] = std::move(bridges);
  return write_registry(dir.get(), to_json_compact(registry));
}

}  // namespace

std::vector<JsonValue> registry_entries(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return {};
  auto it = value->find("bridges");
  if (it != value->end() && it->is_array()) {
    return std::vector<JsonValue>(it->begin(), it->end());
  }
  if (value->contains("port")) return {std::move(*value)};
  return {};
}

bool registry_entry_alive(const JsonValue& entry, uint16_t own_port) {
  if (!entry.is_object()) return false;
  auto it = entry.find("port");
  if (it == entry.end() || !it->is_number_integer()) return false;
  uint64_t port;
  if (it->is_number_unsigned()) {
    port = it->get<uint64_t>();
  } else {
    int64_t p = it->get<int64_t>();
    // Negative and out-of-range ports count as dead; for example, 70000 passes the integer check
    // but fails the 65536 bound below.
    if (p < 0) return false;
    port = static_cast<uint64_t>(p);
  }
  if (port >= 65536 || port == own_port) return false;

  asio::io_context io;
  tcp::socket sock(io);
  bool done = false;
  boost::system::error_code result = asio::error::timed_out;
  sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                     [&](const boost::system::error_code& ec) {
                       done = true;
                       result = ec;
                     });
  // The probe runs on its own context, so it never touches a connection's context. A connect that
  // has not finished within kProbeTime leaves done false, and the port counts as dead.
  io.run_for(kProbeTime);
  boost::system::error_code ignored;
  sock.close(ignored);
  return done && !result;
}

Result<void> register_bridge(const std::filesystem::path& staged, uint16_t port,
                             const std::string& token) {
  return update_registry(staged, port, &token);
}

void unregister_bridge(const std::filesystem::path& staged, uint16_t port) {
  (void)update_registry(staged, port, nullptr);
}

}  // namespace agent::bridge
