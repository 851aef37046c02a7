// Freezing JSON values and question events into Python values. Numbers are
// made directly from their stored kind (the values json.loads would give
// their text), without a call into the json module per number.
#include "lib/frozen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/workers.h"
#include "lib/exceptions.h"

namespace velquorin::py::result {

namespace {

using core::json::Json;
using core::json::Number;

[[nodiscard]] Result<PyRef> number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      return checked(PyLong_FromUnsignedLongLong(n.as_unsigned()));
    case Number::Kind::Negative:
      return checked(PyLong_FromLongLong(n.as_negative()));
    case Number::Kind::Float:
      return checked(PyFloat_FromDouble(n.as_float()));
  }
  std::unreachable();
}

[[nodiscard]] Result<PyRef> freeze(const Json& value);

// Pauses the cyclic collector while a call's events are frozen. Each event
// adds a few tracked containers, and the collections their count would
// start walk every tracked object of the process, again and again, while
// these containers form no cycle. Freezing runs no Python code (str keys,
// built-in containers; a failure only drops what was made), so the lock is
// never released inside and no other thread sees the pause. The collector
// is enabled again only if it was enabled before.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

[[nodiscard]] Result<PyRef> tuple_of(std::span<const Json> items) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return fetched();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Result<PyRef> item = freeze(items[i]);
    if (!item) return item;
    // Steals the item's reference, also on failure.
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item->release()) != 0) {
      return fetched();
    }
  }
  return tuple;
}

[[nodiscard]] Result<PyRef> object(const core::json::Object& members) {
  // Insertion order is what a dict shows, so members go in byte order of
  // their names, whatever order they were written in.
  std::vector<const core::json::Member*> sorted;
  sorted.reserve(members.size());
  for (const core::json::Member& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(),
            [](const core::json::Member* a, const core::json::Member* b) {
              return std::string_view(a->first) < std::string_view(b->first);
            });
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return fetched();
  for (const core::json::Member* m : sorted) {
    Result<PyRef> key = text(m->first);
    if (!key) return key;
    Result<PyRef> item = freeze(m->second);
    if (!item) return item;
    if (PyDict_SetItem(dict.get(), key->get(), item->get()) != 0) return fetched();
  }
  return checked(PyDictProxy_New(dict.get()));
}

[[nodiscard]] Result<PyRef> freeze(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return PyRef::borrow(Py_None);
    case Json::Kind::Boolean:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case Json::Kind::Number:
      return number(value.as_number());
    case Json::Kind::String:
      return text(value.as_string());
    case Json::Kind::Array:
      return tuple_of(value.as_array());
    case Json::Kind::Object:
      return object(value.as_object());
  }
  std::unreachable();
}

// The member names of an event, in byte order: the order a frozen event
// shows them in.
enum EventKey : std::uint8_t {
  kAnswer,
  kCached,
  kConfidence,
  kFailed,
  kFailedQuestions,
  kIndex,
  kMember,
  kModel,
  kPosition,
  kProbabilities,
  kQuestionSha256,
  kRequests,
  kRequestsSent,
  kStage,
  kUrl,
  kUsage,
  kEventKeys,
};
constexpr std::array<std::string_view, kEventKeys> kEventKeyNames = {
    "answer",   "cached",        "confidence",      "failed",   "failed_questions", "index",
    "member",   "model",         "position",        "probabilities", "question_sha256", "requests",
    "requests_sent", "stage",    "url",             "usage"};

constexpr bool in_byte_order() {
  for (std::size_t i = 1; i < kEventKeyNames.size(); ++i) {
    if (!(kEventKeyNames[i - 1] < kEventKeyNames[i])) return false;
  }
  return true;
}
static_assert(in_byte_order(), "a frozen event shows its members in byte order of their names");

// A probability or score as the event writer shows it: the float, or None
// when it is not finite.
[[nodiscard]] Result<PyRef> shown_float(double v) {
  if (!std::isfinite(v)) return PyRef::borrow(Py_None);
  return checked(PyFloat_FromDouble(v));
}

// Freezes the events of one list. Every text, tags answer, usage, failure
// and question digest is made once and shared by the events that show it;
// consecutive events mostly repeat the last shape and name list, which are
// looked at before the tables.
class EventFreezer {
 public:
  [[nodiscard]] Result<void> start() {
    for (std::size_t k = 0; k < kEventKeys; ++k) {
      Result<PyRef> key = text(kEventKeyNames[k]);
      if (!key) return std::unexpected(std::move(key.error()));
      keys_[k] = std::move(*key);
    }
    return {};
  }

  // The frozen event. An event that shows the same members as the last
  // event of its shape (its question's address, model, member and stage)
  // starts from a copy of that event's dict and stores only the members
  // whose values differ (numbers, flags and shared objects compared
  // natively); its request digests, probabilities, score and confidence are
  // always objects of its own. Any other event starts from the template of
  // its members.
  [[nodiscard]] Result<PyRef> event(const QuestionEvent& e) {
    const std::uint32_t bits = members_of(e);
    Last& last = last_of(e.shape);
    const QuestionEvent& last_ = last.event;
    const bool follows = last.dict && bits == last.bits;
    Result<PyRef> made = follows ? checked(PyDict_Copy(last.dict.get())) : dict_for(bits);
    if (!made) return made;
    PyRef dict = std::move(*made);
    auto put = [&](EventKey key, PyObject* value) {
      return PyDict_SetItem(dict.get(), keys_[key].get(), value) == 0;
    };
    // A value that could not be made leaves its error pending, as a failed
    // store does.
    auto put_made = [&](EventKey key, Result<PyRef> value) {
      if (!value) {
        std::move(value.error()).restore();
        return false;
      }
      return put(key, value->get());
    };
    auto count = [&](EventKey key, std::uint64_t value, std::uint64_t before) {
      if (follows && value == before) return true;
      return put_made(key, checked(PyLong_FromUnsignedLongLong(value)));
    };

    if (!follows) {
      const Shape* shape = shape_of(e.shape);
      if (shape == nullptr) return fetched();
      if (shape->member != nullptr && !put(kMember, shape->member)) return fetched();
      if (!put(kModel, shape->model)) return fetched();
      if (shape->stage != nullptr && !put(kStage, shape->stage)) return fetched();
      if (!put(kUrl, shape->url)) return fetched();
    }
    if (e.answer != QuestionEvent::Answer::None && !(follows && same_answer(e, last_)) &&
        !put_made(kAnswer, answer(e))) {
      return failed();
    }
    if (!(follows && e.cached == last_.cached) && !put(kCached, e.cached ? Py_True : Py_False)) {
      return fetched();
    }
    if (e.confidence && !put_made(kConfidence, shown_float(*e.confidence))) return failed();
    if (e.failed && !(follows && e.failed == last_.failed)) {
      PyObject* failure = failure_of(*e.failed);
      if (failure == nullptr || !put(kFailed, failure)) return fetched();
    }
    if (!count(kFailedQuestions, e.failed_questions, last_.failed_questions)) return failed();
    if (!(follows && e.index == last_.index) && !put_made(kIndex, index_of(e.index))) return failed();
    if (!count(kPosition, e.position, last_.position)) return failed();
    if (e.probabilities != QuestionEvent::Probabilities::None &&
        !put_made(kProbabilities, probabilities(e))) {
      return failed();
    }
    if (!(follows && same_digest(e.question_sha256, last_.question_sha256))) {
      PyObject* question = question_of(e.question_sha256);
      if (question == nullptr || !put(kQuestionSha256, question)) return fetched();
    }
    if (!put_made(kRequests, requests(e))) return failed();
    if (!count(kRequestsSent, e.requests_sent, last_.requests_sent)) return failed();
    if (e.usage && !(follows && *e.usage == *last_.usage)) {
      PyObject* usage = usage_of(*e.usage);
      if (usage == nullptr || !put(kUsage, usage)) return fetched();
    }
    last.event = e;
    last.bits = bits;
    last.dict = PyRef::borrow(dict.get());
    return checked(PyDictProxy_New(dict.get()));
  }

 private:
  struct Last {
    QuestionEvent event;
    std::uint32_t bits = 0;
    PyRef dict;
  };

  // The last event of `shape`, made empty on first use.
  Last& last_of(const EventShape* shape) {
    if (shape != last_shape_of_) {
      last_of_ = &lasts_[shape];  // unordered_map: the element stays put
      last_shape_of_ = shape;
    }
    return *last_of_;
  }

  // The Python texts of one shape, borrowed from texts_.
  struct Shape {
    PyObject* url = nullptr;
    PyObject* model = nullptr;
    PyObject* member = nullptr;
    PyObject* stage = nullptr;
  };
  struct DigestHash {
    // A digest's bytes are already as good as a hash.
    std::size_t operator()(const std::array<std::uint8_t, 32>& d) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct UsageHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& u) const noexcept {
      return std::hash<std::uint64_t>{}(u.first * 0x9e3779b97f4a7c15ULL ^ u.second);
    }
  };

  // The error of a step that failed, which is pending now.
  [[nodiscard]] static std::unexpected<PyError> failed() { return fetched(); }

  // The kept text `t` as a Python str; null with the error set.
  PyObject* text_of(const std::string* t) {
    auto [it, added] = texts_.try_emplace(t);
    if (added) {
      Result<PyRef> made = text(*t);
      if (!made) {
        texts_.erase(it);
        std::move(made.error()).restore();
        return nullptr;
      }
      it->second = std::move(*made);
    }
    return it->second.get();
  }

  const Shape* shape_of(const EventShape* s) {
    if (s == last_shape_key_) return last_shape_;
    auto [it, added] = shapes_.try_emplace(s);
    if (added) {
      Shape& made = it->second;
      made.url = text_of(s->url);
      made.model = made.url == nullptr ? nullptr : text_of(s->model);
      bool ok = made.model != nullptr;
      if (ok && s->member != nullptr) ok = (made.member = text_of(s->member)) != nullptr;
      if (ok && s->stage != nullptr) ok = (made.stage = text_of(s->stage)) != nullptr;
      if (!ok) {
        shapes_.erase(it);
        return nullptr;
      }
    }
    last_shape_key_ = s;
    last_shape_ = &it->second;
    return last_shape_;
  }

  // Whether two events show the same judged value; a score is a float of
  // its own in every event.
  static bool same_answer(const QuestionEvent& a, const QuestionEvent& b) {
    if (a.answer != b.answer) return false;
    switch (a.answer) {
      case QuestionEvent::Answer::Decision:
        return a.decision == b.decision;
      case QuestionEvent::Answer::Choice:
        return a.choice == b.choice;
      case QuestionEvent::Answer::Tags:
        return a.tags == b.tags;
      case QuestionEvent::Answer::Score:
      case QuestionEvent::Answer::None:
        return false;
    }
    std::unreachable();
  }

  static bool same_digest(const DigestRef& a, const DigestRef& b) {
    if (a.bytes != nullptr && b.bytes != nullptr) return std::memcmp(a.bytes, b.bytes, 32) == 0;
    return a.bytes == nullptr && b.bytes == nullptr && *a.text == *b.text;
  }

  // The members an event shows, one bit per key.
  static std::uint32_t members_of(const QuestionEvent& e) {
    std::uint32_t bits = 1u << kCached | 1u << kFailedQuestions | 1u << kIndex | 1u << kModel |
                         1u << kPosition | 1u << kQuestionSha256 | 1u << kRequests |
                         1u << kRequestsSent | 1u << kUrl;
    if (e.answer != QuestionEvent::Answer::None) bits |= 1u << kAnswer;
    if (e.confidence) bits |= 1u << kConfidence;
    if (e.failed) bits |= 1u << kFailed;
    if (e.shape->member != nullptr) bits |= 1u << kMember;
    if (e.probabilities != QuestionEvent::Probabilities::None) bits |= 1u << kProbabilities;
    if (e.shape->stage != nullptr) bits |= 1u << kStage;
    if (e.usage) bits |= 1u << kUsage;
    return bits;
  }

  // A new dict with the event's members in byte order, each None for now:
  // a copy of a template made once per set of members, so that no event's
  // dict is grown one member at a time. Storing the values then only
  // replaces them, in place.
  [[nodiscard]] Result<PyRef> dict_for(std::uint32_t bits) {
    if (!last_template_ || bits != last_template_bits_) {
      auto [it, added] = templates_.try_emplace(bits);
      if (added) {
        PyRef made = PyRef::steal(PyDict_New());
        bool ok = static_cast<bool>(made);
        for (std::size_t k = 0; ok && k < kEventKeys; ++k) {
          if ((bits >> k & 1) != 0) ok = PyDict_SetItem(made.get(), keys_[k].get(), Py_None) == 0;
        }
        if (!ok) {
          templates_.erase(it);
          return fetched();
        }
        it->second = std::move(made);
      }
      last_template_bits_ = bits;
      last_template_ = it->second.get();
    }
    return checked(PyDict_Copy(last_template_));
  }

  // The record's index: the events of one record come one after another
  // and share it.
  [[nodiscard]] Result<PyRef> index_of(std::uint64_t index) {
    if (!last_index_ || index != last_index_value_) {
      Result<PyRef> made = checked(PyLong_FromUnsignedLongLong(index));
      if (!made) return made;
      last_index_ = std::move(*made);
      last_index_value_ = index;
    }
    return PyRef::borrow(last_index_.get());
  }

  // A digest as its 64 lowercase hexadecimal characters (or its kept text).
  [[nodiscard]] static Result<PyRef> digest_text(const DigestRef& d) {
    std::array<char, 64> hex;
    return text(d.spelled(hex));
  }

  // The question's digest, one str per distinct digest.
  PyObject* question_of(const DigestRef& d) {
    if (d.bytes == nullptr) return text_of(d.text);
    std::array<std::uint8_t, 32> key;
    std::memcpy(key.data(), d.bytes, key.size());
    if (last_question_ && key == last_question_key_) return last_question_;
    auto [it, added] = questions_.try_emplace(key);
    if (added) {
      Result<PyRef> made = digest_text(d);
      if (!made) {
        questions_.erase(it);
        std::move(made.error()).restore();
        return nullptr;
      }
      it->second = std::move(*made);
    }
    last_question_key_ = key;
    last_question_ = it->second.get();
    return last_question_;
  }

  // The tuple of request digests: every event has its own.
  [[nodiscard]] Result<PyRef> requests(const QuestionEvent& e) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(e.request_count())));
    if (!tuple) return fetched();
    Py_ssize_t i = 0;
    bool ok = true;
    e.for_each_request([&](const DigestRef& d) {
      if (!ok) return;
      PyObject* item = nullptr;
      if (d.bytes == nullptr) {
        item = text_of(d.text);
        Py_XINCREF(item);
      } else if (Result<PyRef> made = digest_text(d)) {
        item = made->release();
      } else {
        std::move(made.error()).restore();
      }
      if (item == nullptr || PyTuple_SetItem(tuple.get(), i++, item) != 0) ok = false;
    });
    if (!ok) return fetched();
    return tuple;
  }

  // A tuple of the kept labels of `list`, made once per list.
  [[nodiscard]] Result<PyRef> labels(const LabelList* list) {
    auto [it, added] = tags_.try_emplace(list);
    if (added) {
      PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(list->size())));
      if (!tuple) {
        tags_.erase(it);
        return fetched();
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        PyObject* label = text_of((*list)[i]);
        if (label == nullptr) {
          tags_.erase(it);
          return fetched();
        }
        if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(label)) != 0) {
          tags_.erase(it);
          return fetched();
        }
      }
      it->second = std::move(tuple);
    }
    return PyRef::borrow(it->second.get());
  }

  // The judged value as the event writer shows it: a decision's class 0
  // True, 1 False, else None; a choice's label or None; a score's level;
  // the chosen tags.
  [[nodiscard]] Result<PyRef> answer(const QuestionEvent& e) {
    switch (e.answer) {
      case QuestionEvent::Answer::Decision:
        return PyRef::borrow(e.decision == 0 ? Py_True : e.decision == 1 ? Py_False : Py_None);
      case QuestionEvent::Answer::Choice:
        if (e.choice == nullptr) return PyRef::borrow(Py_None);
        if (PyObject* label = text_of(e.choice)) return PyRef::borrow(label);
        return fetched();
      case QuestionEvent::Answer::Score:
        return shown_float(e.score);
      case QuestionEvent::Answer::Tags:
        return labels(e.tags);
      case QuestionEvent::Answer::None:
        break;
    }
    std::unreachable();
  }

  // The yes probability, or a tuple of (name, probability) pairs.
  [[nodiscard]] Result<PyRef> probabilities(const QuestionEvent& e) {
    if (e.probabilities == QuestionEvent::Probabilities::Yes) return shown_float(e.yes);
    const LabelList& names = *e.names;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return fetched();
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* name = text_of(names[i]);
      if (name == nullptr) return fetched();
      Result<PyRef> p = shown_float(e.probability(i));
      if (!p) return p;
      PyRef pair = PyRef::steal(PyTuple_New(2));
      if (!pair) return fetched();
      if (PyTuple_SetItem(pair.get(), 0, Py_NewRef(name)) != 0 ||
          PyTuple_SetItem(pair.get(), 1, p->release()) != 0 ||
          PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), pair.release()) != 0) {
        return fetched();
      }
    }
    return tuple;
  }

  // A read-only mapping of `members` (names in byte order).
  [[nodiscard]] static Result<PyRef> mapping(std::initializer_list<std::pair<const char*, PyObject*>> members) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return fetched();
    for (const auto& [name, value] : members) {
      if (value == nullptr || PyDict_SetItemString(dict.get(), name, value) != 0) return fetched();
    }
    return checked(PyDictProxy_New(dict.get()));
  }

  // {"cause": C, "kind": "backend"}, once per cause.
  PyObject* failure_of(core::reply::BackendFailureCause cause) {
    PyRef& slot = failures_[static_cast<std::size_t>(cause)];
    if (!slot) {
      Result<PyRef> cause_text = text(core::reply::json_text(cause));
      Result<PyRef> kind = text(core::reply::json_text(core::reply::FailureKind::Backend));
      if (!cause_text || !kind) {
        std::move(cause_text ? kind.error() : cause_text.error()).restore();
        return nullptr;
      }
      Result<PyRef> made = mapping({{"cause", cause_text->get()}, {"kind", kind->get()}});
      if (!made) {
        std::move(made.error()).restore();
        return nullptr;
      }
      slot = std::move(*made);
    }
    return slot.get();
  }

  // {"input_tokens": N, "output_tokens": N}, once per distinct pair.
  PyObject* usage_of(const public_::results::Usage& u) {
    auto [it, added] = usages_.try_emplace(std::pair{u.input_tokens, u.output_tokens});
    if (added) {
      PyRef input = PyRef::steal(PyLong_FromUnsignedLongLong(u.input_tokens));
      PyRef output = PyRef::steal(PyLong_FromUnsignedLongLong(u.output_tokens));
      Result<PyRef> made = input && output
                               ? mapping({{"input_tokens", input.get()}, {"output_tokens", output.get()}})
                               : fetched();
      if (!made) {
        usages_.erase(it);
        std::move(made.error()).restore();
        return nullptr;
      }
      it->second = std::move(*made);
    }
    return it->second.get();
  }

  std::array<PyRef, kEventKeys> keys_;
  std::unordered_map<const std::string*, PyRef> texts_;
  std::unordered_map<const EventShape*, Shape> shapes_;
  const EventShape* last_shape_key_ = nullptr;
  const Shape* last_shape_ = nullptr;
  std::unordered_map<std::array<std::uint8_t, 32>, PyRef, DigestHash> questions_;
  std::array<std::uint8_t, 32> last_question_key_{};
  PyObject* last_question_ = nullptr;
  std::unordered_map<const LabelList*, PyRef> tags_;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, PyRef, UsageHash> usages_;
  std::array<PyRef, 6> failures_;
  PyRef last_index_;
  std::uint64_t last_index_value_ = 0;
  std::unordered_map<std::uint32_t, PyRef> templates_;
  std::uint32_t last_template_bits_ = 0;
  PyObject* last_template_ = nullptr;
  // The event of each shape frozen last, its members and its dict.
  std::unordered_map<const EventShape*, Last> lasts_;
  const EventShape* last_shape_of_ = nullptr;
  Last* last_of_ = nullptr;
};

}  // namespace

Result<PyRef> frozen(const Json& value) {
  return ::velquorin::engine::workers::with_host_diagnostics([&] { return freeze(value); });
}

Result<PyRef> python_facts(const public_::results::call::Facts& facts) {
  if (auto written = facts.serialize()) {
    if (auto parsed = Json::parse(*written)) return frozen(*parsed);
  }
  // The writer's own error is dropped: the message is fixed.
  return std::unexpected(raise(Kind::Defect, "the facts could not be written", false));
}

Result<PyRef> python_details(const Events& events) {
  return ::velquorin::engine::workers::with_host_diagnostics([&]() -> Result<PyRef> {
    const CollectorPaused paused;
    EventFreezer freezer;
    if (Result<void> made = freezer.start(); !made) return std::unexpected(std::move(made.error()));
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(events.size())));
    if (!tuple) return fetched();
    Py_ssize_t i = 0;
    for (const QuestionEvent& e : events) {
      Result<PyRef> item = freezer.event(e);
      if (!item) return item;
      // Steals the item's reference, also on failure.
      if (PyTuple_SetItem(tuple.get(), i++, item->release()) != 0) return fetched();
    }
    return tuple;
  });
}

}  // namespace velquorin::py::result
