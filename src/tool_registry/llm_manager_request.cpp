// The request path: attempts, usage and timing, and the one-step fallback.
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "common/json_member.hpp"

#include "tool_registry/llm_manager.hpp"

namespace agent {

namespace {

// The number of attempts in request_with_retries; the progress texts spell out 3 on their own, so
// they must change together with it.
constexpr int kAttempts = 3;
constexpr const char* kNoMessage = "provider response carried no choices[0].message";

// Clamps instead of wrapping: an overflow saturates toward the sign of b, so INT64_MAX plus 1
// stays INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// A "usage" that is not an object counts as absent.
const JsonValue* usage_of(const JsonValue& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("usage");
  return it != reply.end() && it->is_object() ? &*it : nullptr;
}

// The first key of the pair that is present wins, even when it reads 0.
int64_t first_present(const JsonValue& usage, const char* key, const char* other) {
  // A present key is used even when it is zero: {"input_tokens": 0, "prompt_tokens": 12} gives 0.
  return usage.contains(key) ? usage_count(usage, key) : usage_count(usage, other);
}

std::string format(const char* fmt, auto... args) {
  // The first snprintf only measures the length; the second writes into a string of that length,
  // the extra byte being the terminator that std::string keeps past size().
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

}  // namespace

int64_t usage_count(const JsonValue& usage, std::string_view key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  // Falsy values count as 0 before any conversion is tried, and a value json_to_int cannot convert
  // also gives 0.
  if (it == usage.end() || !json_truthy(*it)) return 0;
  return json_to_int(*it).value_or(0);
}

JsonValue usage_record(const JsonValue& reply) {
  static const JsonValue kEmpty = JsonValue::object();
  const JsonValue* found = usage_of(reply);
  const JsonValue& usage = found ? *found : kEmpty;
  const int64_t input = first_present(usage, "input_tokens", "prompt_tokens");
  const int64_t output = first_present(usage, "output_tokens", "completion_tokens");
  // A total of 0 or a missing total is rebuilt from input plus output: input 100, output 20 and no
  // total gives 120.
  int64_t total = usage_count(usage, "total_tokens");
  if (total == 0) total = saturating_add(input, output);
  // The context is input plus cache reads plus cache writes: input 100, cache_read_input_tokens
  // 400 and cache_creation_input_tokens 50 give 550.
  const int64_t context = saturating_add(
      saturating_add(input, usage_count(usage, "cache_read_input_tokens")),
      usage_count(usage, "cache_creation_input_tokens"));
  JsonValue record = JsonValue::object();
  record["input_tokens"] = input;
  record["output_tokens"] = output;
  record["total_tokens"] = total;
  record["context_tokens"] = context;
  return record;
}

int64_t cached_tokens(const JsonValue& reply) {
  const JsonValue* usage = usage_of(reply);
  if (!usage) return 0;
  // A non-zero cache read count wins; a zero one falls through to
  // prompt_tokens_details.cached_tokens.
  if (int64_t read = usage_count(*usage, "cache_read_input_tokens")) return read;
  auto details = usage->find("prompt_tokens_details");
  if (details != usage->end() && details->is_object()) return usage_count(*details, "cached_tokens");
  return 0;
}

const JsonValue* first_message(const JsonValue& reply) {
  if (!reply.is_object()) return nullptr;
  auto choices = reply.find("choices");
  // A missing, non-array or empty choices list gives null, which request_with_retries treats as a
  // failed attempt.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const JsonValue& first = choices->front();
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  return message == first.end() ? nullptr : &*message;
}

JsonValue model_reply(const JsonValue& message, bool native_tools) {
  const JsonValue* content = member(message, "content");
  if (!native_tools) {
    // In text mode the reply is the content text: null or absent content gives an empty string,
    // and non-string content goes through value_text.
    if (!content || content->is_null()) return "";
    if (content->is_string()) return *content;
    return value_text(*content);
  }
  const JsonValue* calls = member(message, "tool_calls");
  const JsonValue* meta = member(message, "provider_meta");
  JsonValue reply = JsonValue::object();
  // A falsy content becomes "", and a missing tool_calls or provider_meta becomes an empty array
  // or object, so the reply has all three keys.
  reply["text"] = content && json_truthy(*content) ? *content : JsonValue("");
  reply["tool_calls"] = calls ? *calls : JsonValue::array();
  reply["provider_meta"] = meta ? *meta : JsonValue::object();
  return reply;
}

std::vector<JsonValue> attempt_messages(const std::vector<JsonValue>& messages, std::string_view provider) {
  std::vector<JsonValue> copy = messages;
  // Only google and openrouter keep provider_meta; for every other provider it is erased from each
  // object message of the copy, and the caller's messages are left unchanged.
  if (provider == "google" || provider == "openrouter") return copy;
  for (JsonValue& m : copy)
    if (m.is_object()) m.erase("provider_meta");
  return copy;
}

Result<JsonValue> LLMManager::request_with_retries(const std::vector<JsonValue>& messages,
                                                   const std::vector<std::string>& images) {
  std::string failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A new copy is made for each attempt, so nothing that one attempt does to its messages
    // carries into the next.
    const std::vector<JsonValue> copy = attempt_messages(messages, provider_);
    std::string api_name, display_name;
    {
      // The names are read under the lock on each attempt, so a set_model_info made between
      // attempts takes effect at the next one.
      auto state = state_.lock();
      if (!state) return make_error(SharedModelState::poisoned_message());
      api_name = (*state)->api_name;
      display_name = (*state)->display_name;
    }
    const auto started = std::chrono::steady_clock::now();
    Result<JsonValue> reply = layer_->send_request(step_line(), copy, api_name, images);
    if (!reply.ok()) {
      if (reply.error().is_host()) return std::move(reply).error();  // interrupts are never retried
      failure = reply.error().message;
    } else {
      // Only the send_request call is timed, on the steady clock.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      JsonValue usage = usage_record(*reply);
      const int64_t input = usage["input_tokens"].get<int64_t>();
      const int64_t output = usage["output_tokens"].get<int64_t>();
      {
        auto state = state_.lock();
        if (!state) return make_error(SharedModelState::poisoned_message());
        (*state)->last_call_seconds = seconds;
        (*state)->last_usage = std::move(usage);
      }
      // The timing line is printed only to a terminal; the usage and time are stored either way.
      if (output_.is_terminal()) {
        print(format("\r\u23f1 LLM call: %.2fs (%s) | in %lld (cached %lld) | out %lld\n", seconds,
                     display_name.c_str(), static_cast<long long>(input),
                     static_cast<long long>(cached_tokens(*reply)), static_cast<long long>(output)));
      }
      // A reply without choices[0].message has still updated usage and timing, but counts as a
      // failure and is retried.
      if (const JsonValue* message = first_message(*reply)) return model_reply(*message, native_tools_);
      failure = kNoMessage;
    }
    // After a failed attempt other than the last, the manager sleeps one second through
    // output_.sleep; the last failure prints the final line and the loop ends.
    if (attempt < kAttempts) {
      print("\u26a0\ufe0f " + display_name + " request failed (attempt " + std::to_string(attempt) + "/3): " +
            failure + "\n");
      print("   Retrying in 1 second with a fresh message copy...\n");
      output_.sleep(std::chrono::seconds(1));
    } else {
      print("\u274c " + display_name + " request failed after 3 attempts: " + failure + "\n");
    }
  }
  // failure holds the message of the last attempt only.
  return make_error(failure);
}

Result<JsonValue> LLMManager::send_with_fallback(const std::vector<JsonValue>& messages,
                                                 const std::vector<std::string>& images) {
  Result<JsonValue> first = request_with_retries(messages, images);
  // The fallback runs only for an ordinary failure, with cli_agent set and a fallback model
  // picked; every other case returns the first result as it is.
  if (first.ok() || first.error().is_host() || !cli_agent_ || !cli_fallback_model_) return first;

  const std::string& fallback_model = *cli_fallback_model_;
  Result<JsonValue> info = layer_->resolve_model_info(provider_, fallback_model);
  if (!info.ok()) {
    // A resolve failure that ordinary_failure_text recognises becomes a plain message; any other
    // error passes on as it came.
    std::optional<std::string> text = layer_->ordinary_failure_text(info.error());
    if (!text) return std::move(info).error();  // an interrupt is not turned into a message
    return make_error(std::move(*text));
  }
  std::string primary_name;
  {
    auto state = state_.lock();
    if (!state) return make_error(SharedModelState::poisoned_message());
    primary_name = (*state)->display_name;
  }
  // The fallback's string display_name is used when its information has one, else the fallback
  // model name.
  std::string fallback_name = fallback_model;
  if (info->is_object()) {
    auto display = info->find("display_name");
    if (display != info->end() && display->is_string()) fallback_name = display->get<std::string>();
  }
  print("\u26a0\ufe0f " + primary_name + " failed 3 attempts \u2014 this step only, falling back to " +
        fallback_name + "...\n");

  // Without its own names the fallback's information still names the fallback model.
  set_model_info(*info, fallback_model);
  // set_model_info has swapped the names that request_with_retries reads, so these attempts go out
  // under the fallback model.
  Result<JsonValue> second = request_with_retries(messages, images);
  // Back to the primary model whole, as construction set it up.
  set_model_info(initial_model_info_, model_);

  // The primary model is restored before either outcome is reported, so the next step starts on
  // the primary model.
  if (!second.ok()) {
    print("\u274c Fallback " + fallback_name + " also failed 3 attempts \u2014 stopping.\n");
    return second;
  }
  auto state = state_.lock();
  if (!state) return make_error(SharedModelState::poisoned_message());
  // The name is read after the restore, so it is the primary model's display name.
  print("\u21a9\ufe0f Back on " + (*state)->display_name + " for the next step.\n");
  return second;
}

}  // namespace agent
