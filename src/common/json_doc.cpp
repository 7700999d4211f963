#include "common/json_doc.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json_object_builder.hpp"
#include "common/memory.hpp"

namespace agent {
namespace {

// As deep as parse_json reads. The parser counts a member of an object at
// the deepest level as one level more (arrays not), hence the one to spare.
constexpr size_t kMaxDocDepth = kMaxJsonDepth + 1;
// Parsers and input buffers sized for texts up to this many bytes are kept
// for the next document; larger ones are freed with their document.
constexpr size_t kKeepCapacity = size_t{8} << 20;
constexpr size_t kKeepParsers = 2;

using Parser = simdjson::dom::parser;

// The text copied with the zero padding the parser reads past its end.
struct PaddedBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
};

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Parser>> parsers;
  PaddedBuffer buffer;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: documents may outlive static teardown
  return *p;
}

std::unique_ptr<Parser> take_parser() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.parsers.empty()) return nullptr;
  auto parser = std::move(p.parsers.back());
  p.parsers.pop_back();
  return parser;
}

PaddedBuffer take_buffer(size_t size) {
  PaddedBuffer b;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    b = std::move(p.buffer);
    p.buffer = {};
  }
  if (b.capacity < size + simdjson::SIMDJSON_PADDING) {
    b.capacity = size + simdjson::SIMDJSON_PADDING;
    b.bytes = std::make_unique_for_overwrite<char[]>(b.capacity);
    advise_huge_pages(b.bytes.get(), b.capacity);
  }
  return b;
}

void give_buffer(PaddedBuffer b) {
  if (b.capacity > kKeepCapacity + simdjson::SIMDJSON_PADDING) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (b.capacity > p.buffer.capacity) p.buffer = std::move(b);
}

// Sizes the parser for texts of `capacity` bytes, with its three large
// buffers (structural positions, tape, strings) made before the parse so
// they can be given the huge-page advice before they are written.
simdjson::error_code allocate(Parser& parser, size_t capacity) {
  if (auto e = parser.allocate(capacity, kMaxDocDepth); e != simdjson::SUCCESS) return e;
  if (auto e = parser.doc.allocate(capacity); e != simdjson::SUCCESS) return e;
  advise_huge_pages(parser.doc.tape.get(), capacity * sizeof(uint64_t));
  advise_huge_pages(parser.doc.string_buf.get(), capacity + capacity / 2);
  if (parser.implementation) {
    advise_huge_pages(parser.implementation->structural_indexes.get(), capacity * sizeof(uint32_t));
  }
  return simdjson::SUCCESS;
}

// Texts from this size on are parsed by a helper thread when watched.
constexpr size_t kWatchedFrom = size_t{1} << 20;
// How long the process waits at exit for the helper still parsing.
constexpr auto kHelperExitWait = std::chrono::seconds(10);

// One parse handed to the helper, and what came of it. The text's bytes
// belong to the caller until it leaves early; then `kept` holds them.
struct ParseJob {
  DocText text;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // the caller went on without the result
  std::shared_ptr<const void> kept;
  std::optional<JsonDoc> doc;
  std::string error;
  std::exception_ptr failure;  // what the parse threw
};

// The helper: one thread, started on first use, that parses the queued jobs
// in turn and then waits for more. It keeps its thread, its allocator arena
// and the pages it has touched from one reply to the next; it knows nothing
// of whoever handed it the text. A parse left to finish after its caller went
// on must not be running while the process tears down the parser library's
// statics: the exit waits for the helper (briefly) first.
struct ParseHelper {
  std::mutex mutex;
  std::condition_variable work_cv;  // a job queued, or the exit
  std::condition_variable idle_cv;  // no job left
  std::deque<std::shared_ptr<ParseJob>> queue;
  size_t pending = 0;  // queued or being parsed
  bool started = false;
  bool closing = false;  // the process exits: no more jobs
  WatchedParseHooks hooks;
};

ParseHelper* g_parse_helper = nullptr;

ParseHelper& parse_helper() {
  static const bool made = [] {
    g_parse_helper = new ParseHelper();  // never destroyed: the helper may outlive static teardown
    // A child made by fork has none of the parent's threads: it starts with a
    // helper of its own (the parent's, whose lock may have been held at the
    // fork, is left alone).
    ::pthread_atfork(nullptr, nullptr, [] { g_parse_helper = new ParseHelper(); });
    return true;
  }();
  (void)made;
  return *g_parse_helper;
}

void wait_for_parse_helper_at_exit() {
  ParseHelper& h = parse_helper();
  std::unique_lock lock(h.mutex);
  h.closing = true;
  h.work_cv.notify_all();
  h.idle_cv.wait_for(lock, kHelperExitWait, [&] { return h.pending == 0; });
}

void run_parse_job(ParseJob& job, const std::function<void()>& before_parse) {
  std::optional<JsonDoc> doc;
  std::string error;
  std::exception_ptr failure;
  bool wanted;
  {
    std::lock_guard lock(job.mutex);
    wanted = !job.abandoned;
  }
  if (wanted) {
    try {
      if (before_parse) before_parse();
      doc = parse_json_doc(job.text, &error);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::shared_ptr<const void> kept;
  {
    std::lock_guard lock(job.mutex);
    job.done = true;
    kept = std::move(job.kept);
    if (!job.abandoned) {
      job.doc = std::move(doc);
      job.error = std::move(error);
      job.failure = std::move(failure);
    }
  }
  job.done_cv.notify_all();
  // An abandoned job's document and text go here, outside the locks.
}

void parse_helper_loop(ParseHelper& h) {
  std::unique_lock lock(h.mutex);
  for (;;) {
    h.work_cv.wait(lock, [&] { return !h.queue.empty() || h.closing; });
    if (h.queue.empty()) return;
    std::shared_ptr<ParseJob> job = std::move(h.queue.front());
    h.queue.pop_front();
    const std::function<void()> before_parse = h.hooks.before_parse;
    lock.unlock();
    run_parse_job(*job, before_parse);
    job.reset();
    lock.lock();
    if (--h.pending == 0) h.idle_cv.notify_all();
  }
}

// Starts the helper's thread unless it runs; false when it cannot be started.
// Called with the helper's lock held.
bool start_parse_helper(ParseHelper& h) {
  if (h.started) return true;
  static const bool registered = [] {
    // Made before the exit hook is registered, so torn down after it ran.
    (void)simdjson::get_active_implementation();
    std::atexit(wait_for_parse_helper_at_exit);
    return true;
  }();
  (void)registered;
  try {
    if (h.hooks.start_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([&h] { parse_helper_loop(h); }).detach();
  } catch (const std::exception&) {
    return false;
  }
  h.started = true;
  return true;
}

// Queues the job for the helper; false when there is no helper to take it.
bool hand_to_parse_helper(std::shared_ptr<ParseJob> job) {
  ParseHelper& h = parse_helper();
  {
    std::lock_guard lock(h.mutex);
    if (h.closing || !start_parse_helper(h)) return false;
    h.queue.push_back(std::move(job));
    ++h.pending;
  }
  h.work_cv.notify_one();
  return true;
}

// The caller goes on before the helper is done: the text's bytes stay where
// they are, held by the job, until the helper lets them go. Without a hold
// the caller waits for the helper instead.
void leave_parse_job(ParseJob& job, const TextHold& hold) {
  std::shared_ptr<const void> kept;
  std::exception_ptr failed;
  try {
    if (hold) kept = hold();
  } catch (...) {
    failed = std::current_exception();
  }
  {
    std::unique_lock lock(job.mutex);
    if (kept && !job.done) {
      job.kept = std::move(kept);
      job.abandoned = true;
    } else {
      job.done_cv.wait(lock, [&] { return job.done; });
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

WatchedParse parse_json_doc_watched(DocText text, const std::function<bool()>& stop,
                                    std::chrono::milliseconds slice, const TextHold& hold, std::string* error) {
  WatchedParse out;
  if (text.text.size() < kWatchedFrom || !stop) {
    out.doc = parse_json_doc(text, error);
    return out;
  }
  if (stop()) {
    out.stopped = true;
    return out;
  }
  auto job = std::make_shared<ParseJob>();
  job->text = text;
  if (!hand_to_parse_helper(job)) {
    out.doc = parse_json_doc(text, error);
    return out;
  }
  std::unique_lock lock(job->mutex);
  while (!job->done_cv.wait_for(lock, slice, [&] { return job->done; })) {
    lock.unlock();
    bool stopped;
    try {
      stopped = stop();
    } catch (...) {
      leave_parse_job(*job, hold);
      throw;
    }
    if (stopped) {
      out.stopped = true;
      leave_parse_job(*job, hold);
      return out;
    }
    lock.lock();
  }
  if (job->failure) std::rethrow_exception(job->failure);
  out.doc = std::move(job->doc);
  if (!out.doc && error) *error = std::move(job->error);
  return out;
}

void set_watched_parse_hooks(WatchedParseHooks hooks) {
  ParseHelper& h = parse_helper();
  std::lock_guard lock(h.mutex);
  h.hooks = std::move(hooks);
}

size_t wait_for_watched_parses(std::chrono::milliseconds limit) {
  ParseHelper& h = parse_helper();
  std::unique_lock lock(h.mutex);
  h.idle_cv.wait_for(lock, limit, [&] { return h.pending == 0; });
  return h.pending;
}

JsonDoc::~JsonDoc() {
  if (!parser_ || parser_->capacity() > kKeepCapacity) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.parsers.size() < kKeepParsers) p.parsers.push_back(std::move(parser_));
}

std::optional<JsonDoc> parse_json_doc(DocText source, std::string* error) {
  std::string_view text = source.text;
  bool padded = source.padded;
  std::string rewritten;
  if (rewrite_lone_surrogates(text, rewritten)) {
    text = rewritten;
    padded = false;
  }
  JsonDoc doc;
  doc.parser_ = take_parser();
  if (!doc.parser_ || doc.parser_->capacity() < text.size()) {
    doc.parser_ = std::make_unique<Parser>();
    if (auto e = allocate(*doc.parser_, std::max<size_t>(text.size(), 64)); e != simdjson::SUCCESS) {
      if (error) *error = simdjson::error_message(e);
      return std::nullopt;
    }
  }
  simdjson::error_code parsed;
  if (padded) {
    parsed = doc.parser_->parse(text.data(), text.size(), false).get(doc.root_);
  } else {
    // The tape holds its own copy of every string, so the input buffer is
    // free again as soon as the parse is done.
    PaddedBuffer input = take_buffer(text.size());
    std::memcpy(input.bytes.get(), text.data(), text.size());
    std::memset(input.bytes.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    parsed = doc.parser_->parse(input.bytes.get(), text.size(), false).get(doc.root_);
    give_buffer(std::move(input));
  }
  if (parsed != simdjson::SUCCESS) {
    if (error) *error = simdjson::error_message(parsed);
    return std::nullopt;
  }
  return doc;
}

std::optional<JsonDoc> parse_json_doc(std::string_view text, std::string* error) {
  return parse_json_doc(DocText{text}, error);
}

std::optional<JsonElement> json_member(JsonElement object, std::string_view key) {
  simdjson::dom::object o;
  if (object.get(o) != simdjson::SUCCESS) return std::nullopt;
  JsonElement v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::optional<simdjson::dom::array> json_array(JsonElement value) {
  simdjson::dom::array a;
  if (value.get(a) != simdjson::SUCCESS) return std::nullopt;
  return a;
}

std::optional<simdjson::dom::array> json_array_member(JsonElement object, std::string_view key) {
  auto v = json_member(object, key);
  return v ? json_array(*v) : std::nullopt;
}

std::optional<std::string_view> json_string(JsonElement value) {
  std::string_view s;
  if (value.get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

std::optional<double> json_number(JsonElement value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: return static_cast<double>(int64_t(value));
    case simdjson::dom::element_type::UINT64: return static_cast<double>(uint64_t(value));
    case simdjson::dom::element_type::DOUBLE: return double(value);
    default: return std::nullopt;
  }
}

std::optional<int64_t> json_int(JsonElement value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: return int64_t(value);
    case simdjson::dom::element_type::UINT64: {
      uint64_t u = uint64_t(value);
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    default: return std::nullopt;
  }
}

namespace {

// A scalar element as a JsonValue; containers come out empty.
JsonValue shallow_value(JsonElement value) {
  using T = simdjson::dom::element_type;
  switch (value.type()) {
    case T::ARRAY: return JsonValue::array();
    case T::OBJECT: return JsonValue::object();
    case T::INT64: return int64_t(value);
    case T::UINT64: return uint64_t(value);
    case T::DOUBLE: return double(value);
    case T::STRING: return std::string(std::string_view(value));
    case T::BOOL: return bool(value);
    case T::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

}  // namespace

// Walks with an explicit stack (the reader allows deep nesting) and fills
// objects through JsonObjectBuilder, so a large object converts in linear
// time; a repeated key keeps its first place and its last value.
JsonValue to_json_value(JsonElement value) {
  JsonValue root = shallow_value(value);
  struct Open {
    JsonValue* target;
    std::optional<JsonObjectBuilder> object;
    simdjson::dom::array::iterator next_item, end_item;
    simdjson::dom::object::iterator next_member, end_member;
  };
  std::vector<Open> open;
  auto enter = [&open](JsonValue& target, JsonElement source) {
    // The lists are made at their size: a large reply's lists grown step by
    // step move every member again at each doubling.
    if (target.is_array()) {
      simdjson::dom::array a(source);
      target.get_ref<JsonValue::array_t&>().reserve(a.size());
      open.push_back({&target, std::nullopt, a.begin(), a.end(), {}, {}});
    } else if (target.is_object()) {
      simdjson::dom::object o(source);
      static_cast<JsonValue::object_t::Container&>(target.get_ref<JsonValue::object_t&>()).reserve(o.size());
      open.push_back({&target, JsonObjectBuilder(target), {}, {}, o.begin(), o.end()});
    }
  };
  enter(root, value);
  while (!open.empty()) {
    Open& top = open.back();
    JsonValue* child = nullptr;
    JsonElement source;
    if (top.object) {
      if (top.next_member == top.end_member) {
        open.pop_back();
        continue;
      }
      simdjson::dom::key_value_pair kv = *top.next_member;
      ++top.next_member;
      source = kv.value;
      child = &top.object->member(std::string(kv.key));
      *child = shallow_value(source);
    } else {
      if (top.next_item == top.end_item) {
        open.pop_back();
        continue;
      }
      source = *top.next_item;
      ++top.next_item;
      auto& items = top.target->get_ref<JsonValue::array_t&>();
      items.push_back(shallow_value(source));
      child = &items.back();
    }
    enter(*child, source);  // may grow `open`: `top` is not used after this
  }
  return root;
}

}  // namespace agent
