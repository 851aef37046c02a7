// A call's question events in a compact form. A call may record millions of
// them, and the call's receipt and its Python `details` both show them, so
// each event is a few tens of bytes in an append-only byte log: its numbers
// as they are, its request digests and its question's digest as their 32
// bytes, and every other text (the backend address, the model, the member
// and stage names, the labels of answers and distributions) kept once per
// list and referred to by address. Freezing into Python values reads this
// form directly (lib/frozen.h).
//
// An `EventLog` is appended to by one writer at a time (the call's
// Observations lock, or the one thread that owns it); an `Events` is a
// read-only view of the log's first events, shared by copying. Events never
// move once appended and are never changed while shared, so views are read
// without any lock, also while the writer appends more.
//
// Python-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply.h"
#include "public/results.h"
#include "public/results/observation.h"

namespace velquorin::py::result {

namespace detail {
struct EventChunk;
struct EventCodec;
struct KeptTexts;
}  // namespace detail

// Why a list has no events to show: one of them could not be kept.
struct EventsLost {
  std::string_view message() const noexcept { return "a question event could not be written"; }
};

// What events of one question share: the backend address, the model that
// answered, and the member or stage the question was asked as (null when
// absent). Kept once per list.
struct EventShape {
  const std::string* url = nullptr;
  const std::string* model = nullptr;
  const std::string* member = nullptr;
  const std::string* stage = nullptr;
  friend bool operator==(const EventShape&, const EventShape&) = default;
};

// Labels kept once per list: the names of a distribution, or the labels of
// a tags answer, in their order.
using LabelList = std::vector<const std::string*>;

// A digest of 32 bytes, shown as 64 lowercase hexadecimal characters, or a
// text kept in the list when a digest came in another spelling.
struct DigestRef {
  const std::uint8_t* bytes = nullptr;  // 32 bytes, or null
  const std::string* text = nullptr;    // when bytes is null

  // The digest's text: the kept text, or the 64 hexadecimal characters
  // written into `hex`.
  std::string_view spelled(std::array<char, 64>& hex) const noexcept;
};

// One question event read in place: numbers copied out, texts and lists
// pointing into the list, which must outlive this value.
struct QuestionEvent {
  enum class Answer : std::uint8_t { None, Decision, Choice, Score, Tags };
  enum class Probabilities : std::uint8_t { None, Yes, Entries };

  std::uint64_t index = 0;
  std::uint64_t position = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t failed_questions = 0;
  bool cached = false;
  const EventShape* shape = nullptr;
  DigestRef question_sha256;

  // The judged value: a decision's class byte (0 yes, 1 no, else
  // undecided), a choice's label (null for none), a score's level, or a
  // tags answer's labels.
  Answer answer = Answer::None;
  std::uint8_t decision = 0;
  const std::string* choice = nullptr;
  double score = 0;
  const LabelList* tags = nullptr;

  std::optional<core::reply::BackendFailureCause> failed;

  // The yes probability, or one probability per name of `names`.
  Probabilities probabilities = Probabilities::None;
  double yes = 0;
  const LabelList* names = nullptr;

  std::optional<double> confidence;
  std::optional<public_::results::Usage> usage;

  std::size_t request_count() const noexcept { return request_count_; }
  // The request digests, in order.
  template <class F>
  void for_each_request(F&& visit) const {
    const std::byte* at = requests_;
    for (std::uint32_t i = 0; i < request_count_; ++i) at = next_request(at, visit);
  }
  // The probability of `names` entry `i`.
  double probability(std::size_t i) const noexcept;

 private:
  friend struct detail::EventCodec;
  template <class F>
  static const std::byte* next_request(const std::byte* at, F& visit);
  static const std::byte* skip_request(const std::byte* at) noexcept;
  std::uint32_t request_count_ = 0;
  const std::byte* requests_ = nullptr;
  const std::byte* values_ = nullptr;
};

class Events;

// The storage of one list: its events' bytes, chunk after chunk, and its
// kept texts. Not synchronised: one writer at a time, and views read only
// what was appended before they were made.
class EventLog {
 public:
  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends the question event of `event` (which must carry a question).
  // False, with nothing appended, when one of its texts (address, model,
  // member, stage, labels, digests that are no hexadecimal digest) is not
  // UTF-8 as core/utf8.h defines it; every number the event can hold has a
  // form (a probability or score that is not finite shows as None).
  [[nodiscard]] bool append(const public_::results::observation::RecordObservation& event);

  // Appends a copy of every event of `events`, each with its index set to
  // `index`.
  void append_indexed(const Events& events, std::uint64_t index);

  std::size_t size() const noexcept { return count_; }

  // The bytes held, chunks and kept texts together (tests and benchmarks).
  std::size_t footprint() const noexcept;

 private:
  friend class Events;
  // Room for `bytes` more at the end of the last chunk, or in a new one.
  std::byte* room(std::size_t bytes);
  // Keeps the texts that the events of `from` refer to.
  void borrow(const EventLog& from);
  // Appends the `size` bytes of one event, with its index set to `index`.
  void copy_event(const std::byte* from, std::size_t size, std::uint64_t index);

  // Owned here; readers follow head_ and each chunk's `next` instead, so
  // that a chunk added while they read moves nothing they use.
  std::vector<std::unique_ptr<detail::EventChunk>> chunks_;
  detail::EventChunk* head_ = nullptr;
  std::shared_ptr<detail::KeptTexts> kept_;
  // Texts of other lists that copied events refer to.
  std::vector<std::shared_ptr<const detail::KeptTexts>> borrowed_;
  std::size_t count_ = 0;
  std::vector<std::byte> scratch_;
};

// A read-only list of question events: the first events of a log, shared
// with whatever else holds the log. Copies are cheap and read the same
// events. Reading needs no lock.
class Events {
 public:
  Events() = default;
  // Every event `log` holds now.
  static Events of(std::shared_ptr<EventLog> log);

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = QuestionEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = const QuestionEvent*;
    using reference = QuestionEvent;

    Iterator() = default;
    // A copy: the iterator decodes each event into itself, and a reference
    // would dangle once a temporary iterator is gone (`*events.begin()`).
    QuestionEvent operator*() const noexcept { return event_; }
    // Valid while this iterator lives.
    const QuestionEvent* operator->() const noexcept { return &event_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.left_ == b.left_; }

   private:
    friend class Events;
    Iterator(const detail::EventChunk* chunk, std::size_t left);
    // Decodes the event at offset_, first passing to the next chunk when
    // this one ends there.
    void read();
    const detail::EventChunk* chunk_ = nullptr;
    std::size_t offset_ = 0;
    std::size_t left_ = 0;
    // The bytes of the current event.
    std::size_t size_ = 0;
    QuestionEvent event_;
  };
  Iterator begin() const;
  Iterator end() const { return Iterator(nullptr, 0); }

  // Sets the index of every event to positions[its index]. False when an
  // index is at or past positions.size(); the list is then not to be used.
  // Rewrites in place when nothing else holds the list; otherwise the
  // events are first copied into a list of this view's own.
  [[nodiscard]] bool renumber(std::span<const std::uint64_t> positions);

 private:
  friend class EventLog;
  std::shared_ptr<EventLog> log_;
  std::size_t count_ = 0;
};

// ---- implementation of the request visitor -----------------------------------

template <class F>
const std::byte* QuestionEvent::next_request(const std::byte* at, F& visit) {
  DigestRef ref;
  if (*at == std::byte{0}) {
    ref.bytes = reinterpret_cast<const std::uint8_t*>(at + 1);
  } else {
    const std::string* text = nullptr;
    std::memcpy(&text, at + 1, sizeof text);
    ref.text = text;
  }
  visit(ref);
  return skip_request(at);
}

}  // namespace velquorin::py::result
