/*
 * Tests the checking reader of JSON-lines answer files and the Replayed map. Helpers build state
 * lines and answer lines whose digests and keys are computed with the same functions the reader
 * uses, write them into a temporary folder and read them back; problem_of reduces a read to its
 * MalformedEntryIn line text, so one table lists each refused case with its expected line number.
 * Other tests cover line endings, later lines replacing earlier ones, deep nesting, unreadable
 * files and which folders Replayed::of takes.
 */
#include "engine/store/fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/json.h"
#include "engine/store/folder.h"
#include "testing/temp_folder.h"

namespace velquorin::engine::store::fixture {
namespace {

using test::TempFolder;

// Every line uses this url and state; key_of keys with the same url, so a Line's key matches until
// a test changes a member.
constexpr std::string_view kUrl = "https://api.dolvenra.com/v1/vantoline";
constexpr std::string_view kState = R"({"text":"the battery lasts two days"})";

std::string json_string(std::string_view s) {
  std::string out;
  core::json::write_string(out, s);
  return out;
}

std::string state_line(std::string_view state) {
  return R"({"sha256":)" + json_string(core::digest::bytes_sha256(state)) + R"(,"state":)" +
         json_string(state) + "}";
}

// The model is JSON-quoted before keying, as the reader does with model_json, so these keys equal
// the reader's recomputed keys.
std::string key_of(std::string_view model, std::string_view state, std::string_view question) {
  return core::pack::QuestionKey::of(kUrl, json_string(model), state, question).hex();
}

// An answer line; `extra` is appended inside the object as it is.
struct Line {
  std::string question = R"({"q":"Is the customer satisfied?"})";
  std::string model = "zil-1.13.0";
  std::string state = std::string(kState);
  // Ends with a comma because taken_at follows it; tests replace it to vary the counts.
  std::string tokens = R"("input_tokens":12,"output_tokens":3,)";
  std::string extra;

  std::string text() const { return text_with_key(key_of(model, state, question)); }
  // Lets a test put a key made for other members into an otherwise valid line.
  std::string text_with_key(const std::string& key) const {
    return R"({"key":)" + json_string(key) + R"(,"url":)" + json_string(kUrl) + R"(,"model":)" +
           json_string(model) + R"(,"state":)" + json_string(core::digest::bytes_sha256(state)) +
           R"(,"question":)" + json_string(question) + R"(,"answer":"{\"type\":\"noul\",\"p\":0.9}",)" +
           R"("answered_by":"zil-1.13.0-b7",)" + tokens + R"("taken_at":1700000000,"origin":"live")" +
           extra + "}";
  }
};

std::filesystem::path write_file(const TempFolder& folder, const std::string& text) {
  const auto path = folder / std::string(kFileName);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// "read" for a successful read, "another error" for any other failure, else the refused line's
// text after checking the file name.
std::string problem_of(const std::string& text) {
  TempFolder folder;
  auto read = fixture::read(write_file(folder, text));
  if (read) return "read";
  const auto* malformed = read.error().get<error::MalformedEntryIn>();
  if (malformed == nullptr) return "another error";
  EXPECT_EQ(malformed->file, "velquorin.jsonl");
  return malformed->line;
}

TEST(JsonLines, RefusesMalformedLines) {
  const std::string state = state_line(kState);
  const Line answer;
  Line float_tokens;
  float_tokens.tokens = R"("input_tokens":1.0,)";
  Line negative_tokens;
  negative_tokens.tokens = R"("input_tokens":-1,)";
  Line token_text;
  token_text.tokens = R"("output_tokens":"3",)";
  Line with_cost;
  with_cost.extra = R"(,"cost":1)";
  Line repeated;
  // The parser refuses a repeated name, so a second origin makes the line not an entry.
  repeated.extra = R"(,"origin":"live")";
  Line nested;
  nested.extra = R"(,"more":[[[]]])";
  std::string blank_url = answer.text();
  // The key was made from the real url, but the blank check refuses the line before any key is
  // compared.
  blank_url.replace(blank_url.find(std::string(kUrl)), kUrl.size(), " ");
  std::string upper = state;
  const std::string digest = core::digest::bytes_sha256(kState);
  // The digest text is compared exactly, so the same digest in upper case does not match.
  upper.replace(upper.find(digest), digest.size(), [&] {
    std::string u = digest;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }());
  // The line keeps its own model, so the reader's recomputed key differs from this one.
  std::string other_key = answer.text_with_key(key_of("zil-1.13.1", kState, answer.question));

  struct Case {
    std::string name, text, problem;
  };
  // Each case writes a whole file and expects the first refused line's number and problem; a line
  // that parses but is no object, or has a wrong member, reads as not a question entry.
  const std::vector<Case> cases = {
      {"not JSON", "{\n", "line 1 is not a question entry"},
      {"an array", "[]\n", "line 1 is not a question entry"},
      {"empty line between entries", state + "\n\n" + answer.text() + "\n",
       "line 2 is not a question entry"},
      {"blank line between entries", state + "\n \t\r\n" + answer.text() + "\n",
       "line 2 is not a question entry"},
      {"state line with a third member", R"({"sha256":"00","state":"x","origin":"live"})",
       "line 1 is not a question entry"},
      {"state text of another type", R"({"sha256":"00","state":1})",
       "line 1 is not a question entry"},
      {"upper-case digest", upper, "line 1 records a state under another digest"},
      {"digest of another text", R"({"sha256":")" + digest + R"(","state":"x"})",
       "line 1 records a state under another digest"},
      {"answer before its state", answer.text() + "\n" + state + "\n",
       "line 1 names a state no earlier line holds"},
      {"answer after another state", state_line("other") + "\n" + answer.text(),
       "line 2 names a state no earlier line holds"},
      {"key of another model", state + "\n" + other_key, "line 2 records a different question, "
                                                         "so the file was damaged or hand-edited"},
      {"blank url", state + "\n" + blank_url,
       "line 2 records a different question, so the file was damaged or hand-edited"},
      {"float token count", state + "\n" + float_tokens.text(),
       "line 2 is not a question entry"},
      {"negative token count", state + "\n" + negative_tokens.text(),
       "line 2 is not a question entry"},
      {"token count as text", state + "\n" + token_text.text(), "line 2 is not a question entry"},
      {"extra member", state + "\n" + with_cost.text(), "line 2 is not a question entry"},
      {"member given twice", state + "\n" + repeated.text(), "line 2 is not a question entry"},
      {"nested member", state + "\n" + nested.text(), "line 2 is not a question entry"},
      {"taken_at past signed 64 bits",
       state + "\n" + [&] {
         // 9223372036854775808 is 2^63, one past the largest signed 64-bit value.
         std::string t = answer.text();
         t.replace(t.find("1700000000"), 10, "9223372036854775808");
         return t;
       }(),
       "line 2 is not a question entry"},
      {"taken_at as a float",
       state + "\n" + [&] {
         std::string t = answer.text();
         // 1e9 parses as a float, which signed_integer refuses.
         t.replace(t.find("1700000000"), 10, "1e9");
         return t;
       }(),
       "line 2 is not a question entry"},
      {"missing origin",
       state + "\n" + [&] {
         std::string t = answer.text();
         // 16 is the length of ,"origin":"live", so the line ends without origin.
         t.replace(t.find(R"(,"origin":"live")"), 16, "");
         return t;
       }(),
       "line 2 is not a question entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problem_of(c.text), c.problem);
  }
}

TEST(JsonLines, ReadsStatesAndAnswersWhateverTheLineEnds) {
  const std::string state = state_line(kState);
  const Line answer;
  // Only '\n' splits lines; the expected success shows the parse takes a '\r' and spaces or tabs
  // around each object, and a last line without a newline is still read.
  const std::vector<std::string> texts = {
      state + "\n" + answer.text() + "\n",
      state + "\r\n" + answer.text() + "\r\n",
      state + "\n" + answer.text(),
      " \t" + state + " \r\n" + answer.text() + "\t",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempFolder folder;
    auto entries = fixture::read(write_file(folder, text));
    ASSERT_TRUE(entries) << entries.error().value().index();
    ASSERT_EQ(entries->states.size(), 1u);
    EXPECT_EQ(entries->states.begin()->second, kState);
    ASSERT_EQ(entries->answers.size(), 1u);
    const Answer& a = entries->answers.begin()->second;
    EXPECT_EQ(a.key, key_of(answer.model, kState, answer.question));
    EXPECT_EQ(a.input_tokens, 12u);
    EXPECT_EQ(a.output_tokens, 3u);
    EXPECT_EQ(a.taken_at, 1700000000);
    EXPECT_EQ(a.origin, "live");
  }
}

// With no text the line loop never runs, giving empty maps rather than an error.
TEST(JsonLines, EmptyFileGivesNothing) {
  TempFolder folder;
  auto entries = fixture::read(write_file(folder, ""));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->states.empty());
  EXPECT_TRUE(entries->answers.empty());
}

TEST(JsonLines, LaterLinesReplaceEarlierOnes) {
  Line first;
  Line second = first;
  // The second line has the same key, so it replaces the first: input 99, output null.
  second.tokens = R"("input_tokens":99,"output_tokens":null,)";
  TempFolder folder;
  const auto path = write_file(folder, state_line(kState) + "\n" + first.text() + "\n" +
                                           state_line(kState) + "\n" + second.text() + "\n");
  auto entries = fixture::read(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->answers.size(), 1u);
  EXPECT_EQ(entries->answers.begin()->second.input_tokens, 99u);
  EXPECT_EQ(entries->answers.begin()->second.output_tokens, std::nullopt);

  // One count without the other replays as unknown tokens.
  auto replayed = Replayed::read(path);
  ASSERT_TRUE(replayed);
  const auto key = core::pack::QuestionKey::parse(entries->answers.begin()->first);
  auto found = replayed->get(*key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->answered_by, "zil-1.13.0-b7");
  EXPECT_EQ(found->tokens, std::nullopt);
}

TEST(JsonLines, DeepNestingIsRefusedWithoutOverflowingTheStack) {
  // 100000 levels: the line must be refused without overflowing the stack. An array is never an
  // entry; the nested objects either fail to parse or hold the unknown member "a", so both read as
  // not an entry.
  const std::size_t depth = 100'000;
  std::string deep(depth, '[');
  deep.append(depth, ']');
  EXPECT_EQ(problem_of(state_line(kState) + "\n" + deep + "\n"), "line 2 is not a question entry");
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "1";
  objects.append(depth, '}');
  EXPECT_EQ(problem_of(objects), "line 1 is not a question entry");
}

TEST(JsonLines, UnreadableFilesAreNotWritten) {
  TempFolder folder;
  // Not UTF-8.
  const auto path = write_file(folder, state_line(kState) + "\n\xff\n");
  EXPECT_EQ(fixture::read(path).error(), error::Error(error::RecordingNotWritten{}));
  // A final symbolic link is not followed.
  const auto link = folder / "link.jsonl";
  // The link's target is readable, but the reader does not follow a final link, so it fails like
  // the missing file below.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(fixture::read(link).error(), error::Error(error::RecordingNotWritten{}));
  EXPECT_EQ(fixture::read(folder / "missing").error(), error::Error(error::RecordingNotWritten{}));
}

TEST(Replayed, OfAFolder) {
  const std::string text = state_line(kState) + "\n" + Line().text() + "\n";
  {
    TempFolder folder;
    write_file(folder, text);
    // A folder holding only the file is read into one answer with both token counts.
    auto replayed = Replayed::of(folder.path());
    ASSERT_TRUE(replayed);
    ASSERT_NE(*replayed, nullptr);
    EXPECT_EQ((*replayed)->size(), 1u);
    const auto key = core::pack::QuestionKey::parse(key_of(Line().model, kState, Line().question));
    auto found = (*replayed)->get(*key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->tokens, (core::result::Usage{12, 3}));
    // Missing or not a folder: none.
    EXPECT_EQ(*Replayed::of(folder / "missing"), nullptr);
    EXPECT_EQ(*Replayed::of(folder / std::string(kFileName)), nullptr);
    // A database beside the file: none; the store's open reports it.
    std::ofstream(folder / "velquorin.sqlite") << "";
    EXPECT_EQ(*Replayed::of(folder.path()), nullptr);
  }
  {
    TempFolder folder;
    write_file(folder, "\n");
    EXPECT_EQ(Replayed::of(folder.path()).error(),
              error::Error(error::MalformedEntryIn{"velquorin.jsonl", "line 1 is not a question entry"}));
    // Writable by other users: the folder check runs before the read, so the Folder refusal
    // replaces the line error.
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
    EXPECT_EQ(Replayed::of(folder.path()).error(),
              error::Error(error::Folder{std::string(folder::kNotYoursAlone)}));
  }
}

}  // namespace
}  // namespace velquorin::engine::store::fixture
