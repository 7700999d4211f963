// The host's model provider layer as the model manager sees it. The manager
// holds no network code: it asks this layer to describe a model, to build the
// three provider lines (main, dialog, scrape) and to carry each request. The
// module frame implements it on the host's provider module; tests implement
// it with fakes.
//
// Every method may be called with or without the host interpreter lock held:
// an implementation that needs the lock takes it itself, for the moment of
// its host work only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tool_registry/tool_definition.hpp"

namespace agent {

enum class ProviderLineKind { main, dialog, scrape };

// What the layer's factory receives for one line.
struct ProviderLineSpec {
  bool native_tools = true;           // false: the line gets no tool definitions
  std::string_view provider;          // lowercased
  std::string_view model;             // as the host passed it
  const JsonValue* model_info = nullptr;
  const ToolList* tools = nullptr;    // the line's list, in the neutral form
  bool cli_agent = false;
  std::optional<int64_t> max_tokens;  // text mode only
  const std::optional<std::string>* api_key = nullptr;
};

class ModelProviderLayer {
 public:
  virtual ~ModelProviderLayer() = default;

  // None -> nullopt; a text names the model a failing step falls back to.
  virtual Result<std::optional<std::string>> pick_cli_fallback(std::string_view provider,
                                                               std::string_view model) = 0;
  // The model information (any JSON value; normally an object with
  // "api_name", "vision" and "display_name").
  virtual Result<JsonValue> resolve_model_info(std::string_view provider, std::string_view model) = 0;
  // The token limit of text mode.
  virtual Result<int64_t> handoff_max_tokens() = 0;
  // Builds and keeps the line of `kind`; the layer owns its lines.
  virtual Result<void> build_line(ProviderLineKind kind, const ProviderLineSpec& spec) = 0;

  // One attempt through the line of `kind`: the reply as JSON. An ordinary
  // failure (the host's Exception kind, or a reply that cannot be read) is a
  // message Error carrying the failure text; any other host exception (an
  // interrupt, an exit) is an Error carrying it, to be passed on unchanged.
  virtual Result<JsonValue> send_request(ProviderLineKind kind, const std::vector<JsonValue>& messages,
                                         const std::string& api_name,
                                         const std::vector<std::string>& images) = 0;
  // Tells every line that has a "model_info" attribute the new information;
  // failures are dropped.
  virtual void announce_model_info(const JsonValue& info) = 0;
  // The line's "tools" as JSON (null for none).
  virtual Result<JsonValue> line_tools(ProviderLineKind kind) = 0;

  // For an error of one of the calls above: "TypeName: text" when it is of the
  // host's ordinary Exception kind (a message Error gives its message), or
  // nullopt for an exception that must pass on unchanged.
  virtual std::optional<std::string> ordinary_failure_text(const Error& error) = 0;
};

}  // namespace agent
