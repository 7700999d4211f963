// The host provider layer of the model manager as native callers use it:
// images as None, one str or a list, and requests made from a thread that
// does not hold the interpreter lock.
#include <gtest/gtest.h>

#include <thread>

#include "lib/llm_manager_host.hpp"
#include "lib/py_env.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

TEST(LlmManagerHost, ImagesAndRequestsFromANativeThread) {
  py::dict ns = py_namespace();
  run_py(R"(
import sys
from Vornesk.llm_provider import llm_manager as lm
lm.install_script([{"content": "a"}, {"content": "b"}, {"content": "c"}])
)",
         ns);
  LlmManagerOptions options;
  options.provider = "scripted";
  options.model = "m";
  options.single_tab = true;
  Result<std::shared_ptr<LLMManager>> manager = new_llm_manager(options);
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ((*manager)->step_tool_names(false, true)->size(), 17u);
  (*manager)->set_dialog_step(false);

  std::vector<std::string> texts;
  {
    py::gil_scoped_release unlocked;
    std::thread worker([&] {
      const std::vector<std::vector<std::string>> images = {{}, {"one"}, {"one", "two"}};
      for (const auto& set : images) {
        Result<JsonValue> r = (*manager)->send_with_fallback({JsonValue{{"role", "user"}}}, set);
        texts.push_back(r.ok() ? (*r)["text"].get<std::string>() : r.error().message);
      }
    });
    worker.join();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  ns["manager"] = llm_manager_object(*manager);
  ns["manager_type"] = llm_manager_type();
  run_py(R"(
requests = lm.current_script().requests
assert [r["images"] for r in requests] == [None, "one", ["one", "two"]], requests
assert type(manager) is manager_type and manager.get_model_name() == "m"
assert manager._step_tool_names()[0] == "reasoning" and "new_tab" not in manager._step_tool_names()
lm.install_script(None)
)",
         ns);
}

}  // namespace
