/*
 * Runs a standalone test loop for the browser bridge. run_bridge_harness checks for a display and
 * claims a pid file so only one harness runs. It stages the extension folder, opens a loopback
 * listener with a fresh token, registers it, relaunches Chrome with the staged extension, and then
 * hands the listener to serve_bridge_test. That loop admits one connection at a time through
 * accept_bridge_socket and answers each "save" message by writing an iteration_N folder under
 * debug/. It polls the Ctrl-C check whenever accepting or reading idles, and carries the iteration
 * counter across reconnections.
 */
#include "browser/bridge/bridge_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "browser/bridge/admission.hpp"
#include "browser/bridge/registry.hpp"
#include "browser/bridge/staging.hpp"
#include "browser/launch/discovery.hpp"
#include "browser/launch/launch.hpp"
#include "browser/launch/profile.hpp"
#include "browser/bridge/take_chrome.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"

namespace agent::bridge {

namespace fs = std::filesystem;

namespace {

// "<what>: <the system's text>", with the error number kept.
Error harness_os_error(const std::string& what, int err) {
  return os_error(what + ": " + std::strerror(err), err);
}

std::string read_fd(int fd) {
  std::string out;
  char buf[64];
  // Reads from the start whatever the descriptor's current offset. Reading stops just past 64
  // bytes, at end of file, or on any error other than EINTR.
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64) break;  // a pid file is short; more is not ours
  }
  return out;
}

// The pid holding a write lock on the whole file, or 0 when none does.
pid_t lock_holder(int fd) {
  // A whole-file write lock (l_start and l_len zero) is queried with F_GETLK, which reports a
  // conflicting lock held by another process; a failed query counts as no holder.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) != 0) return 0;
  return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

// Makes a non-blocking try for a whole-file write lock. fcntl record locks belong to the process
// and are dropped when it closes any descriptor of the file or exits.
bool try_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// Milliseconds of a timing member: rounded half away from zero, clamped.
int64_t millis(const JsonValue& timings, const char* key) {
  // A missing member, a non-number or NaN gives 0. For example, 12.5 gives 13 and -2.5 gives -3.
  if (!timings.is_object()) return 0;
  auto it = timings.find(key);
  if (it == timings.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // As a double, 9223372036854775807.0 rounds up to 2^63, so >= catches every value the cast could
  // not hold.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// The frame count is 1 when it is absent, negative, fractional or not a number; an explicit 0
// stays 0.
uint64_t frames_of(const JsonValue& timings) {
  if (!timings.is_object()) return 1;
  auto it = timings.find("frames");
  if (it == timings.end()) return 1;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v >= 0 ? static_cast<uint64_t>(v) : 1;
  }
  return 1;
}

bool has_headless(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--headless" || a.rfind("--headless=", 0) == 0) return true;
  return false;
}

}  // namespace

fs::path bridge_test_pid_path() {
  fs::path dest = default_bridge_dest();
  fs::path parent = dest.parent_path();
  // The pid file sits beside the default staging destination, or inside it when that path has no
  // parent.
  return (parent.empty() ? dest : parent) / "bridge-test.pid";
}

std::optional<uint32_t> parse_pid_text(std::string_view text) {
  // Surrounding whitespace and one leading '+' are allowed. An empty text, any other non-digit, or
  // a value above 4294967295 gives nullopt.
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v > 4294967295ull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

Result<PidFileClaim> PidFileClaim::claim(const fs::path& path, std::chrono::milliseconds wait) {
  // The parent directories are created first so that the O_CREAT open can succeed.
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(parent.string() + ": " + ec.message(), ec.value());
  }
  // O_NOFOLLOW makes the open fail when the last path component is a symlink; mode 0600 applies
  // only when the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return harness_os_error(path.string(), errno);
  if (!try_lock(fd)) {
    // A live harness holds the file. Signal it only when the holder of the
    // lock is the process the file records.
    pid_t holder = lock_holder(fd);
    std::optional<uint32_t> recorded = parse_pid_text(read_fd(fd));
    // SIGTERM is sent only when the recorded pid equals the lock holder, is above 1, is not this
    // process and still has a /proc entry. This keeps a stale or rewritten file from aiming the
    // signal at an unrelated process.
    if (holder > 1 && recorded && static_cast<pid_t>(*recorded) == holder && holder != ::getpid() &&
        fs::exists(fs::path("/proc") / std::to_string(holder))) {
      ::kill(holder, SIGTERM);
    }
    // Retries every 50 ms until the lock is free or `wait` runs out. On a timeout the descriptor
    // is closed and EWOULDBLOCK is reported.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!try_lock(fd)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return os_error("another bridge_test still holds " + path.string(), EWOULDBLOCK);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string own = std::to_string(::getpid());
  // Truncates, rewinds and writes this pid. The errno of a failed truncate or seek, or the nonzero
  // return of write_all, becomes the error.
  int err = ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0 ? errno : write_all(fd, own);
  if (err != 0) {
    ::close(fd);
    return harness_os_error(path.string(), err);
  }
  // The descriptor stays open inside the claim, and that is what keeps the lock held.
  return PidFileClaim(fd, path);
}

// A moved-from claim holds -1, so only one destructor closes the descriptor.
PidFileClaim::PidFileClaim(PidFileClaim&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

// Destruction closes the descriptor, which drops the lock, but leaves the file in place; only
// release removes it.
PidFileClaim::~PidFileClaim() {
  if (fd_ >= 0) ::close(fd_);
}

void PidFileClaim::release() {
  if (fd_ < 0) return;
  std::error_code ec;
  // The file is removed before the descriptor closes, so the lock is still held while the path
  // goes away.
  fs::remove(path_, ec);
  ::close(fd_);
  fd_ = -1;
}

// An unreadable directory gives 1. Only entries named iteration_ followed by digits (one leading
// '+' allowed) count; numbers too large for uint64 are skipped. For example, iteration_3 and
// iteration_+10 give 11.
uint64_t next_iteration_number(const fs::path& debug_dir) {
  std::error_code ec;
  fs::directory_iterator it(debug_dir, ec);
  if (ec) return 1;
  uint64_t best = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = to_valid_utf8(it->path().filename().string());
    constexpr std::string_view prefix = "iteration_";
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
    uint64_t v = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (r.ec != std::errc()) continue;
    best = std::max(best, v);
  }
  // Past the largest number nothing is free: stay there (every save then fails).
  return best == std::numeric_limits<uint64_t>::max() ? best : best + 1;
}

std::pair<JsonValue, uint64_t> handle_save_request(const JsonValue& message, const JsonValue& id,
                                                   uint64_t n, std::FILE* out) {
  // dir is the relative name used in replies and in the output line; folder is the same path built
  // for the filesystem.
  const std::string dir = "debug/iteration_" + std::to_string(n);
  auto failed = [&](const std::string& why) {
    JsonValue reply = JsonValue::object();
    reply["id"] = id;
    reply["error"] = "could not write " + dir + ": " + why;
    return std::make_pair(reply, n);
  };
  // The maximum number is never used for a folder, which matches the value next_iteration_number
  // stays at.
  if (n == std::numeric_limits<uint64_t>::max()) return failed("no iteration number left");
  fs::path folder = fs::path("debug") / ("iteration_" + std::to_string(n));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed(ec.message());

  const std::string url = string_member(message, "url");
  const std::string summary = string_member(message, "summary");
  // Timings is null when absent, so millis gives 0 and frames_of gives 1.
  JsonValue timings = message.is_object() && message.contains("timings") ? message["timings"] : JsonValue();
  const int64_t total = millis(timings, "total_ms"), settle = millis(timings, "settle_ms"),
                scan = millis(timings, "scan_ms"), shot = millis(timings, "shot_ms");
  const uint64_t frames = frames_of(timings);
  std::string header = "# " + url + "\n# " + summary + "\n# " + std::to_string(total) + " ms: settle " +
                       std::to_string(settle) + ", read " + std::to_string(scan) + ", picture " +
                       std::to_string(shot) + ", " + std::to_string(frames) + " frame(s)\n\n";
  // tree.txt starts with a three-line header and a blank line, then the tree text. The header is
  // "# <url>", "# <summary>", and for example "# 120 ms: settle 40, read 30, picture 50, 1
  // frame(s)".
  if (auto r = write_whole_file(folder / "tree.txt", header + string_member(message, "tree") + "\n", 0644); !r)
    return failed(r.error().message);

  if (message.is_object()) {
    auto shot_it = message.find("screenshot");
    // The screenshot is optional. When present it must be canonical standard base64, or the save
    // fails after tree.txt has been written.
    if (shot_it != message.end() && shot_it->is_string()) {
      auto bytes = base64_decode(shot_it->get_ref<const std::string&>(), Base64Alphabet::Standard,
                                 Base64Padding::Canonical);
      if (!bytes) return failed("the screenshot is not canonical base64");
      if (auto r = write_whole_file(folder / "annotated_screenshot.jpg", *bytes, 0644); !r)
        return failed(r.error().message);
    }
  }

  JsonValue hits_out = JsonValue::object();
  if (message.is_object()) {
    auto hits = message.find("hits");
    if (hits != message.end() && hits->is_array()) {
      // Each hit is a [key, value] pair whose key must be a non-negative integer, written as
      // decimal text. So [[3, x], ["a", y], [-1, z]] keeps only "3", and a repeated key keeps its
      // last value.
      for (const JsonValue& pair : *hits) {
        if (!pair.is_array() || pair.size() < 2) continue;
        const JsonValue& key = pair[0];
        std::string k;
        if (key.is_number_unsigned()) k = std::to_string(key.get<uint64_t>());
        else if (key.is_number_integer() && key.get<int64_t>() >= 0) k = std::to_string(key.get<int64_t>());
        else continue;
        hits_out[k] = pair[1];
      }
    }
  }
  JsonValue hits_file = JsonValue::object();
  // dpr is copied as given, or set to 1.0 when the message has none.
  if (message.is_object() && message.contains("dpr")) hits_file["dpr"] = message["dpr"];
  else hits_file["dpr"] = 1.0;
  hits_file["hits"] = std::move(hits_out);
  if (auto r = write_whole_file(folder / "hits.json", to_json_compact(hits_file), 0644); !r)
    return failed(r.error().message);

  // Prints one line per save. The page-supplied summary and url pass through terminal_text first;
  // the folder name and the numbers do not.
  std::string line = dir + "  " + std::to_string(total) + " ms (settle " + std::to_string(settle) + ", read " +
                     std::to_string(scan) + ", picture " + std::to_string(shot) + ")  " + terminal_text(summary) +
                     "  " + terminal_text(url) + "\n";
  std::fputs(line.c_str(), out);
  std::fflush(out);

  JsonValue reply = JsonValue::object();
  reply["id"] = id;
  reply["result"] = {{"dir", dir}, {"iteration", n}};
  // Only a fully written save advances the counter. Every failure returns n unchanged, so the next
  // save reuses the same folder.
  return {reply, n + 1};
}

Result<void> serve_bridge_test(std::unique_ptr<LoopbackListener> listener, const std::string& token,
                               const std::string& origin, uint64_t n, const CtrlCCheck& ctrl_c,
                               std::FILE* out, ServeTiming timing) {
  // Closes the listener on every return from this function.
  struct CloseListener {
    LoopbackListener* l;
    ~CloseListener() { l->close(); }
  } closer{listener.get()};
  // A non-blocking accept lets the loop poll Ctrl-C between attempts instead of blocking.
  if (auto r = listener->set_non_blocking(true); !r) return r;
  for (;;) {
    // Waiting for a dial-in.
    std::unique_ptr<BridgeConnection> conn;
    while (!conn) {
      int fd = listener->accept_fd();
      if (fd < 0) {
        int err = errno;
        // EAGAIN, EWOULDBLOCK and EINTR only mean there is no dial-in yet; any other accept error
        // ends serving.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return harness_os_error("accept", err);
        auto pressed = ctrl_c();
        if (!pressed) return std::move(pressed).error();
        if (*pressed) return {};
        std::this_thread::sleep_for(timing.accept_poll);
        continue;
      }
      // A refused or failed admission yields null, and the loop goes back to waiting.
      conn = accept_bridge_socket(fd, token, origin);
    }
    // The read timeout makes read return TimedOut, which gives the Ctrl-C check a turn while a
    // connection is open.
    conn->set_read_timeout(timing.read_timeout);
    std::fputs("VorneskBridge connected.\n", out);
    std::fflush(out);
    for (bool connected = true; connected;) {
      BridgeConnection::Message msg = conn->read();
      switch (msg.kind) {
        // A failing Ctrl-C check or a press closes the connection and ends serving; otherwise
        // reading resumes.
        case BridgeConnection::Kind::TimedOut: {
          auto pressed = ctrl_c();
          if (!pressed) {
            conn->close();
            return std::move(pressed).error();
          }
          if (*pressed) {
            conn->close();
            return {};
          }
          break;
        }
        case BridgeConnection::Kind::Binary:
          break;
        // A closed or failed connection sends the loop back to accepting, with n kept.
        case BridgeConnection::Kind::Closed:
        case BridgeConnection::Kind::Failed:
          connected = false;
          break;
        case BridgeConnection::Kind::Text: {
          std::optional<JsonValue> parsed = parse_json(msg.text);
          // Messages that are not JSON objects, that lack a string type, or whose type is empty or
          // "keepalive" get no reply.
          if (!parsed || !parsed->is_object()) break;
          auto type_it = parsed->find("type");
          if (type_it == parsed->end() || !type_it->is_string()) break;
          const std::string type = type_it->get<std::string>();
          if (type.empty() || type == "keepalive") break;
          // The id is echoed as given, or null when absent, so the sender can match replies to
          // requests.
          JsonValue id = parsed->contains("id") ? (*parsed)["id"] : JsonValue();
          JsonValue reply;
          if (type == "save") {
            auto [answer, next] = handle_save_request(*parsed, id, n, out);
            reply = std::move(answer);
            n = next;
          } else {
            reply = JsonValue::object();
            reply["id"] = id;
            reply["error"] = "unknown request: " + type;
          }
          // A failed send is treated as a disconnect.
          if (!conn->send_text(to_json_compact(reply))) connected = false;
          break;
        }
      }
    }
    std::fputs("VorneskBridge disconnected; waiting for it again.\n", out);
    std::fflush(out);
    conn->close();
  }
}

Result<void> relaunch_for_bridge_test(const std::string& profile_dir, const fs::path& staged,
                                      bool profile_given, const std::vector<std::string>& chrome_args,
                                      std::FILE* out) {
  // restore is passed to the launch as true only when a running Chrome was quit here.
  bool restore = false;
  if (profile_in_use(profile_dir)) {
    // A Chrome still on the profile would take the launch over and ignore
    // its switches: quit it first, or do not start a second one on it.
    if (!quit_chrome_on_profile(profile_dir)) return Error(could_not_quit_message(profile_dir));
    restore = true;
    std::string line = "Quit the Chrome running on " + profile_dir +
                       " so the launch flags take; it comes back with its tabs.\n";
    std::fputs(line.c_str(), out);
    std::fflush(out);
  }
  std::optional<std::string> user_dir;
  // A user data directory is passed only for an explicitly given profile; otherwise none is
  // passed.
  if (profile_given) user_dir = profile_dir;
  auto started = launch_chrome_with_extension(staged.string(), user_dir, restore, chrome_args);
  if (!started.ok()) return std::move(started).error();
  return {};
}

// Linux: a Chrome that is not headless needs a display to start on.
Result<void> check_display(const std::vector<std::string>& chrome_args) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // Either display variable must be non-empty, unless the switches ask for headless mode.
  if ((x && *x) || (w && *w) || has_headless(chrome_args)) return {};
  return Error("no display to start Chrome on: set DISPLAY, or pass \"--headless\" in chrome_args");
}

namespace {

void print_progress(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// A set-up step's failure, raised by the host as an OSError whatever its kind.
Error setup_failure(Error e) {
  if (!e.is_host()) e.kind = ErrorKind::kIo;
  return e;
}

// A failure the host shows as a message, whatever its kind.
Error message_failure(Error e) {
  if (e.is(ErrorKind::kIo)) e.kind = ErrorKind::kFailed;
  return e;
}

}  // namespace

Result<void> run_bridge_harness(const HarnessOptions& options, const CtrlCCheck& ctrl_c, std::FILE* out) {
  // Without a display only a headless Chrome can start; say so before
  // anything is quit.
  if (auto shown = check_display(options.chrome_args); !shown) return message_failure(std::move(shown).error());
  // Claiming may signal the harness recorded in the pid file and wait for its lock before anything
  // is staged.
  auto claim = PidFileClaim::claim(bridge_test_pid_path());
  if (!claim) return setup_failure(std::move(claim).error());

  auto web = options.web_dir();
  if (!web) return std::move(web).error();
  fs::path src = fs::path(*web) / "browser" / "VorneskBridge";
  fs::path dest = default_bridge_dest();
  auto staged = stage_folder(src, dest);
  if (!staged) return Error("could not stage VorneskBridge into " + path_text(dest) + ": " + staged.error().message);
  // The extension id comes from the staged path, and the expected Origin is built from it further
  // down.
  const std::string ext_id = extension_id_for_path(*staged);
  auto listener = listen_loopback();
  if (!listener) return setup_failure(std::move(listener).error());
  const uint16_t port = (*listener)->port();
  // A port of 0 means the bound port could not be read.
  if (port == 0) return setup_failure(Error("cannot read the bridge's listening port"));
  auto token = new_bridge_token();
  if (!token) return setup_failure(std::move(token).error());
  // Registered like any bridge (under the registry's lock, rewritten
  // atomically), so agents running on the same staged folder keep theirs.
  if (auto w = register_bridge(*staged, port, *token); !w) return setup_failure(std::move(w).error());

  const std::string profile_dir = options.profile ? *options.profile : default_chrome_user_dir();
  std::error_code ec;
  // debug_dir only feeds the printed absolute path, falling back to "." when the current directory
  // cannot be resolved. The saves themselves go to the relative debug/ folder, as does the first
  // iteration number.
  fs::path cwd = fs::canonical(fs::current_path(ec), ec);
  fs::path debug_dir = (ec ? fs::path(".") : cwd) / "debug";
  uint64_t first = next_iteration_number("debug");
  print_progress(out, "VorneskBridge staged at " + path_text(*staged) + " (id " + ext_id + "); bridge on 127.0.0.1:" +
                          std::to_string(port) + ".\n");

  auto relaunched = relaunch_for_bridge_test(profile_dir, *staged, options.profile.has_value(), options.chrome_args, out);
  if (!relaunched) return message_failure(std::move(relaunched).error());
  print_progress(out, "Chrome is up on " +
                          (options.profile ? "the profile " + *options.profile : std::string("your own profile")) +
                          " with VorneskBridge (other extensions are off while it runs this way). Browse to any "
                          "page, click the VorneskBridge icon (puzzle piece; pin it once) and press Test.\n");
  print_progress(out, "Each test goes to " + path_text(debug_dir) +
                          "/iteration_N/ (tree.txt, annotated_screenshot.jpg, hits.json), starting at iteration_" +
                          std::to_string(first) + ". Ctrl-C stops this; Chrome stays open.\n");

  auto served = serve_bridge_test(std::move(*listener), *token, "chrome-extension://" + ext_id, first, ctrl_c, out);
  // The pid file is removed whatever serving returned; earlier failures only close it through the
  // destructor.
  claim->release();
  print_progress(out, "Bridge stopped. Chrome stays open; run test.command again to start over.\n");
  return served;
}

}  // namespace agent::bridge
