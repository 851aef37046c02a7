// The checking reader of JSON-lines answer files and the replay map built
// from them.
#include "engine/store/fixture.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "core/digest.h"
#include "core/json.h"
#include "core/os.h"
#include "core/text.h"
#include "core/utf8.h"
#include "engine/store/folder.h"

namespace velquorin::engine::store::fixture {

namespace {

using core::json::Json;
using core::json::Number;

// Larger files are refused rather than read whole into memory.
constexpr std::size_t kFileLimit = std::size_t{1} << 32;

constexpr std::string_view kNotAnEntry = "is not a question entry";
constexpr std::string_view kOtherDigest = "records a state under another digest";
constexpr std::string_view kNoEarlierState = "names a state no earlier line holds";
constexpr std::string_view kOtherQuestion =
    "records a different question, so the file was damaged or hand-edited";

const std::string* string_of(const Json& v) { return v.is_string() ? &v.as_string() : nullptr; }

// A state line has exactly two members, both strings; a line with a third member is no state line,
// and answer_line then refuses it too, since "sha256" is not one of its names.
std::optional<StateLine> state_line(const Json& line) {
  const auto& members = line.as_object();
  if (members.size() != 2) return std::nullopt;
  const Json* sha = line.member("sha256");
  const Json* state = line.member("state");
  if (sha == nullptr || state == nullptr || !sha->is_string() || !state->is_string()) {
    return std::nullopt;
  }
  return StateLine{sha->as_string(), state->as_string()};
}

// A token count: null, or a whole number from 0 to the largest unsigned
// 64-bit value. Nothing when the value is of another type.
std::optional<std::optional<std::uint64_t>> token_count(const Json& v) {
  // Null gives an engaged outer value holding no count, so null is accepted as unknown while
  // another type refuses the line; -1 has the Negative kind and 1.0 the Float kind, so both are
  // refused.
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number() && v.as_number().kind() == Number::Kind::Unsigned) {
    return std::optional<std::uint64_t>(v.as_number().as_unsigned());
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const Number& n = v.as_number();
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      // 9223372036854775808 (2^63) and above have no signed 64-bit form, so they are refused
      // rather than wrapped to a negative time.
      if (n.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(n.as_unsigned());
    case Number::Kind::Negative:
      return n.as_negative();
    case Number::Kind::Float:
      return std::nullopt;
  }
  std::unreachable();
}

std::optional<Answer> answer_line(const Json& line) {
  // The members every answer line has; the two token counts may be absent.
  enum Required : unsigned {
    kKey = 1u << 0,
    kUrl = 1u << 1,
    kModel = 1u << 2,
    kState = 1u << 3,
    kQuestion = 1u << 4,
    kAnswer = 1u << 5,
    kAnsweredBy = 1u << 6,
    kTakenAt = 1u << 7,
    kOrigin = 1u << 8,
    // Nine bits, 0x1FF: a line is complete only when every required member set its bit; the token
    // counts have no bit, so they may be absent.
    kAll = (1u << 9) - 1,
  };
  struct Text {
    std::string_view name;
    unsigned bit;
    // The Answer member the text is copied into, so one loop fills every text field.
    std::string Answer::*field;
  };
  static constexpr Text kTexts[] = {
      {"key", kKey, &Answer::key},
      {"url", kUrl, &Answer::url},
      {"model", kModel, &Answer::model},
      {"state", kState, &Answer::state},
      {"question", kQuestion, &Answer::question},
      {"answer", kAnswer, &Answer::answer},
      {"answered_by", kAnsweredBy, &Answer::answered_by},
      {"origin", kOrigin, &Answer::origin},
  };
  Answer a;
  unsigned seen = 0;
  // The parser has refused repeated names, so each member comes once.
  for (const auto& [name, value] : line.as_object()) {
    bool known = false;
    for (const Text& t : kTexts) {
      if (name != t.name) continue;
      const std::string* s = string_of(value);
      if (s == nullptr) return std::nullopt;
      a.*t.field = *s;
      seen |= t.bit;
      known = true;
      break;
    }
    if (known) continue;
    // A null count leaves the field empty, the same as an absent member.
    if (name == "input_tokens" || name == "output_tokens") {
      auto count = token_count(value);
      if (!count) return std::nullopt;
      (name == "input_tokens" ? a.input_tokens : a.output_tokens) = *count;
    } else if (name == "taken_at") {
      auto at = signed_integer(value);
      if (!at) return std::nullopt;
      a.taken_at = *at;
      seen |= kTakenAt;
    } else {
      return std::nullopt;
    }
  }
  // A missing required member, for example no "origin", leaves its bit clear and refuses the line.
  if (seen != kAll) return std::nullopt;
  return a;
}

std::string_view check_answer(const Answer& a, const Entries& entries) {
  // The state map is filled in file order, so finding the digest here means an earlier line held
  // it.
  const auto state = entries.states.find(a.state);
  if (state == entries.states.end()) return kNoEarlierState;
  // A blank url is refused as another question without computing a key.
  if (core::text::is_blank(a.url)) return kOtherQuestion;
  const auto model = core::pack::model_json(a.model);
  if (!model) return kOtherQuestion;
  // The key is recomputed from the url, the JSON-quoted model, the state's text and the question,
  // and must equal the recorded hex text exactly; a key made for another model fails here.
  const auto key = core::pack::QuestionKey::of(a.url, *model, state->second, a.question);
  if (key.hex() != a.key) return kOtherQuestion;
  return {};
}

// The problem of one line, or nothing when the line was taken in.
std::string_view take_line(std::string_view text, Entries& entries) {
  auto parsed = Json::parse(text);
  if (!parsed || !parsed->is_object()) return kNotAnEntry;
  if (auto state = state_line(*parsed)) {
    // The digest is compared as text with the recorded one, so a digest differing only in letter
    // case is refused.
    if (core::digest::bytes_sha256(state->state) != state->sha256) return kOtherDigest;
    entries.states.insert_or_assign(std::move(state->sha256), std::move(state->state));
    return {};
  }
  auto answer = answer_line(*parsed);
  if (!answer) return kNotAnEntry;
  if (auto problem = check_answer(*answer, entries); !problem.empty()) return problem;
  // Copied so the stored Answer keeps its own key member; moving it out of *answer would leave
  // that member empty.
  std::string key = answer->key;
  entries.answers.insert_or_assign(std::move(key), std::move(*answer));
  return {};
}

}  // namespace

std::expected<Entries, error::Error> read(const std::filesystem::path& path) {
  // Files above 1 << 32 bytes are refused; a final symbolic link is not followed, so a link fails
  // like a missing file.
  auto file = core::os::read_regular_file(path, kFileLimit, core::os::FinalLink::NoFollow);
  if (!file) return std::unexpected(error::RecordingNotWritten{});
  const std::string_view text = file->bytes;
  // The whole file is checked as UTF-8 before any line is parsed, so one bad byte refuses it with
  // no line number.
  if (!core::utf8::is_valid(text)) return std::unexpected(error::RecordingNotWritten{});

  Entries entries;
  std::uint64_t number = 0;
  std::size_t start = 0;
  // Lines split on '\n' only, so a '\r' stays in the line text. A last line without a newline is
  // still taken and a trailing newline adds no empty line, but an empty line in the middle is read
  // and refused. An empty file runs no loop and gives empty entries.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view problem = take_line(text.substr(start, end - start), entries);
    if (!problem.empty()) {
      return std::unexpected(error::MalformedEntryIn{
          std::string(kFileName), "line " + std::to_string(number) + " " + std::string(problem)});
    }
    start = end + 1;
  }
  return entries;
}

std::size_t Replayed::KeyHash::operator()(
    const core::pack::QuestionKey::Bytes& k) const noexcept {
  std::size_t h;
  // The hash is the key's first sizeof(std::size_t) bytes as they lie in memory.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::expected<Replayed, error::Error> Replayed::read(const std::filesystem::path& path) {
  auto entries = fixture::read(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Replayed replayed;
  replayed.answers_.reserve(entries->answers.size());
  for (auto& [hex, a] : entries->answers) {
    const auto key = core::pack::QuestionKey::parse(hex);
    // Every key in the entries matched a recomputed key, so a parse failure here is reported as a
    // defect.
    if (!key) return std::unexpected(error::Defect{"a checked key was not hex"});
    Found found{std::move(a.answer), std::move(a.answered_by), std::nullopt};
    // Tokens are kept only when both counts are known; one count alone replays as unknown tokens.
    if (a.input_tokens && a.output_tokens) {
      found.tokens = core::result::Usage{*a.input_tokens, *a.output_tokens};
    }
    replayed.answers_.insert_or_assign(key->bytes(), std::move(found));
  }
  return replayed;
}

std::expected<std::shared_ptr<const Replayed>, error::Error> Replayed::of(
    const std::filesystem::path& folder) {
  // The status follows symbolic links; a missing path or a non-directory gives null, not an error.
  const auto status = core::os::follow_status(folder);
  if (!status || !S_ISDIR(status->st_mode)) return nullptr;
  const auto file = folder::exists(folder / kFileName);
  if (!file || !*file) return nullptr;
  const auto database = folder::exists(folder / kDatabaseName);
  // A database beside the file, or one that cannot be examined, also gives null, leaving the
  // store's open to report what it finds.
  if (!database || *database) return nullptr;
  // The folder is checked, with the private flag off, before the file is read, so a folder
  // writable by other users fails here even when the file is malformed.
  auto checked = folder::check(folder, false);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto replayed = read(folder / kFileName);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  return std::make_shared<const Replayed>(std::move(*replayed));
}

std::optional<Found> Replayed::get(const core::pack::QuestionKey& key) const {
  const auto it = answers_.find(key.bytes());
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velquorin::engine::store::fixture
