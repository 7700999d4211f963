#include "common/json_doc.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
// How long the process waits at exit for helpers still parsing.
constexpr auto kHelperExitWait = std::chrono::seconds(10);

// One parse handed to a helper thread: its own copy of the text, and what
// came of it.
struct ParseJob {
  std::string text;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<JsonDoc> doc;
  std::string error;
};

// The helpers still running. A helper left to finish after its caller went
// on must not be parsing while the process tears down the parser library's
// statics: the exit waits for it (briefly) first.
struct Helpers {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

Helpers& helpers() {
  static Helpers* h = new Helpers();  // never destroyed: helpers may outlive static teardown
  return *h;
}

void wait_for_helpers_at_exit() {
  Helpers& h = helpers();
  std::unique_lock lock(h.mutex);
  h.idle.wait_for(lock, kHelperExitWait, [&] { return h.running == 0; });
}

void start_helper(std::shared_ptr<ParseJob> job) {
  static const bool registered = [] {
    // Made before the exit hook is registered, so torn down after it ran.
    (void)simdjson::get_active_implementation();
    std::atexit(wait_for_helpers_at_exit);
    return true;
  }();
  (void)registered;
  Helpers& h = helpers();
  {
    std::lock_guard lock(h.mutex);
    ++h.running;
  }
  std::thread([job = std::move(job)] {
    std::string error;
    auto doc = parse_json_doc(job->text, &error);
    {
      std::lock_guard lock(job->mutex);
      job->doc = std::move(doc);
      job->error = std::move(error);
      job->done = true;
    }
    job->done_cv.notify_all();
    Helpers& h = helpers();
    std::lock_guard lock(h.mutex);
    if (--h.running == 0) h.idle.notify_all();
  }).detach();
}

}  // namespace

WatchedParse parse_json_doc_watched(std::string_view text, const std::function<bool()>& stop,
                                    std::chrono::milliseconds slice, std::string* error) {
  WatchedParse out;
  if (text.size() < kWatchedFrom || !stop) {
    out.doc = parse_json_doc(text, error);
    return out;
  }
  if (stop()) {
    out.stopped = true;
    return out;
  }
  auto job = std::make_shared<ParseJob>();
  job->text.assign(text);
  start_helper(job);
  std::unique_lock lock(job->mutex);
  while (!job->done_cv.wait_for(lock, slice, [&] { return job->done; })) {
    lock.unlock();
    if (stop()) {
      out.stopped = true;
      return out;
    }
    lock.lock();
  }
  out.doc = std::move(job->doc);
  if (!out.doc && error) *error = job->error;
  return out;
}

JsonDoc::~JsonDoc() {
  if (!parser_ || parser_->capacity() > kKeepCapacity) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.parsers.size() < kKeepParsers) p.parsers.push_back(std::move(parser_));
}

std::optional<JsonDoc> parse_json_doc(std::string_view text, std::string* error) {
  std::string rewritten;
  if (rewrite_lone_surrogates(text, rewritten)) text = rewritten;
  JsonDoc doc;
  doc.parser_ = take_parser();
  if (!doc.parser_ || doc.parser_->capacity() < text.size()) {
    doc.parser_ = std::make_unique<Parser>();
    if (auto e = allocate(*doc.parser_, std::max<size_t>(text.size(), 64)); e != simdjson::SUCCESS) {
      if (error) *error = simdjson::error_message(e);
      return std::nullopt;
    }
  }
  // The tape holds its own copy of every string, so the input buffer is
  // free again as soon as the parse is done.
  PaddedBuffer input = take_buffer(text.size());
  std::memcpy(input.bytes.get(), text.data(), text.size());
  std::memset(input.bytes.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  auto parsed = doc.parser_->parse(input.bytes.get(), text.size(), false).get(doc.root_);
  give_buffer(std::move(input));
  if (parsed != simdjson::SUCCESS) {
    if (error) *error = simdjson::error_message(parsed);
    return std::nullopt;
  }
  return doc;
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
