// Host glue of bridge_test: the harness's start-up runs with the interpreter
// lock held; the relaunch and the whole serve loop run without it, taking it
// back only to look for Ctrl-C.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "browser/bridge/bridge_test.hpp"
#include "browser/bridge/registry.hpp"
#include "browser/bridge/staging.hpp"
#include "browser/launch/discovery.hpp"
#include "lib/bridge_host.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

namespace fs = std::filesystem;

// The OSError subclass the host raises for an errno.
PyObject* os_error_type(int err) {
  switch (err) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES: case EPERM: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

// An I/O failure of the harness: the matching OSError subclass with the
// error's text; anything else as the frame raises it.
[[noreturn]] void raise_io(const Error& err) {
  if (err.is_host()) raise_error(err);
  raise_host(os_error_type(err.os_errno), err.message);
}

// Ctrl-C poll: takes the interpreter lock for the check only.
Result<bool> ctrl_c_pressed() {
  PyGILState_STATE state = PyGILState_Ensure();
  Result<bool> out = false;
  if (PyErr_CheckSignals() != 0) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      PyErr_Clear();
      out = true;
    } else {
      out = fetch_host_error();
    }
  }
  PyGILState_Release(state);
  return out;
}

void print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void register_bridge_test(py::module_& m) {
  def_function(
      m, "bridge_test", "bridge_test(chrome_args=None, profile=None)",
      "`sh Vornesk/web/browser/VorneskBridge/test.command` runs this from the repo\n"
      "root: stage the extension, write its config.json, restart Chrome with it and\n"
      "serve the bridge until Ctrl-C. The owner's run passes nothing and gets his own\n"
      "Chrome (Default profile). Tests pass `profile` (a user data folder for a\n"
      "separate Chrome) and `chrome_args` (extra switches, such as a debugging port,\n"
      "which branded Chrome ignores on the default profile).",
      {"bridge_test", {{"chrome_args"}, {"profile"}}}, [](const Args& a) -> Result<py::object> {
        std::vector<std::string> chrome_args = extract_chrome_args(a[0]);
        std::optional<std::string> profile = arg_opt_path(a[1], "profile");
        // Without a display only a headless Chrome can start; say so before
        // anything is quit.
        if (auto shown = bridge::check_display(chrome_args); !shown) return std::move(shown).error();

        auto claim = bridge::PidFileClaim::claim(bridge::bridge_test_pid_path());
        if (!claim) raise_io(claim.error());

        auto web = web_dir();
        if (!web) return std::move(web).error();
        fs::path src = fs::path(*web) / "browser" / "VorneskBridge";
        fs::path dest = bridge::default_bridge_dest();
        auto staged = bridge::stage_folder(src, dest);
        if (!staged) {
          return Error("could not stage VorneskBridge into " + bridge::path_text(dest) + ": " +
                       staged.error().message);
        }
        const std::string ext_id = bridge::extension_id_for_path(*staged);
        auto listener = bridge::listen_loopback();
        if (!listener) raise_io(listener.error());
        const uint16_t port = (*listener)->port();
        if (port == 0) raise_io(Error("cannot read the bridge's listening port"));
        auto token = bridge::new_bridge_token();
        if (!token) raise_io(token.error());
        // Registered like any bridge (under the registry's lock, rewritten
        // atomically), so agents running on the same staged folder keep theirs.
        if (auto w = bridge::register_bridge(*staged, port, *token); !w) raise_io(w.error());

        const std::string profile_dir = profile ? *profile : default_chrome_user_dir();
        std::error_code ec;
        fs::path cwd = fs::canonical(fs::current_path(ec), ec);
        fs::path debug_dir = (ec ? fs::path(".") : cwd) / "debug";
        uint64_t first = bridge::next_iteration_number("debug");
        print_line("VorneskBridge staged at " + bridge::path_text(*staged) + " (id " + ext_id +
                   "); bridge on 127.0.0.1:" + std::to_string(port) + ".\n");

        Result<void> relaunched = [&] {
          py::gil_scoped_release unlocked;
          return bridge::relaunch_for_bridge_test(profile_dir, *staged, profile.has_value(), chrome_args);
        }();
        if (!relaunched) return std::move(relaunched).error();
        print_line("Chrome is up on " + (profile ? "the profile " + *profile : std::string("your own profile")) +
                   " with VorneskBridge (other extensions are off while it runs this way). Browse to any "
                   "page, click the VorneskBridge icon (puzzle piece; pin it once) and press Test.\n");
        print_line("Each test goes to " + bridge::path_text(debug_dir) +
                   "/iteration_N/ (tree.txt, annotated_screenshot.jpg, hits.json), starting at iteration_" +
                   std::to_string(first) + ". Ctrl-C stops this; Chrome stays open.\n");

        const std::string origin = "chrome-extension://" + ext_id;
        Result<void> served = [&] {
          py::gil_scoped_release unlocked;
          return bridge::serve_bridge_test(std::move(*listener), *token, origin, first, ctrl_c_pressed);
        }();
        claim->release();
        print_line("Bridge stopped. Chrome stays open; run test.command again to start over.\n");
        if (!served) {
          if (served.error().is(ErrorKind::kIo)) raise_io(served.error());
          return std::move(served).error();
        }
        return py::none();
      });
}

}  // namespace
AGENT_MODULE_NAME(bridge_test, register_bridge_test);
}  // namespace agent::lib
