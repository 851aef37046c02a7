// The compact event list: how one event is laid out in bytes, how texts are
// kept once, and how views read and renumber what was appended.
//
// One event, in order (numbers little-endian as the machine keeps them, read
// back through memcpy; "ref" is the address of a kept text or label list):
//   flags      1 byte: 0x80 always (a 0 byte ends a chunk), then cached,
//              failed, confidence and usage present
//   kinds      1 byte: the answer's kind (low nibble), the probabilities'
//              kind (high nibble)
//   index      8 bytes, fixed so that renumbering rewrites it in place
//   shape      ref
//   question   0 and a ref to its kept 32 bytes, or 1 and a text ref
//   position, requests_sent, failed_questions: LEB128
//   requests   LEB128 count, then each: 0 and its 32 bytes (every event
//              has digests of its own), or 1 and a text ref
//   answer     decision 1 byte | choice ref (null for none) | score 8 bytes
//              | tags ref
//   failed     1 byte, the cause
//   probabilities  yes 8 bytes | names ref and 8 bytes a name
//   confidence 8 bytes
//   usage      LEB128 input tokens, LEB128 output tokens
#include "result/events.h"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/dcheck.h"
#include "core/utf8.h"

namespace velquorin::py::result {

namespace detail {

struct EventChunk {
  explicit EventChunk(std::size_t size) : bytes(new std::byte[size]), capacity(size) {}
  std::unique_ptr<std::byte[]> bytes;
  const std::size_t capacity;
  // The writer's fill mark; readers never read it.
  std::size_t used = 0;
  // Set before any event in the next chunk is shown.
  EventChunk* next = nullptr;
};

struct KeptTexts {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  static std::size_t mix(std::size_t seed, const void* p) noexcept {
    return seed ^ (std::hash<const void*>{}(p) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
  struct ShapeHash {
    std::size_t operator()(const EventShape& s) const noexcept {
      return mix(mix(mix(mix(0, s.url), s.model), s.member), s.stage);
    }
  };
  struct DigestHash {
    // A digest's bytes are already as good as a hash.
    std::size_t operator()(const std::array<std::uint8_t, 32>& d) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct ListHash {
    std::size_t operator()(const LabelList& l) const noexcept {
      std::size_t seed = l.size();
      for (const std::string* t : l) seed = mix(seed, t);
      return seed;
    }
  };

  // Node-based sets: an element stays at its address while others come.
  std::unordered_set<std::string, TextHash, TextEqual> texts;
  std::unordered_set<EventShape, ShapeHash> shapes;
  std::unordered_set<LabelList, ListHash> lists;
  std::unordered_set<std::array<std::uint8_t, 32>, DigestHash> digests;
  std::size_t text_bytes = 0;
  // The last shape and name list kept: consecutive events mostly repeat them.
  const EventShape* last_shape = nullptr;
  const LabelList* last_names = nullptr;
  const std::array<std::uint8_t, 32>* last_digest = nullptr;

  // The kept copy of `s`, or null when `s` is not UTF-8.
  const std::string* text(std::string_view s) {
    if (auto it = texts.find(s); it != texts.end()) return &*it;
    if (!core::utf8::is_valid(s)) return nullptr;
    text_bytes += s.size();
    return &*texts.emplace(s).first;
  }
};

namespace {

constexpr std::byte kEventMark{0x80};
constexpr std::uint8_t kCached = 1;
constexpr std::uint8_t kFailed = 2;
constexpr std::uint8_t kConfidence = 4;
constexpr std::uint8_t kUsage = 8;
// Where the index stands in an event: after the flags and kinds bytes.
constexpr std::size_t kIndexAt = 2;
constexpr std::size_t kFirstChunk = 512;
constexpr std::size_t kLargestChunk = std::size_t{64} << 10;

bool is_hex_digest(std::string_view s) noexcept {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint8_t nibble(char c) noexcept {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Appends the parts of an event to a byte buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::byte>& out) : out_(out) { out_.clear(); }
  void byte(std::uint8_t b) { out_.push_back(std::byte{b}); }
  template <class T>
  void raw(const T& value) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    out_.insert(out_.end(), p, p + sizeof value);
  }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void set(std::size_t at, std::uint8_t b) { out_[at] = std::byte{b}; }
  std::size_t size() const noexcept { return out_.size(); }

 private:
  std::vector<std::byte>& out_;
};

// Reads the parts back, in the order they were written.
class Reader {
 public:
  explicit Reader(const std::byte* at) : at_(at) {}
  std::uint8_t byte() { return static_cast<std::uint8_t>(*at_++); }
  template <class T>
  T raw() {
    T value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = byte();
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  DigestRef digest() {
    DigestRef ref;
    if (byte() == 0) {
      ref.bytes = reinterpret_cast<const std::uint8_t*>(at_);
      at_ += 32;
    } else {
      ref.text = raw<const std::string*>();
    }
    return ref;
  }
  DigestRef question() {
    DigestRef ref;
    if (byte() == 0) {
      ref.bytes = raw<const std::array<std::uint8_t, 32>*>()->data();
    } else {
      ref.text = raw<const std::string*>();
    }
    return ref;
  }
  void skip(std::size_t n) { at_ += n; }
  const std::byte* at() const noexcept { return at_; }

 private:
  const std::byte* at_;
};

}  // namespace

// Encoding and decoding of one event.
struct EventCodec {
  static std::array<std::uint8_t, 32> bytes_of(std::string_view hex) noexcept {
    std::array<std::uint8_t, 32> out;
    for (std::size_t i = 0; i < 32; ++i) {
      out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
  }

  // Writes a request digest given as text: its 32 bytes when it is spelled
  // as 64 lowercase hexadecimal characters, else the kept text. False when
  // that text is not UTF-8.
  static bool digest(Writer& w, KeptTexts& kept, std::string_view text) {
    if (is_hex_digest(text)) {
      w.byte(0);
      w.raw(bytes_of(text));
      return true;
    }
    const std::string* kept_text = kept.text(text);
    if (kept_text == nullptr) return false;
    w.byte(1);
    w.raw(kept_text);
    return true;
  }

  // Writes the question's digest, kept once per list: the events of one
  // question repeat it.
  static bool question(Writer& w, KeptTexts& kept, std::string_view text) {
    if (is_hex_digest(text)) {
      const std::array<std::uint8_t, 32> bytes = bytes_of(text);
      if (kept.last_digest == nullptr || *kept.last_digest != bytes) {
        kept.last_digest = &*kept.digests.insert(bytes).first;
      }
      w.byte(0);
      w.raw(kept.last_digest);
      return true;
    }
    const std::string* kept_text = kept.text(text);
    if (kept_text == nullptr) return false;
    w.byte(1);
    w.raw(kept_text);
    return true;
  }

  static const std::string* optional_text(KeptTexts& kept, const std::optional<std::string>& s, bool& ok) {
    if (!s) return nullptr;
    const std::string* t = kept.text(*s);
    if (t == nullptr) ok = false;
    return t;
  }

  static bool same(const std::string* kept, const std::optional<std::string>& s) {
    return kept == nullptr ? !s : s && *kept == *s;
  }

  static const EventShape* shape(KeptTexts& kept, const std::string& url, const std::string& model,
                                 const std::optional<std::string>& member,
                                 const std::optional<std::string>& stage) {
    if (const EventShape* last = kept.last_shape) {
      if (*last->url == url && *last->model == model && same(last->member, member) &&
          same(last->stage, stage)) {
        return last;
      }
    }
    bool ok = true;
    EventShape s;
    s.url = kept.text(url);
    s.model = kept.text(model);
    s.member = optional_text(kept, member, ok);
    s.stage = optional_text(kept, stage, ok);
    if (!ok || s.url == nullptr || s.model == nullptr) return nullptr;
    kept.last_shape = &*kept.shapes.insert(s).first;
    return kept.last_shape;
  }

  template <class Names>
  static const LabelList* list(KeptTexts& kept, const Names& names, auto name_of) {
    LabelList l;
    l.reserve(names.size());
    for (const auto& n : names) {
      const std::string* t = kept.text(name_of(n));
      if (t == nullptr) return nullptr;
      l.push_back(t);
    }
    return &*kept.lists.insert(std::move(l)).first;
  }

  // The kept list of a distribution's names; mostly the last one again.
  static const LabelList* names(KeptTexts& kept, const std::vector<core::answer::Entry>& entries) {
    if (const LabelList* last = kept.last_names; last != nullptr && last->size() == entries.size()) {
      bool equal = true;
      for (std::size_t i = 0; i < entries.size() && equal; ++i) equal = *(*last)[i] == entries[i].name;
      if (equal) return last;
    }
    const LabelList* l = list(kept, entries, [](const core::answer::Entry& e) -> std::string_view { return e.name; });
    if (l != nullptr) kept.last_names = l;
    return l;
  }

  static bool encode(const public_::results::observation::RecordObservation& event, KeptTexts& kept,
                     std::vector<std::byte>& out) {
    using public_::results::Judgment;
    const public_::results::observation::ObservedQuestion& q = *event.question;
    Writer w(out);
    std::uint8_t flags = std::to_integer<std::uint8_t>(kEventMark);
    if (q.cached) flags |= kCached;
    if (q.failed) flags |= kFailed;
    if (q.confidence) flags |= kConfidence;
    if (q.usage) flags |= kUsage;
    w.byte(flags);
    w.byte(0);  // kinds, set below
    w.raw(event.index);
    const EventShape* s = shape(kept, q.url, q.model, event.member, event.stage);
    if (s == nullptr) return false;
    w.raw(s);
    if (!question(w, kept, q.question_sha256)) return false;
    w.varint(event.position);
    w.varint(q.requests_sent);
    w.varint(q.failed_questions);
    w.varint(q.requests.size());
    for (const std::string& r : q.requests) {
      if (!digest(w, kept, r)) return false;
    }

    QuestionEvent::Answer answer = QuestionEvent::Answer::None;
    if (q.answer) {
      if (const auto* d = std::get_if<Judgment::Decision>(&q.answer->value)) {
        answer = QuestionEvent::Answer::Decision;
        w.byte(d->outcome_class);
      } else if (const auto* c = std::get_if<Judgment::Choice>(&q.answer->value)) {
        answer = QuestionEvent::Answer::Choice;
        const std::string* label = nullptr;
        if (c->label) {
          label = kept.text(*c->label);
          if (label == nullptr) return false;
        }
        w.raw(label);
      } else if (const auto* sc = std::get_if<Judgment::Score>(&q.answer->value)) {
        answer = QuestionEvent::Answer::Score;
        w.raw(sc->level);
      } else {
        answer = QuestionEvent::Answer::Tags;
        const auto& labels = std::get<Judgment::Tags>(q.answer->value).labels;
        const LabelList* l = list(kept, labels, [](const std::string& t) -> std::string_view { return t; });
        if (l == nullptr) return false;
        w.raw(l);
      }
    }
    if (q.failed) w.byte(static_cast<std::uint8_t>(*q.failed));

    QuestionEvent::Probabilities probabilities = QuestionEvent::Probabilities::None;
    if (q.probabilities) {
      if (const double* yes = std::get_if<double>(&q.probabilities->value)) {
        probabilities = QuestionEvent::Probabilities::Yes;
        w.raw(*yes);
      } else {
        probabilities = QuestionEvent::Probabilities::Entries;
        const auto& entries = std::get<std::vector<core::answer::Entry>>(q.probabilities->value);
        const LabelList* l = names(kept, entries);
        if (l == nullptr) return false;
        w.raw(l);
        for (const core::answer::Entry& e : entries) w.raw(e.probability);
      }
    }
    if (q.confidence) w.raw(*q.confidence);
    if (q.usage) {
      w.varint(q.usage->input_tokens);
      w.varint(q.usage->output_tokens);
    }
    w.set(1, static_cast<std::uint8_t>(static_cast<std::uint8_t>(answer) |
                                       static_cast<std::uint8_t>(probabilities) << 4));
    return true;
  }

  // Reads the event at `at` into `e`; gives its size in bytes.
  static std::size_t decode(const std::byte* at, QuestionEvent& e) {
    Reader r(at);
    const std::uint8_t flags = r.byte();
    VQ_DCHECK((flags & 0x80) != 0);
    const std::uint8_t kinds = r.byte();
    e.cached = (flags & kCached) != 0;
    e.index = r.raw<std::uint64_t>();
    e.shape = r.raw<const EventShape*>();
    e.question_sha256 = r.question();
    e.position = r.varint();
    e.requests_sent = r.varint();
    e.failed_questions = r.varint();
    e.request_count_ = static_cast<std::uint32_t>(r.varint());
    e.requests_ = r.at();
    for (std::uint32_t i = 0; i < e.request_count_; ++i) r.digest();

    e.answer = static_cast<QuestionEvent::Answer>(kinds & 0x0f);
    e.choice = nullptr;
    e.tags = nullptr;
    switch (e.answer) {
      case QuestionEvent::Answer::None:
        break;
      case QuestionEvent::Answer::Decision:
        e.decision = r.byte();
        break;
      case QuestionEvent::Answer::Choice:
        e.choice = r.raw<const std::string*>();
        break;
      case QuestionEvent::Answer::Score:
        e.score = r.raw<double>();
        break;
      case QuestionEvent::Answer::Tags:
        e.tags = r.raw<const LabelList*>();
        break;
    }
    e.failed.reset();
    if ((flags & kFailed) != 0) e.failed = static_cast<core::reply::BackendFailureCause>(r.byte());

    e.probabilities = static_cast<QuestionEvent::Probabilities>(kinds >> 4);
    e.names = nullptr;
    e.values_ = nullptr;
    switch (e.probabilities) {
      case QuestionEvent::Probabilities::None:
        break;
      case QuestionEvent::Probabilities::Yes:
        e.yes = r.raw<double>();
        break;
      case QuestionEvent::Probabilities::Entries:
        e.names = r.raw<const LabelList*>();
        e.values_ = r.at();
        r.skip(e.names->size() * sizeof(double));
        break;
    }
    e.confidence.reset();
    if ((flags & kConfidence) != 0) e.confidence = r.raw<double>();
    e.usage.reset();
    if ((flags & kUsage) != 0) {
      public_::results::Usage u;
      u.input_tokens = r.varint();
      u.output_tokens = r.varint();
      e.usage = u;
    }
    return static_cast<std::size_t>(r.at() - at);
  }

  // Calls `visit(bytes, event)` for each of the first `count` events of a
  // chunk list, with the bytes where each event starts.
  template <class F>
  static void walk(EventChunk* chunk, std::size_t count, F&& visit) {
    std::size_t offset = 0;
    QuestionEvent e;
    for (std::size_t i = 0; i < count; ++i) {
      if (offset == chunk->capacity || chunk->bytes[offset] == std::byte{0}) {
        chunk = chunk->next;
        offset = 0;
      }
      std::byte* at = chunk->bytes.get() + offset;
      const std::size_t size = decode(at, e);
      visit(at, size, e);
      offset += size;
    }
  }
};

}  // namespace detail

using detail::EventChunk;
using detail::EventCodec;
using detail::KeptTexts;

namespace {

// The two hexadecimal digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < 256; ++b) pairs[b] = {kDigits[b >> 4], kDigits[b & 0x0f]};
  return pairs;
}();

}  // namespace

std::string_view DigestRef::spelled(std::array<char, 64>& hex) const noexcept {
  if (bytes == nullptr) return *text;
  for (std::size_t i = 0; i < 32; ++i) std::memcpy(hex.data() + 2 * i, kHexPairs[bytes[i]].data(), 2);
  return std::string_view(hex.data(), hex.size());
}

const std::byte* QuestionEvent::skip_request(const std::byte* at) noexcept {
  return at + 1 + (*at == std::byte{0} ? 32 : sizeof(const std::string*));
}

double QuestionEvent::probability(std::size_t i) const noexcept {
  double p = 0;
  std::memcpy(&p, values_ + i * sizeof p, sizeof p);
  return p;
}

EventLog::EventLog() : kept_(std::make_shared<KeptTexts>()) {}

EventLog::~EventLog() = default;

bool EventLog::append(const public_::results::observation::RecordObservation& event) {
  VQ_DCHECK(event.question != nullptr);
  if (!EventCodec::encode(event, *kept_, scratch_)) return false;
  std::memcpy(room(scratch_.size()), scratch_.data(), scratch_.size());
  ++count_;
  // A burst of large events leaves no large buffer behind.
  if (scratch_.capacity() > 4096) std::vector<std::byte>().swap(scratch_);
  return true;
}

std::byte* EventLog::room(std::size_t bytes) {
  EventChunk* last = chunks_.empty() ? nullptr : chunks_.back().get();
  if (last != nullptr && last->capacity - last->used >= bytes) {
    std::byte* at = last->bytes.get() + last->used;
    last->used += bytes;
    return at;
  }
  std::size_t size = last == nullptr ? detail::kFirstChunk : std::min(last->capacity * 2, detail::kLargestChunk);
  auto chunk = std::make_unique<EventChunk>(std::max(size, bytes));
  chunk->used = bytes;
  if (last == nullptr) {
    head_ = chunk.get();
  } else {
    // The end mark; a full chunk needs none (readers know its size).
    if (last->used < last->capacity) last->bytes[last->used] = std::byte{0};
    last->next = chunk.get();
  }
  chunks_.push_back(std::move(chunk));
  return chunks_.back()->bytes.get();
}

void EventLog::borrow(const EventLog& from) {
  auto keep = [&](const std::shared_ptr<const KeptTexts>& texts) {
    if (texts.get() == kept_.get()) return;
    if (std::find(borrowed_.begin(), borrowed_.end(), texts) == borrowed_.end()) borrowed_.push_back(texts);
  };
  keep(from.kept_);
  for (const auto& texts : from.borrowed_) keep(texts);
}

void EventLog::copy_event(const std::byte* from, std::size_t size, std::uint64_t index) {
  std::byte* to = room(size);
  std::memcpy(to, from, size);
  std::memcpy(to + detail::kIndexAt, &index, sizeof index);
  ++count_;
}

void EventLog::append_indexed(const Events& events, std::uint64_t index) {
  if (events.empty()) return;
  borrow(*events.log_);
  EventCodec::walk(events.log_->head_, events.count_,
                   [&](const std::byte* at, std::size_t size, const QuestionEvent&) { copy_event(at, size, index); });
}

std::size_t EventLog::footprint() const noexcept {
  std::size_t bytes = sizeof *this + sizeof(KeptTexts);
  for (const auto& chunk : chunks_) bytes += sizeof *chunk + chunk->capacity;
  // Each kept text, shape and list as one node of its set, with its bytes.
  bytes += kept_->texts.size() * (sizeof(std::string) + 2 * sizeof(void*)) + kept_->text_bytes;
  bytes += kept_->shapes.size() * (sizeof(EventShape) + 2 * sizeof(void*));
  bytes += kept_->digests.size() * (32 + 2 * sizeof(void*));
  for (const LabelList& l : kept_->lists) bytes += sizeof l + 2 * sizeof(void*) + l.size() * sizeof(void*);
  return bytes;
}

Events Events::of(std::shared_ptr<EventLog> log) {
  Events out;
  out.count_ = log->size();
  out.log_ = std::move(log);
  return out;
}

Events::Iterator::Iterator(const EventChunk* chunk, std::size_t left) : chunk_(chunk), left_(left) {
  if (left_ > 0) read();
}

void Events::Iterator::read() {
  if (offset_ == chunk_->capacity || chunk_->bytes[offset_] == std::byte{0}) {
    chunk_ = chunk_->next;
    offset_ = 0;
  }
  size_ = EventCodec::decode(chunk_->bytes.get() + offset_, event_);
}

Events::Iterator& Events::Iterator::operator++() {
  offset_ += size_;
  if (--left_ > 0) read();
  return *this;
}

Events::Iterator Events::begin() const {
  return count_ == 0 ? end() : Iterator(log_->head_, count_);
}

bool Events::renumber(std::span<const std::uint64_t> positions) {
  if (count_ == 0) return true;
  if (log_.use_count() != 1) {
    // Shared: the others keep the list as it is.
    auto own = std::make_shared<EventLog>();
    own->borrow(*log_);
    EventCodec::walk(log_->head_, count_, [&](const std::byte* at, std::size_t size, const QuestionEvent& e) {
      own->copy_event(at, size, e.index);
    });
    log_ = std::move(own);
  }
  bool numbered = true;
  EventCodec::walk(log_->head_, count_, [&](std::byte* at, std::size_t, const QuestionEvent& e) {
    if (!numbered) return;
    if (e.index >= positions.size()) {
      numbered = false;
      return;
    }
    const std::uint64_t position = positions[e.index];
    std::memcpy(at + detail::kIndexAt, &position, sizeof position);
  });
  return numbered;
}

}  // namespace velquorin::py::result
