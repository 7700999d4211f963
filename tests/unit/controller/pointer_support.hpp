// Shared pieces of the pointer and keyboard tool tests: a controller around a
// fresh scanner state, mapping entries, and a scripted DevTools peer that
// attaches every target, records the input events it receives and can refuse
// chosen ones.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/session/scanner_inner.hpp"
#include "browser/session_support.hpp"
#include "browser/support/fake_devtools.hpp"
#include "controller/controller.hpp"

namespace pointer_test {

using agent::JsonValue;

// A mapping entry with a rectangle and, when given, a name.
inline JsonValue element(std::vector<double> rect, const std::string& name = "") {
  JsonValue e{{"rect", rect}};
  if (!name.empty()) e["name"] = name;
  return e;
}

inline agent::MappingRef mapping_of(JsonValue mapping) {
  return std::make_shared<const JsonValue>(std::move(mapping));
}

// A controller over a new scanner state on `port` (the cursor switched off so
// no approach pauses), its scratch folders in a temporary root.
struct ControllerFixture {
  bridge_test::TempDir tmp;
  agent::ScannerHandle scanner;
  std::shared_ptr<agent::Controller> controller;

  explicit ControllerFixture(uint16_t port, std::optional<std::string> bound_tab = std::nullopt) {
    scanner = agent::ScannerInner::create(session_test::make_web(tmp.path(), ""), port, std::nullopt, false);
    {
      auto g = agent::lock_scanner_state(scanner);
      (*g)->cursor_enabled = false;
      (*g)->bound_tab = std::move(bound_tab);
    }
    auto made = agent::Controller::create(tmp.path(), std::nullopt, false, scanner, nullptr);
    if (!made.ok()) throw std::runtime_error(made.error().message);
    controller = *made;
  }
};

// The DevTools side: "Target.attachToTarget" answers session "S-<target>",
// every other command an empty result, except that `refuse` may answer a
// command with an error message. Input events are recorded in arrival order.
class ScriptedDevtools {
 public:
  using Refusal = std::function<std::optional<std::string>(const JsonValue& command)>;

  explicit ScriptedDevtools(Refusal refuse = nullptr)
      : refuse_(std::move(refuse)),
        fake_([this](const std::string&) { return agent::test::FakeDevtools::version_response(url_); },
              [this](agent::test::WsStream& ws) { serve(ws); }),
        url_("ws://127.0.0.1:" + std::to_string(fake_.port()) + "/devtools/browser/scripted") {}

  uint16_t port() const { return fake_.port(); }

  // The recorded input commands: {"method", "params", "sessionId"}.
  std::vector<JsonValue> inputs() {
    std::lock_guard<std::mutex> lk(mu_);
    return inputs_;
  }
  // The params of the recorded input events.
  std::vector<JsonValue> input_params() {
    std::vector<JsonValue> out;
    for (const auto& c : inputs()) out.push_back(c["params"]);
    return out;
  }

 private:
  void serve(agent::test::WsStream& ws) {
    for (;;) {
      JsonValue cmd;
      try {
        cmd = agent::test::ws_read_json(ws);
      } catch (...) {
        return;
      }
      const std::string method = cmd.value("method", "");
      if (method.rfind("Input.", 0) == 0) {
        std::lock_guard<std::mutex> lk(mu_);
        inputs_.push_back(JsonValue{{"method", method}, {"params", cmd["params"]}, {"sessionId", cmd.value("sessionId", "")}});
      }
      JsonValue reply{{"id", cmd["id"]}};
      if (cmd.contains("sessionId")) reply["sessionId"] = cmd["sessionId"];
      std::optional<std::string> refusal = refuse_ ? refuse_(cmd) : std::nullopt;
      if (refusal) {
        reply["error"] = JsonValue{{"code", -32000}, {"message", *refusal}};
      } else if (method == "Target.attachToTarget") {
        reply["result"] = JsonValue{{"sessionId", "S-" + cmd["params"].value("targetId", "")}};
      } else {
        reply["result"] = JsonValue::object();
      }
      try {
        agent::test::ws_send_json(ws, reply);
      } catch (...) {
        return;
      }
    }
  }

  Refusal refuse_;
  std::mutex mu_;
  std::vector<JsonValue> inputs_;
  agent::test::FakeDevtools fake_;
  std::string url_;
};

}  // namespace pointer_test
