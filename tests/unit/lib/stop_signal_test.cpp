// The host's stop event as the batch runner asks it, and Ctrl-C during a
// `wait` pause: a scratch callable runs a batch with a scripted step runner
// (the tools need no browser here) behind a real host stop event.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <csignal>

#include "common/host_hooks.hpp"
#include "controller/runner.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/py_env.hpp"
#include "lib/stop_signal.hpp"
#include "lib/values.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

// A private folder for the controllers' note folders, for the process.
const std::string& scratch_root() {
  // The lambda runs once, on the first call, and mkdtemp rewrites the X's in `tmpl` in place; if
  // it fails, the root becomes "/nonexistent", so every later call gets that same path.
  static const std::string root = [] {
    char tmpl[] = "/tmp/agent-stop-XXXXXX";
    return std::string(::mkdtemp(tmpl) ? tmpl : "/nonexistent");
  }();
  return root;
}

// batch(stop_event, actions, hook=None): each action's result is
// {"status": "success", "tool": its "type", "message": "ran"} ("duration"
// copied for a wait); `hook(action)` is called as it runs. A sleep slice of
// the pause raises SIGINT when the action asked for it.
py::module_ make_stop_scratch_once() {
  // While `options` is in scope, pybind11 leaves its generated signature out of docstrings, so
  // only the explicit "batch(stop_event, actions, hook=None)" text appears.
  py::options options;
  options.disable_function_signatures();
  py::module_ s = scratch_module("stop_scratch");
  def_function(s, "batch", "batch(stop_event, actions, hook=None)", "",
               {"batch", {{"stop_event", true}, {"actions", true}, {"hook"}}},
               [](const Args& a) -> Result<py::object> {
                 // Argument 0 is the host's stop event; the tests pass None for no event, or any
                 // object whose is_set() result has a truth value.
                 StopSignalPtr stop = host_stop_signal(a[0]);
                 JsonValue actions = py_to_json(a[1]);
                 // When no hook is given, `hook` stays a null handle, and the `if (hook)` check in
                 // run_one skips the call.
                 py::object hook = a.present(2) ? py::reinterpret_borrow<py::object>(a[2]) : py::object();
                 // A new controller is made on every batch call, and its error is returned
                 // unchanged.
                 auto made = Controller::create(scratch_root(), std::nullopt, false, nullptr, stop);
                 if (!made) return std::move(made).error();
                 // This flag is shared by the two seams: run_one sets it from each action, and the
                 // sleep seam reads it during the pause that follows that action.
                 bool interrupt_pause = false;
                 BatchSeams seams;
                 seams.run_one = [&](Controller&, const JsonValue& action) -> Result<ActionOutcome> {
                   if (hook) {
                     // The batch runs with the GIL released (see the lambda below), so the hook
                     // must take the GIL back before it calls into the host.
                     py::gil_scoped_acquire locked;
                     try {
                       hook(json_to_py(action));
                     } catch (py::error_already_set& e) {
                       // A hook exception becomes this call's error rather than a step result.
                       return host_error_from(e);
                     }
                   }
                   // An action without "type" gets a null "tool", which does not equal "wait".
                   JsonValue r{{"status", "success"}, {"tool", action.value("type", JsonValue())}, {"message", "ran"}};
                   if (action.contains("duration")) r["duration"] = action["duration"];
                   // This is set on every action, so an action without "interrupt" clears it
                   // again.
                   interrupt_pause = action.value("interrupt", false);
                   ToolEffect effect;
                   // Only a "wait" action gets a pause, and pause_seconds reads the result built
                   // above, so "duration" must be copied in before this line.
                   if (r["tool"] == "wait") effect = ToolEffect{ToolEffect::Kind::wait, {}, pause_seconds(r)};
                   ActionOutcome out{r, false, effect};
                   // A name with no route gives a null pointer, and the action does not settle.
                   // The second test relies on a lone click settling, because the settle is the
                   // only place that asks the stop event.
                   const ToolRoute* route = find_route(step_action_name(action));
                   out.settles = route && route->settles;
                   return out;
                 };
                 // No time passes in this seam, so a 30-second wait costs nothing. It only raises
                 // SIGINT when the current action asked for an interrupt.
                 seams.sleep = [&](std::chrono::nanoseconds) {
                   if (interrupt_pause) std::raise(SIGINT);
                 };
                 // The GIL is released for the whole batch, so the runner's stop checks and
                 // run_one have to take it themselves.
                 auto r = [&] {
                   py::gil_scoped_release unlocked;
                   return run_action_batch(**made, actions, seams);
                 }();
                 // Host exceptions raised by the stop event or the hook leave the call through
                 // this error path, which is how ValueError and KeyboardInterrupt reach the tests.
                 if (!r) return std::move(r).error();
                 return json_to_py(r->result);
               });
  return s;
}

// The module is built only once and deliberately leaked. set_interrupt_test is still called each
// time, so every test runs with it set.
py::dict stop_scratch_namespace() {
  // Kept for the process, never destroyed: the interpreter is gone by exit.
  static py::module_& s = *new py::module_(make_stop_scratch_once());
  set_interrupt_test(is_host_interrupt);
  py::dict extra;
  extra["s"] = s;
  return py_namespace(extra);
}

// The hook sets the event while "wait" runs. So scroll and wait succeed, and click is reported as
// stopped. A truthy is_set() result counts as set, and None means no stop event at all.
TEST(HostStopSignal, EventSetDuringTheBatchStopsTheRest) {
  run_py(R"PY(
import threading
ev = threading.Event()
r = s.batch(ev, [{"type": "scroll"}, {"type": "wait"}, {"type": "click"}],
            hook=lambda action: ev.set() if action["type"] == "wait" else None)
assert r["status"] == "stopped", r
assert [x["status"] for x in r["results"]] == ["success", "success", "stopped"], r
assert r["results"][2] == {"status": "stopped", "tool": "click", "message": "stopped by user"}, r
# Anything with a truth value will do; None means no stop event at all.
class Truthy:
    def is_set(self): return [1]
assert s.batch(Truthy(), [{"type": "a"}, {"type": "b"}])["status"] == "stopped"
assert s.batch(None, [{"type": "a"}, {"type": "b"}])["status"] == "success"
)PY",
         stop_scratch_namespace());
}

// Broken raises on its first is_set() call (after=0), and Odd's result raises when its truth is
// tested. Both must end the batch. A lone click passed as a dict still runs: the settle swallows
// ValueError but lets KeyboardInterrupt through.
TEST(HostStopSignal, RaisingEventEndsTheBatchButAnOrdinaryFailureNeverStopsTheSettle) {
  run_py(R"PY(
class Broken:
    def __init__(self, exc, after=0): self.exc, self.after, self.asked = exc, after, 0
    def is_set(self):
        self.asked += 1
        if self.asked > self.after: raise self.exc
        return False
class BadTruth:
    def __bool__(self): raise LookupError("no truth")
class Odd:
    def is_set(self): return BadTruth()

for event, kind in [(Broken(ValueError("broken event")), ValueError), (Odd(), LookupError)]:
    try:
        s.batch(event, [{"type": "a"}, {"type": "b"}])
    except kind:
        pass
    else:
        raise AssertionError("the batch went on")

# A single click: the stop event is asked only by the settle, which drops an
# ordinary failure and passes an interrupt on.
assert s.batch(Broken(ValueError("x")), {"type": "click"})["message"] == "ran"
try:
    s.batch(Broken(KeyboardInterrupt()), {"type": "click"})
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("the interrupt was dropped")
)PY",
         stop_scratch_namespace());
}

// The SIGINT raised in the wait's pause surfaces as KeyboardInterrupt, and the hook shows the
// click never started.
TEST(HostStopSignal, CtrlCDuringAWaitPauseRaisesKeyboardInterrupt) {
  run_py(R"PY(
ran = []
try:
    s.batch(None, [{"type": "wait", "duration": 30, "interrupt": True}, {"type": "click"}],
            hook=lambda action: ran.append(action["type"]))
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("no KeyboardInterrupt")
assert ran == ["wait"], ran
)PY",
         stop_scratch_namespace());
}

}  // namespace
