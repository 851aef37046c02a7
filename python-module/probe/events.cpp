// The probe's question events. An event description is a dict whose keys
// are all optional:
//   index, position, requests_sent, failed_questions: int
//   cached: bool
//   model, url, question_sha256, member, stage: str, or bytes for a text
//     that is not UTF-8
//   requests: list of str or bytes
//   answer: ("decision", class byte) | ("choice", label or None)
//     | ("score", float) | ("tags", [labels])
//   failed: the cause's number
//   probabilities: float, or [(name, float), ...]
//   confidence: float
//   usage: (input tokens, output tokens)
// Missing texts take plain values (a model, a loopback address, digests of
// 64 hexadecimal characters).
#include "events.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "diagnostics/guard.h"
#include "lib/frozen.h"
#include "probe_args.h"
#include "public/results/observation.h"
#include "result/observations.h"

namespace velquorin::py::probe {
namespace {

using public_::results::Judgment;
using public_::results::observation::ObservedQuestion;
using public_::results::observation::RecordObservation;

// A question event with everything it points to.
struct Described {
  // Builds question events from Python dict descriptions and turns them into the module's event
  // lists. described fills a Described with placeholder texts and then overrides each field whose
  // key the dict holds. all_described numbers the dicts by their position. events_of pushes the
  // built events into a fresh Observations and snapshots them. events_frozen does the same and
  // also serializes each event to JSON and freezes that, so both forms can be compared.
  // frozen_many times python_details over n generated events, and one_event builds one plain
  // event. The event's question pointer is set to this field, so the two are kept together.
  ObservedQuestion question;
  RecordObservation event;
};

[[nodiscard]] PyError bad(std::string_view what) { return PyError::of(PyExc_ValueError, what); }

// The bytes of a str (UTF-8) or of a bytes object.
[[nodiscard]] Result<std::string> bytes_of(PyObject* o) {
  // Bytes are taken as they are, so a text that is not valid UTF-8 can still reach an event.
  // Anything else goes through args::text.
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) != 0) return fetched();
    return std::string(data, static_cast<std::size_t>(size));
  }
  return args::text(o);
}

[[nodiscard]] Result<std::uint64_t> count_of(PyObject* o) {
  // On failure this returns (unsigned long long)-1 with an exception set. That value is also a
  // valid count, so only PyErr_Occurred tells the two apart.
  const unsigned long long n = PyLong_AsUnsignedLongLong(o);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
  return n;
}

[[nodiscard]] Result<double> float_of(PyObject* o) {
  // Same rule as count_of: -1.0 is a real value, so a failure is known only by the pending
  // exception. Ints are accepted and converted.
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return fetched();
  return d;
}

// Item `i` of a sequence, owned.
[[nodiscard]] Result<PyRef> item(PyObject* sequence, Py_ssize_t i) {
  return checked(PySequence_GetItem(sequence, i));
}

[[nodiscard]] Result<std::vector<std::string>> texts_of(PyObject* list) {
  // Any sequence works; a str would give one text per character.
  const Py_ssize_t n = PySequence_Size(list);
  if (n < 0) return fetched();
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Result<PyRef> one = item(list, i);
    if (!one) return std::unexpected(std::move(one.error()));
    Result<std::string> text = bytes_of(one->get());
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

[[nodiscard]] Result<Judgment> answer_of(PyObject* pair) {
  Result<PyRef> kind = item(pair, 0);
  // The value is fetched only when the kind was. Otherwise the kind's error moves into `value`, so
  // one check covers a pair that is too short to index at either position.
  Result<PyRef> value = kind ? item(pair, 1) : Result<PyRef>(std::unexpected(std::move(kind.error())));
  if (!value) return std::unexpected(std::move(value.error()));
  Result<std::string> name = bytes_of(kind->get());
  if (!name) return std::unexpected(std::move(name.error()));
  // The kind is compared as exact bytes, so it may be given as a str or as bytes.
  if (*name == "decision") {
    Result<std::uint64_t> c = count_of(value->get());
    if (!c) return std::unexpected(std::move(c.error()));
    return Judgment{Judgment::Decision{static_cast<std::uint8_t>(*c)}};
  }
  if (*name == "choice") {
    // None is a choice with no label.
    if (value->get() == Py_None) return Judgment{Judgment::Choice{std::nullopt}};
    Result<std::string> label = bytes_of(value->get());
    if (!label) return std::unexpected(std::move(label.error()));
    return Judgment{Judgment::Choice{std::move(*label)}};
  }
  if (*name == "score") {
    Result<double> level = float_of(value->get());
    if (!level) return std::unexpected(std::move(level.error()));
    return Judgment{Judgment::Score{*level}};
  }
  if (*name == "tags") {
    Result<std::vector<std::string>> labels = texts_of(value->get());
    if (!labels) return std::unexpected(std::move(labels.error()));
    return Judgment{Judgment::Tags{std::move(*labels)}};
  }
  return std::unexpected(bad("an answer is decision, choice, score or tags"));
}

[[nodiscard]] Result<public_::results::Probabilities> probabilities_of(PyObject* o) {
  // A plain float or int is a single probability. Anything else must be a sequence of (name,
  // probability) pairs; for example [("a", 0.8), ("b", 0.2)] gives two entries in that order.
  if (PyFloat_Check(o) || PyLong_Check(o)) {
    Result<double> yes = float_of(o);
    if (!yes) return std::unexpected(std::move(yes.error()));
    return public_::results::Probabilities{*yes};
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return fetched();
  std::vector<core::answer::Entry> entries;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Result<PyRef> pair = item(o, i);
    // The same chaining as in answer_of: each step runs only when the one before succeeded, and
    // the first error is carried to `p`.
    Result<PyRef> name = pair ? item(pair->get(), 0) : Result<PyRef>(std::unexpected(std::move(pair.error())));
    Result<PyRef> p = name ? item(pair->get(), 1) : Result<PyRef>(std::unexpected(std::move(name.error())));
    if (!p) return std::unexpected(std::move(p.error()));
    Result<std::string> text = bytes_of(name->get());
    if (!text) return std::unexpected(std::move(text.error()));
    Result<double> value = float_of(p->get());
    if (!value) return std::unexpected(std::move(value.error()));
    entries.push_back(core::answer::Entry{std::move(*text), *value});
  }
  return public_::results::Probabilities{std::move(entries)};
}

// The described event; `index` when the description names none.
[[nodiscard]] Result<std::unique_ptr<Described>> described(PyObject* spec, std::uint64_t index) {
  // A non-dict is refused before anything is allocated.
  if (!PyDict_Check(spec)) return std::unexpected(bad("an event is described by a dict"));
  auto d = std::make_unique<Described>();
  ObservedQuestion& q = d->question;
  // Placeholder texts keep an event complete when its dict omits them; each one is overwritten
  // below when its key is present.
  q.question_sha256 = std::string(64, 'a');
  q.model = "model-a";
  q.url = "http://127.0.0.1:1/v1";
  q.requests = {std::string(64, 'b')};
  RecordObservation& e = d->event;
  // The position-based index, kept unless the dict has "index".
  e.index = index;
  // Each key, as a reader of one value into its field.
  auto with = [&](const char* key, auto&& read) -> Result<void> {
    // A missing key gives null, and the field keeps its default.
    PyObject* value = PyDict_GetItemString(spec, key);  // borrowed
    if (value == nullptr) return {};
    return read(value);
  };
  // count, text and optional_text build readers that write through a reference to their field in
  // `d`.
  auto count = [](std::uint64_t& field) {
    return [&field](PyObject* v) -> Result<void> {
      Result<std::uint64_t> n = count_of(v);
      if (!n) return std::unexpected(std::move(n.error()));
      field = *n;
      return {};
    };
  };
  auto text = [](std::string& field) {
    return [&field](PyObject* v) -> Result<void> {
      Result<std::string> t = bytes_of(v);
      if (!t) return std::unexpected(std::move(t.error()));
      field = std::move(*t);
      return {};
    };
  };
  auto optional_text = [](std::optional<std::string>& field) {
    return [&field](PyObject* v) -> Result<void> {
      // None leaves member or stage unset rather than setting an empty text.
      if (v == Py_None) return {};
      Result<std::string> t = bytes_of(v);
      if (!t) return std::unexpected(std::move(t.error()));
      field = std::move(*t);
      return {};
    };
  };
  // Each with() call runs its reader at once, while the array is initialized in listed order.
  // Every key is therefore read even after one fails, and the loop below reports the first failure
  // in this order.
  Result<void> steps[] = {
      with("index", count(e.index)),
      with("position", count(e.position)),
      with("requests_sent", count(q.requests_sent)),
      with("failed_questions", count(q.failed_questions)),
      with("cached", [&](PyObject* v) -> Result<void> {
        // Only the True object counts. 1 or any other truthy value sets cached to false.
        q.cached = v == Py_True;
        return {};
      }),
      with("model", text(q.model)),
      with("url", text(q.url)),
      with("question_sha256", text(q.question_sha256)),
      with("member", optional_text(e.member)),
      with("stage", optional_text(e.stage)),
      with("requests", [&](PyObject* v) -> Result<void> {
        Result<std::vector<std::string>> all = texts_of(v);
        if (!all) return std::unexpected(std::move(all.error()));
        q.requests = std::move(*all);
        return {};
      }),
      with("answer", [&](PyObject* v) -> Result<void> {
        Result<Judgment> a = answer_of(v);
        if (!a) return std::unexpected(std::move(a.error()));
        q.answer = std::move(*a);
        return {};
      }),
      with("failed", [&](PyObject* v) -> Result<void> {
        Result<std::uint64_t> cause = count_of(v);
        if (!cause) return std::unexpected(std::move(cause.error()));
        // Causes above 5 are refused before the cast to BackendFailureCause.
        if (*cause > 5) return std::unexpected(bad("a cause is 0 to 5"));
        q.failed = static_cast<core::reply::BackendFailureCause>(*cause);
        return {};
      }),
      with("probabilities", [&](PyObject* v) -> Result<void> {
        Result<public_::results::Probabilities> p = probabilities_of(v);
        if (!p) return std::unexpected(std::move(p.error()));
        q.probabilities = std::move(*p);
        return {};
      }),
      with("confidence", [&](PyObject* v) -> Result<void> {
        Result<double> c = float_of(v);
        if (!c) return std::unexpected(std::move(c.error()));
        q.confidence = *c;
        return {};
      }),
      with("usage", [&](PyObject* v) -> Result<void> {
        // usage is an (input, output) pair; the second item is read only if the first could be.
        Result<PyRef> in = item(v, 0);
        Result<PyRef> out = in ? item(v, 1) : Result<PyRef>(std::unexpected(std::move(in.error())));
        if (!out) return std::unexpected(std::move(out.error()));
        Result<std::uint64_t> a = count_of(in->get());
        if (!a) return std::unexpected(std::move(a.error()));
        Result<std::uint64_t> b = count_of(out->get());
        if (!b) return std::unexpected(std::move(b.error()));
        q.usage = public_::results::Usage{*a, *b};
        return {};
      }),
  };
  // The first failure in key order wins; later errors are dropped.
  for (Result<void>& step : steps) {
    if (!step) return std::unexpected(std::move(step.error()));
  }
  // The pointer is set last and targets the question inside the same heap-allocated Described. It
  // stays valid while the unique_ptr lives, even when the vector moves the pointers around.
  e.question = &q;
  return d;
}

[[nodiscard]] Result<std::vector<std::unique_ptr<Described>>> all_described(PyObject* specs) {
  const Py_ssize_t n = PySequence_Size(specs);
  if (n < 0) return fetched();
  std::vector<std::unique_ptr<Described>> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Result<PyRef> spec = item(specs, i);
    if (!spec) return std::unexpected(std::move(spec.error()));
    // The default index is the description's position, so [{}, {}] gives events 0 and 1.
    Result<std::unique_ptr<Described>> d = described(spec->get(), static_cast<std::uint64_t>(i));
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// events_frozen([descriptions]): (the events as the module freezes them,
// the events as frozen JSON of their written text). Each side is a tuple,
// or the text "a question event could not be written" when an event cannot
// be kept (or its text not read back), or the exception that freezing
// raised, returned.
PyObject* events_frozen(PyObject*, PyObject* specs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::vector<std::unique_ptr<Described>>> all = all_described(specs);
    if (!all) return std::unexpected(std::move(all.error()));
    // Turns a failed Result into its exception object as a value, so a freezing error becomes the
    // left side instead of ending the entry.
    auto shown = [](Result<PyRef> made) -> Result<PyRef> {
      if (made) return made;
      return std::move(made.error()).take();
    };
    const result::Observations observations = result::Observations::make();
    for (const auto& d : *all) observations.push(d->event);
    auto events = observations.snapshot();
    // On a snapshot failure the left side is the failure's message text.
    Result<PyRef> mine = events ? shown(result::python_details(*events)) : text(events.error().message());
    // Only a failure to make that text ends the entry.
    if (!mine) return mine;

    PyRef theirs;
    std::vector<PyRef> frozen;
    bool lost = false;
    for (const auto& d : *all) {
      std::optional<core::json::Json> parsed;
      // If serializing fails, or the written text does not parse, the event counts as lost. The
      // loop stops, and the whole right side becomes the fixed text.
      if (auto written = public_::results::observation::serialize(d->event)) {
        if (auto read = core::json::Json::parse(*written)) parsed = std::move(*read);
      }
      if (!parsed) {
        lost = true;
        break;
      }
      // A freezing error becomes the right side and stops the loop; entries already frozen are
      // discarded.
      Result<PyRef> one = result::frozen(*parsed);
      if (!one) {
        theirs = std::move(one.error()).take();
        break;
      }
      frozen.push_back(std::move(*one));
    }
    if (lost) {
      Result<PyRef> t = text("a question event could not be written");
      if (!t) return t;
      theirs = std::move(*t);
    } else if (!theirs) {
      // The tuple is built only when nothing was lost and no error was kept. PyTuple_SetItem
      // steals the released reference, even when it fails.
      theirs = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(frozen.size())));
      if (!theirs) return fetched();
      for (std::size_t i = 0; i < frozen.size(); ++i) {
        if (PyTuple_SetItem(theirs.get(), static_cast<Py_ssize_t>(i), frozen[i].release()) != 0) {
          return fetched();
        }
      }
    }
    // PyTuple_Pack adds its own references to both sides.
    return checked(PyTuple_Pack(2, mine->get(), theirs.get()));
  });
}

// frozen_many(n, members): freezes n decided events (each with its own
// request digest, `members` members taking turns) and gives the seconds the
// freezing took: the figure of the benchmarks.
PyObject* frozen_many(PyObject*, PyObject* args) {
  return entry_with<unsigned long long, unsigned int>(
      args, "KI:frozen_many", [](unsigned long long n, unsigned int members) -> Result<PyRef> {
        // One question serves every event, and only its requests change per turn.
        ObservedQuestion q;
        q.question_sha256 = std::string(64, 'a');
        q.model = "model-a";
        q.url = "http://127.0.0.1:1/v1/vantoline";
        q.requests_sent = 1;
        q.answer = Judgment{Judgment::Decision{0}};
        q.probabilities = public_::results::Probabilities{0.75};
        q.usage = public_::results::Usage{22, 1};
        // Eight names, so member names repeat past 8 members. With members=3, i=0..2 give q0..q2
        // at index 0, and i=3 gives q0 at index 1.
        const std::string names[] = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
        auto log = std::make_shared<result::EventLog>();
        for (unsigned long long i = 0; i < n; ++i) {
          // The last 16 hexadecimal digits hold i, least significant last. For example, i=255 ends
          // in "00ff", so each event has its own digest.
          std::string digest(64, '0');
          for (std::size_t d = 0, v = i; d < 16; ++d, v >>= 4)
            digest[63 - d] = "0123456789abcdef"[v & 15];
          q.requests = {std::move(digest)};
          // With more than one member, `members` consecutive events share an index, one per
          // member.
          RecordObservation e{.question = &q, .index = members > 1 ? i / members : i};
          if (members > 1) e.member = names[i % members % 8];
          // An event the log refuses ends the run as a ValueError.
          if (!log->append(e)) return std::unexpected(bad("an event could not be kept"));
        }
        const result::Events events = result::Events::of(std::move(log));
        // Only python_details is timed; building the log is not.
        const auto start = std::chrono::steady_clock::now();
        Result<PyRef> frozen = result::python_details(events);
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The error is checked after the clock is read, so a failed freeze still ends the run
        // without a figure.
        if (!frozen) return frozen;
        return checked(PyFloat_FromDouble(seconds));
      });
}

PyMethodDef entries[] = {
    {"events_frozen", &events_frozen, METH_O, nullptr},
    {"frozen_many", &frozen_many, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Same pushing and snapshot as events_frozen's left side, but a snapshot failure becomes a
// ValueError carrying its message.
Result<result::Events> events_of(PyObject* specs) {
  Result<std::vector<std::unique_ptr<Described>>> all = all_described(specs);
  if (!all) return std::unexpected(std::move(all.error()));
  const result::Observations observations = result::Observations::make();
  for (const auto& d : *all) observations.push(d->event);
  auto events = observations.snapshot();
  if (!events) return std::unexpected(bad(events.error().message()));
  return std::move(*events);
}

// One event answered by a decision with class byte 0, using the same placeholder texts as
// described.
result::Events one_event(std::uint64_t index, std::optional<std::string> member) {
  ObservedQuestion q;
  q.question_sha256 = std::string(64, 'a');
  q.model = "model-a";
  q.url = "http://127.0.0.1:1/v1";
  q.requests = {std::string(64, 'b')};
  q.answer = Judgment{Judgment::Decision{0}};
  auto log = std::make_shared<result::EventLog>();
  const bool kept = log->append(RecordObservation{.question = &q, .index = index, .member = std::move(member)});
  (void)kept;  // plain texts: always kept
  return result::Events::of(std::move(log));
}

int add_event_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
