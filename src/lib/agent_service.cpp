// Host glue of the AgentService class: the constructor's arguments read into
// the setup's options (each parameter written once, in kParameters), the
// setup's failure raised as the host exception it stands for, the host side
// added (frontend, compressor, callbacks, history lists), the read-only
// attributes and process_request. The setup itself and the adapters live in
// agent/main_driver/service_setup and lib/agent_service_host.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/main_driver/service.hpp"
#include "agent/main_driver/service_setup.hpp"
#include "common/text.hpp"
#include "lib/agent_service_host.hpp"
#include "lib/browser_scanner_host.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/llm_manager_host.hpp"
#include "lib/registry.hpp"
#include "lib/stop_signal.hpp"

namespace agent::lib {
namespace {

using driver::HistoryListPtr;
using driver::Speed;

// One host AgentService instance: the shared service plus the host wrappers made in construct
// (language-model manager, scanner, compression controller), kept alive as long as the instance
// is.
struct __attribute__((visibility("hidden"))) AgentServiceObject {
  std::shared_ptr<driver::AgentService> service;
  py::object llm_object;
  py::object scanner_object;
  py::object compression_object;
};
using Holder = std::shared_ptr<AgentServiceObject>;

// The constructor's arguments: the setup's options and the host objects the
// host side keeps.
struct ConstructArgs {
  driver::ServiceOptions options;
  py::object frontend_callback;
  py::object text_callback;
  py::object tool_callback;
  py::object token_callback;
  py::object stop_event;
  // Stays empty when the argument is absent or anything but a dict.
  py::object prior_history;  // a dict, or none
};

// One parameter: its name, its default as the signature shows it (null:
// required), and how a given value is read (None included).
struct Parameter {
  // Also the keyword name and the name passed to the reader for its error messages.
  const char* name;
  // Null marks a required parameter; constructor_signature and class_doc both read this field.
  const char* shown_default;
  // Called by read_arguments only for arguments that were given; an absent one keeps the
  // ConstructArgs default.
  void (*read)(py::handle value, const char* name, ConstructArgs& out);
};

// Maps None to an empty object, so the later `if (obj)` tests treat None and an absent argument
// alike.
py::object unless_none(py::handle v) { return v.is_none() ? py::object() : py::reinterpret_borrow<py::object>(v); }
// Reader for parameters the signature accepts but whose values nothing stores.
void ignored(py::handle, const char*, ConstructArgs&) {}

// The array order is the positional order: read_arguments pairs a[i] with kParameters[i], and the
// docstring and signature are built from the same order, so inserting an entry shifts every later
// positional argument.
const Parameter kParameters[] = {
    {"provider", nullptr, [](py::handle v, const char* n, ConstructArgs& o) { o.options.provider = arg_str(v, n); }},
    {"model", nullptr, [](py::handle v, const char* n, ConstructArgs& o) { o.options.model = arg_str(v, n); }},
    {"save_conversation", "False",
     [](py::handle v, const char* n, ConstructArgs& o) { o.options.save_conversation = arg_bool(v, n); }},
    {"frontend_callback", "None", [](py::handle v, const char*, ConstructArgs& o) { o.frontend_callback = unless_none(v); }},
    {"text_callback", "None", [](py::handle v, const char*, ConstructArgs& o) { o.text_callback = unless_none(v); }},
    {"web_callback", "None", ignored},
    {"shell_callback", "None", ignored},
    {"cli_callback", "None", ignored},
    {"tool_callback", "None", [](py::handle v, const char*, ConstructArgs& o) { o.tool_callback = unless_none(v); }},
    {"token_callback", "None", [](py::handle v, const char*, ConstructArgs& o) { o.token_callback = unless_none(v); }},
    {"api_key", "None",
     [](py::handle v, const char*, ConstructArgs& o) {
       // None leaves api_key as ServiceOptions set it.
       if (!v.is_none()) o.options.api_key = arg_text(v);
     }},
    {"stop_event", "None", [](py::handle v, const char*, ConstructArgs& o) { o.stop_event = unless_none(v); }},
    {"prior_history", "None",
     [](py::handle v, const char*, ConstructArgs& o) {
       // Any value that is not a dict, None included, is dropped without an error.
       if (PyDict_Check(v.ptr())) o.prior_history = py::reinterpret_borrow<py::object>(v);
     }},
    {"speed", "None",
     [](py::handle v, const char*, ConstructArgs& o) {
       // Compared after to_lower, so "Fast" or "FAST" selects fast; any other text, e.g. "slow",
       // keeps the default speed.
       if (!v.is_none() && to_lower(arg_text(v)) == "fast") o.options.speed = Speed::fast;
     }},
    {"headless", "False", [](py::handle v, const char* n, ConstructArgs& o) { o.options.headless = arg_bool(v, n); }},
    {"browser_port", "None",
     [](py::handle v, const char* n, ConstructArgs& o) {
       // A false value (None, 0) keeps the default port.
       const int truth = PyObject_IsTrue(v.ptr());
       // A failed truth test leaves the host exception set, so it is rethrown as is.
       if (truth < 0) throw py::error_already_set();
       // Only a truthy value reaches arg_port: None or 0 keeps the default port, while e.g. 9222
       // is read as given.
       if (truth == 1) o.options.browser_port = arg_port(v, n);
     }},
    {"session_id", "None", [](py::handle v, const char* n, ConstructArgs& o) { o.options.session_id = arg_opt_str(v, n); }},
    {"single_tab", "False", [](py::handle v, const char* n, ConstructArgs& o) { o.options.single_tab = arg_bool(v, n); }},
    {"browser_profile", "None",
     [](py::handle v, const char* n, ConstructArgs& o) { o.options.browser_profile = arg_opt_str(v, n); }},
};

// "AgentService(provider, model, save_conversation=False, ..., **_extra)\n--\n\n"
const std::string& class_doc() {
  // Built on the first call and kept in a static, because py::class_ receives a pointer to its
  // characters that must stay valid afterwards.
  static const std::string doc = [] {
    std::string text = "AgentService(";
    for (const Parameter& p : kParameters) {
      text += p.name;
      if (p.shown_default) text += std::string("=") + p.shown_default;
      text += ", ";
    }
    return text + "**_extra)\n--\n\n";
  }();
  return doc;
}

Signature constructor_signature() {
  Signature sig{"AgentService.__new__", {}, true};
  // A parameter is required exactly when it has no shown default; here that is provider and model.
  for (const Parameter& p : kParameters) sig.params.push_back(Param{p.name, p.shown_default == nullptr});
  return sig;
}

ConstructArgs read_arguments(const Args& a) {
  ConstructArgs out;
  // Only given arguments are read, so a default the signature shows is never read itself; the
  // value used comes from ServiceOptions or ConstructArgs.
  for (size_t i = 0; i < std::size(kParameters); ++i) {
    if (a.given(i)) kParameters[i].read(a[i], kParameters[i].name, out);
  }
  return out;
}

// Each listed failure kind raises its own host exception type with the setup's message; passed_on
// reaches raise_error, which raises the error the failure carries.
[[noreturn]] void raise_setup_error(const driver::SetupError& failure) {
  switch (failure.kind) {
    case driver::SetupFailure::bad_argument:
      raise_host(PyExc_ValueError, failure.error.message);
    case driver::SetupFailure::io:
      raise_host(PyExc_OSError, failure.error.message);
    case driver::SetupFailure::prompt_missing:
      raise_host(PyExc_FileNotFoundError, failure.error.message);
    case driver::SetupFailure::prompt_unreadable:
      raise_host(PyExc_Exception, failure.error.message);
    case driver::SetupFailure::passed_on:
      break;
  }
  raise_error(failure.error);
}

py::object module_object() {
  // A null result leaves an import error set; it is fetched and passed to import_agent_native,
  // whose own failure is raised instead.
  PyObject* m = PyImport_ImportModule("Vornesk.web.agent_native");
  if (m) return py::reinterpret_steal<py::object>(m);
  auto short_name = import_agent_native(fetch_host_error());
  if (!short_name) raise_error(short_name.error());
  return *short_name;
}

// The host's CompressionController for this service.
py::object new_compression_controller(const py::object& llm_object, const ConstructArgs& args) {
  // The controller's dump_builder and synthetic_entry come from this native module.
  py::object module = module_object();
  py::object package =
      py::reinterpret_steal<py::object>(PyImport_ImportModule("Vornesk.memory_compression.controller"));
  // The failed import's exception is still set, so throwing error_already_set passes it to the
  // host.
  if (!package) throw py::error_already_set();
  py::dict keywords;
  keywords["dump_builder"] = module.attr("compression_dump");
  keywords["synthetic_entry"] = module.attr("compression_entry");
  // An empty py::object becomes None, because the controller is called with a real host object in
  // each position.
  auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
  return package.attr("CompressionController")(llm_object, llm_manager_type(), or_none(args.token_callback),
                                                or_none(args.stop_event), **keywords);
}

// The order matters: the arguments and stop signal are read with the interpreter lock held, the
// setup runs without it, and the host side is attached only after the setup succeeds.
Holder construct(const Args& a) {
  ConstructArgs args = read_arguments(a);
  args.options.stop_event = host_stop_signal(args.stop_event ? py::handle(args.stop_event) : py::handle(py::none()));
  HostSetup host;
  auto made = [&] {
    // Released so that the HostSetup methods, which each take the lock themselves, can run during
    // the setup.
    py::gil_scoped_release unlocked;
    return driver::set_up_service(args.options, host);
  }();
  if (!made) raise_setup_error(made.error());
  std::shared_ptr<driver::AgentService> service = std::move(*made);

  auto scanner_object = std::make_shared<ScannerObject>();
  scanner_object->inner = service->scanner;
  scanner_object->frontend_callback = args.frontend_callback;
  // Only a headless service reports its browser port here; otherwise the scanner gets 0.
  scanner_object->port = args.options.headless ? service->browser_port : 0;
  py::object llm_object = llm_manager_object(service->llm);
  py::object compression = new_compression_controller(llm_object, args);

  service->frontend = frontend_sink(scanner_object->frontend_callback);
  service->compression = host_compression(compression);
  service->host = host_run_side(args.tool_callback, args.text_callback, args.token_callback, args.prior_history);
  {
    // The two history lists are host lists, created under the state lock, and replace whatever the
    // setup stored in these fields.
    auto st = service->state.lock();
    (**st).assistant_messages = new_host_list();
    (**st).tool_responses = new_host_list();
  }
  auto holder = std::make_shared<AgentServiceObject>();
  holder->service = std::move(service);
  holder->llm_object = std::move(llm_object);
  holder->scanner_object = py::cast(scanner_object);
  holder->compression_object = std::move(compression);
  return holder;
}

// The cast fails unless self is an AgentServiceObject.
AgentServiceObject& object_of(py::handle self) { return self.cast<AgentServiceObject&>(); }

// The service state read without holding the interpreter lock while waiting.
template <class F>
auto read_state(py::handle self, F&& fn) {
  // The shared_ptr is copied while the interpreter lock is still held, so the service outlives
  // this call even if the host object is dropped meanwhile.
  std::shared_ptr<driver::AgentService> service = object_of(self).service;
  // The lock is released before waiting on the state lock, so a thread that holds the state and
  // needs the interpreter lock for a host call can finish.
  py::gil_scoped_release unlocked;
  auto st = service->state.lock();
  // An empty lock result means the state is poisoned, which is reported as a runtime error.
  if (!st) throw std::runtime_error(driver::SharedAgentState::poisoned_message());
  // fn runs without the interpreter lock, so it may only copy values out of the state, as the
  // getters below do.
  return fn(**st);
}

py::object list_getter(py::handle self, HistoryListPtr driver::AgentState::*member) {
  HistoryListPtr list = read_state(self, [&](driver::AgentState& st) { return st.*member; });
  // A list that was never created reads as None.
  if (!list) return py::none();
  return py::reinterpret_borrow<py::object>(list_object(*list));
}

py::object process_request_body(py::handle self, const Args& a) {
  std::string task = arg_text(a[0]);
  std::shared_ptr<driver::AgentService> service = object_of(self).service;
  // Given an empty RunResult so the variable exists before the unlocked block assigns the real
  // result.
  Result<driver::RunResult> result = driver::RunResult{};
  {
    py::gil_scoped_release unlocked;
    // The whole run happens without the interpreter lock; the host adapters take it back for each
    // host call.
    result = driver::process_request(*service, std::move(task));
  }
  if (!result) raise_error(result.error());
  py::dict out;
  out["status"] = text_to_str(result->status);
  out["message"] = text_to_str(result->message);
  return out;
}

void register_agent_service(py::module_& m) {
  py::class_<AgentServiceObject, Holder> cls(m, "AgentService", py::is_final(), class_doc().c_str());
  def_constructor(cls, constructor_signature(), construct);
  def_getter(cls, "assistant_messages", nullptr,
             [](py::handle self) { return list_getter(self, &driver::AgentState::assistant_messages); });
  def_getter(cls, "tool_responses", nullptr,
             [](py::handle self) { return list_getter(self, &driver::AgentState::tool_responses); });
  def_getter(cls, "last_messages", nullptr, [](py::handle self) {
    // The state stores the host message list as a shared_ptr<void> owning a PyObject; it is
    // borrowed into a new reference here.
    std::shared_ptr<void> messages = read_state(self, [](driver::AgentState& st) { return st.last_messages; });
    if (!messages) return py::object(py::none());
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(messages.get()));
  });
  // These getters read service fields directly, without the state lock.
  def_getter(cls, "speed", nullptr,
             [](py::handle self) { return py::object(text_to_str(driver::speed_name(object_of(self).service->speed))); });
  def_getter(cls, "headless", nullptr, [](py::handle self) { return py::object(py::bool_(object_of(self).service->headless)); });
  def_getter(cls, "save_conversation", nullptr,
             [](py::handle self) { return py::object(py::bool_(object_of(self).service->save_conversation)); });
  def_getter(cls, "browser_port", nullptr,
             [](py::handle self) { return py::object(py::int_(object_of(self).service->browser_port)); });
  def_getter(cls, "system_prompt", nullptr,
             [](py::handle self) { return py::object(text_to_str(object_of(self).service->system_prompt)); });
  def_method(cls, "process_request", "process_request($self, task)",
             "Process a user request in an iterative loop until completion.\n"
             "Returns {\"status\", \"message\"}: \"success\" (a `done` action ran),\n"
             "\"error\" (a critical exception ended the loop), or \"incomplete\".",
             Signature{"AgentService.process_request", {{"task", true}}}, process_request_body);
}

}  // namespace

AGENT_MODULE_NAME(AgentService, register_agent_service);

}  // namespace agent::lib
