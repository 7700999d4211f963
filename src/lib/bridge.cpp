// Host glue of the Bridge class, extension mode's server side for host
// scripts. The constructor stages and opens with the interpreter lock held
// (quick file and socket work). Every other member waits for the bridge lock
// with the interpreter lock released: a request holds the bridge lock for its
// whole wait and takes the interpreter lock back on each poll, so a member
// that held the interpreter lock while waiting for the bridge lock could
// deadlock against it.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "browser/bridge/bridge_inner.hpp"
#include "browser/bridge/staging.hpp"
#include "browser/launch/launch.hpp"
#include "lib/bridge_host.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

using bridge::BridgeHandle;
using bridge::BridgeInner;
using Holder = std::shared_ptr<BridgeObject>;

// Used when wait_connected is given no timeout. Its floor is 0.0, so a negative or NaN timeout
// becomes a zero wait rather than this default.
constexpr double kDefaultWaitSeconds = 30.0;
// Used when request is given no timeout. Its floor is kShortestRequestSeconds rather than zero.
constexpr double kDefaultRequestSeconds = 10.0;
// The floor for a request's timeout. Example: request(payload, timeout=0) or timeout=-3 waits
// 0.001 s, that is 1,000,000 ns.
constexpr double kShortestRequestSeconds = 0.001;

// Returns its own copy of the handle. Callers take it while the interpreter lock is still held, so
// the lock-free work afterwards never reads the host object.
BridgeHandle share_of(py::handle self) { return self.cast<BridgeObject&>().inner; }

// Runs `fn` on the locked state with the interpreter lock released; `fn`
// returns a Result. The bridge lock is let go before the interpreter lock is
// taken back.
template <class F>
auto on_bridge(const BridgeHandle& share, F&& fn) -> std::invoke_result_t<F, BridgeInner&> {
  // The release comes before the bridge lock is taken. A request holds the bridge lock while it
  // polls for the interpreter lock, so waiting for the bridge lock with the interpreter lock held
  // could deadlock.
  py::gil_scoped_release unlocked;
  // `state` is declared after `unlocked`, so it is destroyed first. The bridge lock is therefore
  // let go before the guard takes the interpreter lock back.
  auto state = bridge::lock_bridge_state(share);
  // A failure to lock comes back as an error in fn's own Result type. For this reason every lambda
  // passed here names a Result return type.
  if (!state.ok()) return std::move(state).error();
  // fn runs with the bridge lock held and no interpreter lock, so it must touch no host objects.
  // The callers' lambdas capture only native values converted beforehand.
  return fn(**state);
}

// Seconds to a wait: below `floor` (or NaN) counts as `floor`. A wait of
// 2**64 seconds or more, or an endless one, is refused.
std::chrono::nanoseconds wait_arg(py::handle v, double fallback, double floor) {
  // An absent argument takes the caller's fallback. arg_float reports bad input under the name
  // "timeout".
  double s = v ? arg_float(v, "timeout") : fallback;
  // The NaN test is needed because NaN < floor is false. Example: timeout=float('nan') on request
  // becomes 0.001, and on wait_connected it becomes 0.0.
  if (std::isnan(s) || s < floor) s = floor;
  // Infinity survives the clamp and is refused here, as is 1e20. Both are at or above 2**64, which
  // is 18446744073709551616.
  if (!std::isfinite(s) || s >= 18446744073709551616.0)
    raise_host(PyExc_ValueError, "argument 'timeout': a wait of 2**64 seconds or more cannot be kept");
  std::chrono::duration<double> d(s);
  // nanoseconds::max() is about 9.22e18 ns. Seconds from about 9.22e9 up to 2**64 would overflow
  // the cast, so they are held at the maximum. Example: 1e10 s is 1e19 ns, which becomes max.
  if (d >= std::chrono::nanoseconds::max()) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// Turns a failed outcome into a raised host error through raise_error and a successful one into
// None. It runs with the interpreter lock held.
py::object none_or_raise(Result<void> r) {
  if (!r.ok()) raise_error(r.error());
  return py::none();
}

// Runs with the interpreter lock held. a[0] is dest and a[1] is src, in the order the
// constructor's Signature lists them. A staging error is returned as it is.
Result<Holder> construct(const Args& a) {
  auto folders = staging_folders(a[0], a[1]);
  if (!folders.ok()) return std::move(folders).error();
  auto opened = BridgeInner::open(folders->src, folders->dest);
  // An open failure keeps its message behind kOpenFailedPrefix.
  if (!opened.ok()) return Error(bridge::kOpenFailedPrefix + opened.error().message);
  auto object = std::make_shared<BridgeObject>();
  // The new host object holds the first share of the opened state.
  object->inner = std::move(opened).value();
  return object;
}

// Prefixes the method name. Example: method_sig("request") names the signature "Bridge.request".
Signature method_sig(const char* name, std::vector<Param> params = {}) {
  return Signature{std::string("Bridge.") + name, std::move(params)};
}

void register_bridge(py::module_& m) {
  py::class_<BridgeObject, Holder> cls(
      m, "Bridge", py::is_final(),
      "Bridge(dest=None, src=None)\n--\n\n"
      "`agent_native.Bridge`: the server side of extension mode, for Python. Staging the\n"
      "extension and opening the port happen on construction; `launch_chrome` starts a\n"
      "Chrome that loads it; `wait_connected` waits for the extension to dial in;\n"
      "`BrowserScanner.over_bridge(bridge)` then drives that Chrome through it.");
  def_constructor(cls, Signature{"Bridge.__new__", {{"dest"}, {"src"}}}, construct);

  def_method(cls, "launch_chrome", "launch_chrome($self, profile=None, chrome_args=None, restore=False)",
             "Start Chrome with the staged extension: on `profile` (a user data folder of its\n"
             "own) when given, else on the user's own profile. `chrome_args` adds switches.",
             method_sig("launch_chrome", {{"profile"}, {"chrome_args"}, {"restore"}}),
             [](py::handle self, const Args& a) {
               // All arguments are converted while the interpreter lock is held, because they read
               // host objects. A bad argument raises before any bridge state changes.
               std::optional<std::string> profile = arg_opt_path(a[0], "profile");
               std::vector<std::string> chrome_args = extract_chrome_args(a[1]);
               bool restore = a.given(2) ? arg_bool(a[2], "restore") : false;
               BridgeHandle share = share_of(self);
               // This method does not use on_bridge. The bridge lock is held only inside the inner
               // braces, so the start itself runs with neither lock held.
               Result<void> outcome = [&]() -> Result<void> {
                 py::gil_scoped_release unlocked;
                 std::string staged;
                 {
                   auto state = bridge::lock_bridge_state(share);
                   if (!state.ok()) return std::move(state).error();
                   // Recorded before the start and kept when the start fails:
                   // a later relaunch tries the same way again.
                   (**state).launch = bridge::ExtensionLaunch{profile, restore, chrome_args};
                   // The staged path is copied out as a string while the bridge lock is held, so
                   // it can still be used after that lock is dropped.
                   staged = (**state).staged().string();
                 }
                 auto started = launch_chrome_with_extension(staged, profile, restore, chrome_args);
                 if (!started.ok()) return std::move(started).error();
                 return {};
               }();
               // Runs once the release guard inside the lambda has ended, so a raise happens with
               // the interpreter lock held again.
               return none_or_raise(std::move(outcome));
             });
  def_method(cls, "take_chrome", "take_chrome($self, profile=None)",
             "Extension mode's browser on the line (Bridge::take_chrome): the person's own\n"
             "Chrome, or the user data folder named.",
             method_sig("take_chrome", {{"profile"}}), [](py::handle self, const Args& a) {
               std::optional<std::string> profile = arg_opt_path(a[0], "profile");
               return none_or_raise(
                   on_bridge(share_of(self), [&](BridgeInner& b) { return b.take_chrome(profile); }));
             });
  def_method(cls, "connected", "connected($self)", "Whether the extension is on the line.",
             method_sig("connected"), [](py::handle self, const Args&) -> Result<py::object> {
               // The lambda names Result<bool> so that on_bridge's return type can also carry a
               // failed lock.
               auto held = on_bridge(share_of(self),
                                     [](BridgeInner& b) -> Result<bool> { return b.admit_waiting_dial_in(); });
               if (!held.ok()) return std::move(held).error();
               return py::object(py::bool_(*held));
             });
  def_method(cls, "wait_connected", "wait_connected($self, timeout=30.0)",
             "Wait up to `timeout` seconds for the extension to dial in.",
             method_sig("wait_connected", {{"timeout"}}), [](py::handle self, const Args& a) -> Result<py::object> {
               auto timeout = wait_arg(a[0], kDefaultWaitSeconds, 0.0);
               // The bridge lock is held for the whole wait. Other members on this bridge block
               // until it ends or times out.
               auto held = on_bridge(share_of(self), [&](BridgeInner& b) { return b.wait_for_dial_in(timeout); });
               if (!held.ok()) return std::move(held).error();
               return py::object(py::bool_(*held));
             });
  def_method(cls, "request", "request($self, payload, timeout=10.0)",
             "One request to the extension by hand: `{\"type\": ..., ...}` in, its result out.",
             method_sig("request", {{"payload", true}, {"timeout"}}),
             [](py::handle self, const Args& a) -> Result<py::object> {
               // The payload becomes JSON while the interpreter lock is held. It is moved into the
               // request inside the lambda, which on_bridge calls once.
               JsonValue payload = arg_json(a[0], "payload");
               auto timeout = wait_arg(a[1], kDefaultRequestSeconds, kShortestRequestSeconds);
               auto answer = on_bridge(share_of(self), [&](BridgeInner& b) {
                 return b.request(std::move(payload), timeout);
               });
               if (!answer.ok()) return std::move(answer).error();
               // The answer becomes a host object only after on_bridge returns with the
               // interpreter lock back.
               return json_to_py(*answer);
             });
  def_method(cls, "notices", "notices($self)", "What the extension reported on its own since the last call.",
             method_sig("notices"), [](py::handle self, const Args&) -> Result<py::object> {
               auto taken = on_bridge(share_of(self), [](BridgeInner& b) -> Result<std::vector<std::string>> {
                 return b.notices.take_all();
               });
               if (!taken.ok()) return std::move(taken).error();
               py::list out;
               // Each text becomes a host str in the order take_all gave them. This is done
               // outside both locks' critical section.
               for (const std::string& text : *taken) out.append(text_to_str(text));
               return py::object(std::move(out));
             });

  // Even a plain getter goes through on_bridge. Reading port during a long request waits, with the
  // interpreter lock released, until the request lets the bridge lock go.
  def_getter(cls, "port", nullptr, [](py::handle self) -> Result<py::object> {
    auto port = on_bridge(share_of(self), [](BridgeInner& b) -> Result<uint16_t> { return b.port(); });
    if (!port.ok()) return std::move(port).error();
    return py::object(py::int_(*port));
  });
  def_getter(cls, "token", nullptr, [](py::handle self) -> Result<py::object> {
    auto token = on_bridge(share_of(self), [](BridgeInner& b) -> Result<std::string> { return b.token(); });
    if (!token.ok()) return std::move(token).error();
    return py::object(text_to_str(*token));
  });
  def_getter(cls, "staged", nullptr, [](py::handle self) -> Result<py::object> {
    auto staged = on_bridge(share_of(self),
                            [](BridgeInner& b) -> Result<std::string> { return b.staged().string(); });
    if (!staged.ok()) return std::move(staged).error();
    return py::object(text_to_str(*staged));
  });
  def_getter(cls, "extension_id", nullptr, [](py::handle self) -> Result<py::object> {
    auto id = on_bridge(share_of(self), [](BridgeInner& b) -> Result<std::string> { return b.extension_id(); });
    if (!id.ok()) return std::move(id).error();
    return py::object(text_to_str(*id));
  });
  // The getters were given nullptr for their docs, and this sets each of the four properties'
  // __doc__ to None.
  for (const char* name : {"port", "token", "staged", "extension_id"})
    py::setattr(cls.attr(name), "__doc__", py::none());
}

}  // namespace

AGENT_MODULE_NAME(Bridge, register_bridge);

}  // namespace agent::lib
