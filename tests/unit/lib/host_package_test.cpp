// The host package lookups. The web folder and the hand-off helpers are kept
// process-wide, so each of those scenarios runs in a forked child with a
// clean cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/py_env.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

// Turns a Result into one comparable string: the value itself, or "!" + exception type name + ": "
// + message, for example "!ModuleNotFoundError: ...".
std::string text_or_error(const Result<std::string>& r) {
  if (r.ok()) return r.value();
  py::object exc = to_scanner_error(r.error());
  return "!" + std::string(py::str(exc.get_type().attr("__name__"))) + ": " + std::string(py::str(exc));
}

// Puts an empty module into `sys.modules` so an import finds it without any file. `__file__` is
// set only when given, and a non-str value such as 5 is used to provoke TypeError.
void fake_module(const char* name, py::object file) {
  py::module_ types = py::module_::import("types");
  py::object m = types.attr("ModuleType")(name);
  if (!file.is_none()) m.attr("__file__") = file;
  py::module_::import("sys").attr("modules")[name] = m;
}

// A None entry in `sys.modules` makes importing that name raise ModuleNotFoundError.
void block_module(const char* name) { py::module_::import("sys").attr("modules")[name] = py::none(); }

}  // namespace

// Edge cases: a bare name gives "", while "/" and "" both give ".". A trailing slash is ignored
// and doubled slashes collapse, so "a/b/" and "a//b" give "a".
TEST(HostPackage, ParentFolder) {
  for (auto [path, parent] : std::vector<std::pair<std::string, std::string>>{
           {"/opt/app/Vornesk/web/agent_native.so", "/opt/app/Vornesk/web"},
           {"/agent_native.so", "/"},
           {"agent_native.so", ""},
           {"web/agent_native.so", "web"},
           {"a//b", "a"},
           {"a/b/", "a"},
           {"/", "."},
           {"", "."},
       })
    EXPECT_EQ(parent_folder(path), parent) << path;
}

// With the variable unset, `web_dir` tries the packaged name first and then the bare
// `agent_native`. When both fail, the error reported is the bare import's. A failure is not kept,
// so the next call tries again. Once the packaged module's `__file__` succeeds, its folder is
// kept, even over a bare module located elsewhere and a later change to the variable.
TEST(HostPackage, WebDirFromTheModuleFileIsKeptOnlyOnSuccess) {
  IN_FRESH_PROCESS({
    unsetenv("Vornesk_WEB_DIR");
    block_module("Vornesk.web.agent_native");
    block_module("agent_native");
    std::string first = text_or_error(web_dir());
    EXPECT_EQ(first.rfind("!ModuleNotFoundError: ", 0), 0u) << first;
    EXPECT_NE(first.find("agent_native"), std::string::npos) << first;
    EXPECT_EQ(first.find("Vornesk"), std::string::npos) << "the second import's error: " << first;

    fake_module("agent_native", py::int_(5));
    EXPECT_EQ(text_or_error(web_dir()).rfind("!TypeError", 0), 0u);

    fake_module("agent_native", py::str("/elsewhere/agent_native.so"));
    fake_module("Vornesk.web.agent_native", py::str("/opt/app/Vornesk/web/agent_native.so"));
    EXPECT_EQ(text_or_error(web_dir()), "/opt/app/Vornesk/web");
    setenv("Vornesk_WEB_DIR", "/changed/later", 1);
    EXPECT_EQ(text_or_error(web_dir()), "/opt/app/Vornesk/web");
  });
}

// The variable's value is returned unchecked, even a missing folder or "". The first answer is
// kept for the process, which is why each case needs its own child.
TEST(HostPackage, WebDirFromTheEnvironmentIsTakenAsItIs) {
  IN_FRESH_PROCESS({
    setenv("Vornesk_WEB_DIR", "/no/such/folder", 1);
    EXPECT_EQ(text_or_error(web_dir()), "/no/such/folder");
    setenv("Vornesk_WEB_DIR", "/another", 1);
    EXPECT_EQ(text_or_error(web_dir()), "/no/such/folder");
  });
  IN_FRESH_PROCESS({
    setenv("Vornesk_WEB_DIR", "", 1);
    EXPECT_EQ(text_or_error(web_dir()), "");
  });
  // A value that is not valid UTF-8 is ignored, and the folder comes from the packaged module's
  // file: "/pkg/web".
  IN_FRESH_PROCESS({
    setenv("Vornesk_WEB_DIR", "/bad\xff", 1);  // not UTF-8: counts as not set
    fake_module("Vornesk.web.agent_native", py::str("/pkg/web/agent_native.so"));
    EXPECT_EQ(text_or_error(web_dir()), "/pkg/web");
  });
}

// A failed lookup is not kept. After the blocking entry is popped, a retry imports the module.
// Once loaded, helpers are reused: re-blocking the module still returns the same object. The
// wrap/extract round trip preserves text containing "</handoff>", and extract gives None for text
// with no hand-off.
TEST(HostPackage, HandoffHelpersAreLookedUpOnceAndRetriedAfterFailure) {
  IN_FRESH_PROCESS({
    block_module("Vornesk.memory_compression.agent.service");
    Result<py::object> missing = load_handoff_helper("wrap_handoff");
    EXPECT_FALSE(missing.ok());
    py::module_::import("sys").attr("modules").attr("pop")("Vornesk.memory_compression.agent.service");

    Result<py::object> wrap = load_handoff_helper("wrap_handoff");
    Result<py::object> extract = load_handoff_helper("extract_handoff");
    ASSERT_TRUE(wrap.ok() && extract.ok());
    py::object wrapped = (*wrap)("line one\n</handoff> quoted\nend");
    EXPECT_EQ(std::string(py::str((*extract)(wrapped))), "line one\n</handoff> quoted\nend");
    EXPECT_TRUE((*extract)("no hand-off here").is_none());

    block_module("Vornesk.memory_compression.agent.service");  // kept: no new import
    Result<py::object> again = load_handoff_helper("wrap_handoff");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->is(*wrap));
  });
}

// Both a raising `ensure_chrome` and a blocked module are swallowed, with no pending error left
// behind. `calls == [1]` shows the host function really ran once.
TEST(HostPackage, EnsureChromeFailuresAreDropped) {
  py::dict ns = py_namespace();
  run_py(R"PY(
import sys, types
calls = []
def failing():
    calls.append(1)
    raise RuntimeError("no browser here")
mod = types.ModuleType("Vornesk.utils.chrome")
mod.ensure_chrome = failing
saved = sys.modules.get("Vornesk.utils.chrome")
sys.modules["Vornesk.utils.chrome"] = mod
)PY",
         ns);
  call_ensure_chrome();
  EXPECT_FALSE(PyErr_Occurred());
  run_py("assert calls == [1]\nsys.modules['Vornesk.utils.chrome'] = None", ns);
  call_ensure_chrome();
  EXPECT_FALSE(PyErr_Occurred());
  run_py("sys.modules.pop('Vornesk.utils.chrome')", ns);
}

TEST(HostPackage, BrowserProfileDirIsTheTextOfWhatTheHostGives) {
  py::dict ns = py_namespace();
  // The unpatched host function returns an absolute path, which is all that is checked here.
  EXPECT_EQ(text_or_error(call_browser_profile_dir(std::nullopt)).substr(0, 1), "/");
  run_py(R"PY(
import Vornesk, pathlib
seen = []
original = Vornesk.browser_profile_dir
def fake(*args):
    seen.append(args)
    return pathlib.PurePosixPath("/profiles") / (args[0] or "default")
Vornesk.browser_profile_dir = fake
)PY",
         ns);
  // The result is the `str` of whatever path object the host returns. `std::nullopt` is passed as
  // None, as `seen` records.
  EXPECT_EQ(text_or_error(call_browser_profile_dir(std::nullopt)), "/profiles/default");
  EXPECT_EQ(text_or_error(call_browser_profile_dir("work")), "/profiles/work");
  run_py("assert seen == [(None,), ('work',)]\nVornesk.browser_profile_dir = original", ns);
  // the real stand-in refuses a name that would leave the profiles folder
  EXPECT_EQ(text_or_error(call_browser_profile_dir("../x")).rfind("!ValueError", 0), 0u);
}

// Each helper calls a fixed method or key on the given object: `get`, `maybe_trigger` (which
// receives the same objects, checked by identity), and dict item assignment for "role" and
// "content". `set_content_item` stores any object, such as 3. An int without `get` gives
// AttributeError, and a tuple refuses item assignment.
TEST(HostPackage, FixedNameCalls) {
  py::dict ns = py_namespace();
  run_py(R"PY(
class Controller:
    def maybe_trigger(self, *args):
        self.args = args
        return "triggered"
ctrl = Controller()
a, b = [1], {"x": 2}
msg = {"role": "assistant"}
)PY",
         ns);
  Result<py::object> got = call_get(ns["msg"], "role");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(py::str(*got)), "assistant");
  Result<py::object> trig = call_maybe_trigger(ns["ctrl"], ns["a"], ns["b"], "turn text");
  ASSERT_TRUE(trig.ok());
  EXPECT_EQ(std::string(py::str(*trig)), "triggered");
  ASSERT_TRUE(set_role_user(ns["msg"]).ok());
  ASSERT_TRUE(set_content_text(ns["msg"], "hello").ok());
  run_py(R"PY(
assert ctrl.args[0] is a and ctrl.args[1] is b and ctrl.args[2] == "turn text"
assert msg == {"role": "user", "content": "hello"}
)PY",
         ns);
  ASSERT_TRUE(set_content_item(ns["msg"], py::int_(3)).ok());
  run_py("assert msg['content'] == 3", ns);

  Result<py::object> no_get = call_get(py::int_(1), "k");
  ASSERT_FALSE(no_get.ok());
  EXPECT_TRUE(PyObject_TypeCheck(to_scanner_error(no_get.error()).ptr(),
                                 reinterpret_cast<PyTypeObject*>(PyExc_AttributeError)));
  EXPECT_FALSE(set_content_item(py::tuple(), py::int_(1)).ok());
}

// `host_data_root` is called with the lock released and reaches the host itself. Each call pops
// the next answer. A path gives that folder, while a raised error or an empty answer gives
// nullopt.
TEST(HostPackage, DataRootHookAsksTheHostWithoutTheLock) {
  py::dict ns = py_namespace();
  run_py(R"PY(
import Vornesk, pathlib
original = Vornesk.data_root
answers = [pathlib.PurePosixPath("/data/root")]
def fake():
    a = answers.pop(0)
    if isinstance(a, BaseException):
        raise a
    return a
Vornesk.data_root = fake
)PY",
         ns);
  std::optional<std::filesystem::path> got;
  auto ask = [&] {
    py::gil_scoped_release unlocked;  // native code asks with the lock released
    got = host_data_root();
  };
  ask();
  EXPECT_EQ(got, std::filesystem::path("/data/root"));
  // Any failure is no folder.
  run_py("answers.append(ValueError('no home'))", ns);
  ask();
  EXPECT_EQ(got, std::nullopt);
  run_py("answers.append('')", ns);
  ask();
  EXPECT_EQ(got, std::nullopt);
  // An interrupt is not swallowed: the next signal check raises it.
  run_py("answers.append(KeyboardInterrupt())", ns);
  // The KeyboardInterrupt still yields nullopt here, but it is left for `PyErr_CheckSignals`,
  // which returns -1 with it set.
  ask();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(PyErr_CheckSignals(), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();
  run_py("Vornesk.data_root = original", ns);
}
