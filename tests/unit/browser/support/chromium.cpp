#include "browser/support/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::test {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Independent of the client under test: a plain Beast GET of /json/version.
bool version_answers(uint16_t port) {
  try {
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, "/json/version", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result() == http::status::ok &&
           res.body().find("webSocketDebuggerUrl") != std::string::npos;
  } catch (const std::exception&) {
    return false;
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
  std::string log = profile_ + ".log";

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::setpgid(0, 0);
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
  std::string active = profile_ + "/DevToolsActivePort";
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

void HeadlessChromium::kill() {
  pid_t pid = pid_.exchange(-1);
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

HeadlessChromium::~HeadlessChromium() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
  std::filesystem::remove(profile_ + ".log", ec);
}

}  // namespace agent::test
