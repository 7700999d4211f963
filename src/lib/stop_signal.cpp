#include "lib/stop_signal.hpp"

#include "lib/errors.hpp"

namespace agent::lib {

namespace {

class HostStopSignal final : public StopSignal {
 public:
  explicit HostStopSignal(py::handle event) : event_(py::reinterpret_borrow<py::object>(event).release().ptr()) {}
  ~HostStopSignal() override { release_reference(event_); }

  // The truth value of `event.is_set()`; what the call or the truth test
  // raised comes back as the error carrying it.
  Result<bool> is_set() override {
    PyGILState_STATE gil = PyGILState_Ensure();
    Result<bool> out = false;
    PyObject* answer = PyObject_CallMethod(event_, "is_set", nullptr);
    if (!answer) {
      out = fetch_host_error();
    } else {
      int truth = PyObject_IsTrue(answer);
      Py_DECREF(answer);
      if (truth < 0)
        out = fetch_host_error();
      else
        out = truth == 1;
    }
    PyGILState_Release(gil);
    return out;
  }

 private:
  PyObject* event_;
};

}  // namespace

StopSignalPtr host_stop_signal(py::handle event) {
  if (!event || event.is_none()) return nullptr;
  return std::make_shared<HostStopSignal>(event);
}

}  // namespace agent::lib
