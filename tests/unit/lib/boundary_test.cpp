// The entry glue on scratch callables defined with the frame's own helpers:
// argument binding and conversion texts, the error boundary (ScannerError,
// host exceptions unchanged, PanicException), doc/text signatures, the
// release of host references from threads without the interpreter lock and
// the signal hook.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/host_hooks.hpp"
#include "common/poison.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/py_env.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

// Holds the integer that `Thing(a)` is built from; `bind_tab` adds its index to it and the `value`
// getter returns it.
struct Thing {
  int64_t v;
};

// Shared by every call of `fail`. The "poison" kind throws while holding its guard, and from then
// on `lock()` in the "locked" kind yields a guard that tests false. The error test therefore
// checks "locked" once before poisoning it. Because the scratch module is made once per process,
// the poisoned state lasts for the rest of the run.
Poisonable<int> g_state(0);

py::module_ make_scratch_once() {
  // With pybind11's generated signatures switched off, `__doc__` holds only the text passed to
  // `def_function`, which the signature test compares exactly.
  py::options options;
  options.disable_function_signatures();
  py::module_ s = scratch_module("scratch");

  def_function(s, "launch", "launch(port=..., headless=False, profile_dir=None)",
               "Line one.\nLine two.",
               {"launch", {{"port"}, {"headless"}, {"profile_dir"}}},
               [](const Args& a) -> py::object {
                 // `a.given(i)` separates an omitted argument from one passed explicitly. An
                 // omitted port falls back to 9222. `arg_port` raises OverflowError for 70000, -1,
                 // 65536 and 2**80, and accepts 65535 and any object with `__index__`.
                 uint16_t port = a.given(0) ? arg_port(a[0], "port") : 9222;
                 bool headless = a.given(1) ? arg_bool(a[1], "headless") : false;
                 // Converted even when not given, so an omitted `profile_dir` and an explicit None
                 // both come out as None.
                 auto dir = arg_opt_str(a[2], "profile_dir");
                 return py::make_tuple(port, headless, dir ? py::object(py::str(*dir)) : py::none());
               });

  def_function(s, "take", "take(chrome_args=None, timeout=10.0, payload=None, index=0)", "",
               {"take", {{"chrome_args"}, {"timeout"}, {"payload"}, {"index"}}},
               [](const Args& a) -> py::object {
                 // None yields an empty optional, which gives an empty list. A tuple is accepted,
                 // while a bare str is refused rather than split into characters.
                 auto args = arg_opt_str_list(a[0], "chrome_args");
                 double timeout = a.given(1) ? arg_float(a[1], "timeout") : 10.0;
                 // The payload is echoed as compact JSON, for example {"k": [1, 2.5]} becomes
                 // '{"k":[1,2.5]}'. An absent payload gives "".
                 auto payload = arg_opt_json(a[2], "payload");
                 // True passes as 1 because bool is an int subclass. 2**64 fails with "int too big
                 // to convert".
                 int64_t index = a.given(3) ? arg_int(a[3], "index") : 0;
                 py::list l;
                 if (args)
                   for (auto& x : *args) l.append(x);
                 return py::make_tuple(l, timeout, payload ? payload->dump() : "", index);
               });

  // The `true` flag marks `kind` as required, so `fail()` gets CPython's missing-argument text.
  def_function(s, "fail", "fail(kind)", "", {"fail", {{"kind", true}}},
               [](const Args& a) -> Result<py::object> {
                 std::string kind = arg_str(a[0], "kind");
                 // `make_error` surfaces as `agent_native.ScannerError`, a RuntimeError subclass,
                 // whose args hold only the message.
                 if (kind == "message") return make_error("the browser went away");
                 if (kind == "host") {
                   // Sets a pending KeyboardInterrupt. `fetch_host_error` moves it into the Error,
                   // and the boundary re-raises it with its own type.
                   PyErr_SetString(PyExc_KeyboardInterrupt, "stop");
                   return fetch_host_error();
                 }
                 // A C++ exception leaving the callable becomes PanicException, which derives from
                 // BaseException but not from Exception, so `except Exception` does not catch it.
                 if (kind == "panic") throw std::logic_error("internal invariant broken");
                 if (kind == "poison") {
                   auto guard = g_state.lock();
                   throw std::runtime_error("failed while holding the state");
                 }
                 if (kind == "locked") {
                   auto guard = g_state.lock();
                   if (!guard) return make_error("scanner state poisoned by an earlier panic");
                 }
                 return py::none();
               });

  // With `extra_keywords` set, unknown keywords are collected into `a.extra()` as a dict instead
  // of raising TypeError. A missing required `a` is still reported.
  def_function(s, "extra", "extra(a, b=None, **_extra)", "",
               {"extra", {{"a", true}, {"b"}}, /*extra_keywords=*/true},
               [](const Args& a) -> py::object {
                 // `reinterpret_borrow` takes a new reference to the passed `b`, so the tuple owns
                 // its own.
                 return py::make_tuple(a[0], a.given(1) ? py::object(py::reinterpret_borrow<py::object>(a[1]))
                                                        : py::none(),
                                       a.extra());
               });

  // `py::is_final` makes subclassing raise TypeError. The text before "\n--\n\n" in the class doc
  // becomes `__text_signature__` "(a)", and the rest becomes `__doc__`.
  py::class_<Thing, std::shared_ptr<Thing>> cls(s, "Thing", py::is_final(),
                                                "Thing(a)\n--\n\nA thing to bind tabs on.");
  // The spec name "Thing.__new__" is the prefix in binding errors, as in "Thing.__new__() got an
  // unexpected keyword argument".
  def_constructor(cls, {"Thing.__new__", {{"a", true}}}, [](const Args& a) {
    return std::make_shared<Thing>(Thing{arg_int(a[0], "a")});
  });
  // "$self" marks the receiver, which is dropped from `__text_signature__`'s parameters. A
  // receiver that is not a Thing, such as `Thing.bind_tab(5, 1)`, fails casting with "'int' object
  // cannot be converted to 'Thing'".
  def_method(cls, "bind_tab", "bind_tab($self, index)",
             "Read tab [n] from `tabs()` instead of the current one.\n\nMore lines.",
             {"Thing.bind_tab", {{"index", true}}}, [](py::handle self, const Args& a) -> py::object {
               // For example, `Thing(a=40).bind_tab(2)` gives 40 + 2 = 42.
               return py::int_(self.cast<Thing&>().v + arg_int(a[0], "index"));
             });
  // Only a getter is registered, so assigning `value` raises AttributeError.
  def_getter(cls, "value", "", [](py::handle self) -> py::object {
    return py::int_(self.cast<Thing&>().v);
  });
  return s;
}

// pybind11 registers a C++ class once per process, so the module is made once.
py::module_ make_scratch() {
  // A function-local static, so every test shares one module. It is allocated and never freed,
  // which keeps the module object from being released during static destruction.
  static py::module_* scratch = new py::module_(make_scratch_once());
  return *scratch;
}

// Each test gets a new namespace holding `s` and `raises`. `raises` demands the exact exception
// type, not a subclass, and returns the exception so its text can be compared.
py::dict scratch_namespace() {
  py::dict extra;
  extra["s"] = make_scratch();
  py::dict ns = py_namespace(extra);
  run_py(R"PY(
def raises(exc, fn, *a, **k):
    try:
        fn(*a, **k)
    except BaseException as e:
        assert type(e) is exc, (type(e), e)
        return e
    raise AssertionError("no exception from %r" % (fn,))
)PY",
         ns);
  return ns;
}

}  // namespace

// Each TypeError text must match CPython's own wording for argument binding, including plural
// forms and the "from 0 to 3" range.
TEST(Boundary, ArgumentsBindWithTheStandardTexts) {
  run_py(R"PY(
assert s.launch() == (9222, False, None)
assert s.launch(80, True, "p") == (80, True, "p")
assert s.launch(profile_dir=None, headless=False, port=0) == (0, False, None)
for call, text in [
    (lambda: s.launch(1, 2, 3, 4), "launch() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: s.fail("a", "b"), "fail() takes 1 positional argument but 2 were given"),
    (lambda: s.launch(1, port=2), "launch() got multiple values for argument 'port'"),
    (lambda: s.launch(colour=1), "launch() got an unexpected keyword argument 'colour'"),
    (lambda: s.fail(), "fail() missing 1 required positional argument: 'kind'"),
    (lambda: s.Thing(colour=1), "Thing.__new__() got an unexpected keyword argument 'colour'"),
    (lambda: s.Thing.bind_tab(s.Thing(1)), "Thing.bind_tab() missing 1 required positional argument: 'index'"),
]:
    assert str(raises(TypeError, call)) == text, (str(raises(TypeError, call)), text)
# unknown keywords are collected where the signature takes them
assert s.extra(1, colour="red") == (1, None, {"colour": "red"})
assert str(raises(TypeError, s.extra, b=2)) == "extra() missing 1 required positional argument: 'a'"
)PY",
         scratch_namespace());
}

// `headless` takes only a real bool, so 1 and None fail. `port` and `index` refuse str and float.
// A str subclass passes as str, and a lone surrogate fails at UTF-8 encoding with
// UnicodeEncodeError.
TEST(Boundary, ConversionsAreStrictWithExactTexts) {
  run_py(R"PY(
class Index:
    def __index__(self): return 7
assert s.launch(Index())[0] == 7
assert s.launch(65535)[0] == 65535
for bad in (70000, -1, 65536, 2**80):
    assert str(raises(OverflowError, s.launch, bad)) == "out of range integral type conversion attempted"
for kwargs, text in [
    (dict(headless=1), "argument 'headless': 'int' object cannot be converted to 'PyBool'"),
    (dict(headless=None), "argument 'headless': 'NoneType' object cannot be converted to 'PyBool'"),
    (dict(port="80"), "argument 'port': 'str' object cannot be interpreted as an integer"),
    (dict(port=80.0), "argument 'port': 'float' object cannot be interpreted as an integer"),
    (dict(profile_dir=b"x"), "argument 'profile_dir': 'bytes' object cannot be converted to 'PyString'"),
]:
    assert str(raises(TypeError, s.launch, **kwargs)) == text
raises(UnicodeEncodeError, s.launch, profile_dir="\ud800")

class Text(str): pass
assert s.launch(profile_dir=Text("sub")) == (9222, False, "sub")

assert s.take(["--a", "--b"], 1, {"k": [1, 2.5]}, True) == (["--a", "--b"], 1.0, '{"k":[1,2.5]}', 1)
assert s.take(("--a",))[0] == ["--a"]
for kwargs, exc, text in [
    (dict(chrome_args="--a"), TypeError, "argument 'chrome_args': a str is not taken as a sequence of str"),
    (dict(chrome_args=["--a", 1]), TypeError, "argument 'chrome_args': 'int' object cannot be converted to 'PyString'"),
    (dict(chrome_args=5), TypeError, "argument 'chrome_args': 'int' object cannot be converted to 'Sequence'"),
    (dict(timeout="1"), TypeError, "argument 'timeout': must be real number, not str"),
    (dict(payload={1: 2}), TypeError, "argument 'payload': unexpected type: int"),
    (dict(payload=2**64), Exception, "JSON number out of range"),
    (dict(index="3"), TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
    (dict(index=2**64), TypeError, "argument 'index': int too big to convert"),
]:
    assert str(raises(exc, s.take, **kwargs)) == text, (kwargs, text)
)PY",
         scratch_namespace());
}

// The three error paths differ in class: ScannerError for made errors, the original class for host
// errors, and PanicException for thrown C++ exceptions.
TEST(Boundary, ErrorsBecomeHostExceptions) {
  run_py(R"PY(
e = raises(agent_native.ScannerError, s.fail, "message")
assert e.args == ("the browser went away",)
assert isinstance(e, RuntimeError)

raises(KeyboardInterrupt, s.fail, "host")   # a host exception passes with its own type

try:
    s.fail("panic")
except Exception:
    raise AssertionError("a panic must not be an Exception")
except BaseException as p:
    panic_type = type(p)
    assert type(p).__name__ == "PanicException", type(p)
    assert p.args == ("internal invariant broken",)
    assert not issubclass(type(p), Exception) and issubclass(type(p), BaseException)

# a failure while holding shared state leaves it poisoned; later calls say so
assert s.fail("locked") is None
raises(panic_type, s.fail, "poison")
e = raises(agent_native.ScannerError, s.fail, "locked")
assert str(e) == "scanner state poisoned by an earlier panic"
)PY",
         scratch_namespace());
}

// Checks the text signature and doc on a function, a method and a class, plus the receiver check
// and the final, read-only class surface.
TEST(Boundary, ClassesCarryTextSignaturesAndCheckReceivers) {
  run_py(R"PY(
assert s.launch.__text_signature__ == "(port=..., headless=False, profile_dir=None)", (s.launch.__text_signature__, s.launch.__doc__)
assert s.launch.__doc__ == "Line one.\nLine two.", repr(s.launch.__doc__)
assert s.Thing.bind_tab.__text_signature__ == "($self, index)"
assert s.Thing.bind_tab.__doc__ == "Read tab [n] from `tabs()` instead of the current one.\n\nMore lines."
assert s.Thing.__text_signature__ == "(a)"
assert s.Thing.__doc__ == "A thing to bind tabs on."
t = s.Thing(a=40)
assert t.bind_tab(2) == 42 and t.value == 40
assert str(raises(TypeError, s.Thing.bind_tab, 5, 1)) == "'int' object cannot be converted to 'Thing'"
raises(AttributeError, setattr, t, "value", 1)
raises(TypeError, type, "Sub", (s.Thing,), {})
)PY",
         scratch_namespace());
}

// `err` holds a strong reference to the exception. Once `del exc` has dropped the namespace's,
// `err` is the last holder. Resetting it while the lock is released must free the object before
// the next Python line runs, which the weakref observes.
TEST(Boundary, ReferencesDroppedWithoutTheLockAreReleasedAtOnce) {
  // By the thread that released the lock for native work, and by another.
  for (bool other_thread : {false, true}) {
    py::dict ns = scratch_namespace();
    run_py(R"PY(
import weakref
class Gone(Exception): pass
exc = Gone("x")
ref = weakref.ref(exc)
)PY",
           ns);
    // The instance itself is set as the pending exception, so `fetch_host_error` captures that
    // exact object and the weakref tracks it.
    PyErr_SetObject(ns["Gone"].ptr(), ns["exc"].ptr());
    auto err = std::make_unique<Error>(fetch_host_error());
    run_py("del exc", ns);
    {
      py::gil_scoped_release nogil;
      if (other_thread)
        std::thread([&err] { err.reset(); }).join();
      else
        err.reset();
    }
    // A dead weakref shows the release happened immediately, not at some later point when the lock
    // was taken again.
    run_py("assert ref() is None, 'kept after its release'", ns);
  }
}

// SIGUSR1 gets a Python handler that raises. `std::raise` only marks the signal pending, so the
// handler runs when `check_signals` is called from the unlocked section.
TEST(Boundary, SignalHookReportsTheHandlersException) {
  py::dict ns = scratch_namespace();
  run_py(R"PY(
import signal
class Stop(Exception): pass
def handler(*a): raise Stop("interrupted")
previous = signal.signal(signal.SIGUSR1, handler)
)PY",
         ns);
  // Nothing is pending yet, so the hook reports no error.
  EXPECT_FALSE(agent::check_signals().has_value());
  std::raise(SIGUSR1);
  std::optional<Error> got;
  {
    py::gil_scoped_release nogil;  // waits ask for signals without holding the lock
    got = agent::check_signals();
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->is_host());
  // The handler's own Stop exception comes back unchanged, not wrapped in ScannerError.
  py::object exc = to_scanner_error(*got);
  EXPECT_EQ(std::string(py::str(exc.get_type().attr("__name__"))), "Stop");
  EXPECT_EQ(std::string(py::str(exc)), "interrupted");
  // Restores the earlier handler so later tests in this process are unaffected.
  run_py("signal.signal(signal.SIGUSR1, previous)", ns);
}

TEST(Boundary, FetchWithNothingPendingIsSystemError) {
  PyErr_Clear();
  // With no pending exception, fetching yields SystemError with CPython's text instead of failing.
  py::object exc = to_scanner_error(fetch_host_error());
  EXPECT_TRUE(PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_SystemError)));
  EXPECT_EQ(std::string(py::str(exc)), "attempted to fetch exception but none was set");
  // A made error converts to `scanner_error_type()` with a single argument.
  py::object msg = to_scanner_error(make_error("gone"));
  EXPECT_TRUE(py::isinstance(msg, py::reinterpret_borrow<py::object>(scanner_error_type())));
  EXPECT_EQ(py::len(msg.attr("args")), 1u);
}
