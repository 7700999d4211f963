#include "browser/support/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.hpp"

#ifndef AGENT_SOURCE_DIR
#error "AGENT_SOURCE_DIR must name the source tree"
#endif

namespace agent::test {

namespace {

// A plain Beast GET of the browser's endpoint, independent of the client
// under test; nothing when the browser does not answer within 10 s.
std::optional<std::string> devtools_get(uint16_t port, const std::string& path) {
  namespace http = boost::beast::http;
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (res.result() != http::status::ok) return std::nullopt;
    return res.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string chromium_launcher_path() {
  return std::string(AGENT_SOURCE_DIR) + "/tests/support/bin/chromium";
}

HeadlessChromium::HeadlessChromium(std::vector<std::string> extra_args) {
  char tmpl[] = "/tmp/agent-chromium-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  profile_ = tmpl;

  std::vector<std::string> args = {chromium_launcher_path(), "--headless",
                                   "--user-data-dir=" + profile_, "--remote-debugging-port=0"};
  for (auto& a : extra_args) args.push_back(a);
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = log_path();

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::setpgid(0, 0);
    // Should the test process die without cleaning up, the browser goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = child;
  ::setpgid(child, child);  // also from here, so kill() never races the child

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string active = profile_ + "/DevToolsActivePort";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(active);
    unsigned port = 0;
    if (in >> port && port > 0 && port < 65536 && version_answers(static_cast<uint16_t>(port))) {
      port_ = static_cast<uint16_t>(port);
      return;
    }
    int status;
    if (::waitpid(child, &status, WNOHANG) == child) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill();
  throw std::runtime_error("headless Chromium did not come up; see " + log);
}

HeadlessChromium::~HeadlessChromium() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
  std::filesystem::remove(log_path(), ec);
}

void HeadlessChromium::kill() {
  pid_t pid = pid_.exchange(-1);
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool HeadlessChromium::version_answers(uint16_t port) {
  auto body = devtools_get(port, "/json/version");
  return body && body->find("webSocketDebuggerUrl") != std::string::npos;
}

TabListing wait_tab_listed(uint16_t port, const std::string& id, const std::string& url,
                           const std::string& title) {
  auto text = [](const JsonValue& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  TabListing listing;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    listing.seen = "the tab list did not answer";
    auto body = devtools_get(port, "/json/list");
    auto list = body ? parse_json(*body) : std::nullopt;
    if (list && list->is_array()) {
      listing.seen = "tab " + id + " not listed";
      for (const auto& entry : *list) {
        if (!entry.is_object() || text(entry, "id") != id) continue;
        const std::string at = text(entry, "url"), titled = text(entry, "title");
        listing.seen = "tab " + id + " listed at \"" + at + "\" titled \"" + titled + "\"";
        listing.shown = (url.empty() || at == url) && (title.empty() || titled == title);
      }
    }
    if (listing.shown || std::chrono::steady_clock::now() >= deadline) return listing;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace agent::test
