/*
 * Checks the canonical question form byte for byte against digests computed independently, and
 * checks plain SHA-256 over bytes and parts. It also checks that Sha256Sequence gives, for every
 * text in many hand-made and random runs under several prefixes, the same digest as sha256_of over
 * the prefix and that text.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/render.h"

namespace velquorin::core::digest {
namespace {

using question::Label;
using question::Labels;
using question::Question;
using threshold::Threshold;

// Each helper unwraps its factory's result with `*`, so the tests pass only literals those
// factories accept.
text::QuestionText qt(std::string_view s) { return *text::QuestionText::make(s); }
text::Meaning meaning(std::string_view s) { return *text::Meaning::make(s); }
text::Description desc(std::string_view s) { return *text::Description::make(s); }
json::Json parsed(std::string_view s) { return *json::Json::parse(s); }
std::optional<Threshold> th(std::string_view s) { return *Threshold::from_str(s); }

// Digests over the exact canonical bytes below were computed with Python's
// hashlib, not with this code.
TEST(Digest, CanonicalFormAndQuestionDigest) {
  // A decide question with neither meaning, so only "verb", "text" and the optional fields can
  // appear in its form.
  const Question decide = question::Decide{qt("Q"), std::nullopt, std::nullopt};
  const Question score_all = question::Score{
      qt("How much?"), *Labels::levels({{"low", desc("little")}, {"high", desc("a lot")}})};
  // "high" has no description, so these levels are written as a list of names.
  const Question score_some =
      question::Score{qt("How much?"), *Labels::levels({{"low", desc("little")}, {"high", {}}})};
  // canonical holds the exact compact bytes expected from the writer, and sha256 holds the hex
  // digest of exactly those bytes.
  struct Case {
    std::string_view name;
    Question question;
    std::optional<Threshold> threshold;
    std::optional<std::string_view> profile;
    std::string_view canonical;
    std::string_view sha256;
  };
  // The cases cover each verb, a threshold or profile present or absent, JSON values in place of
  // strings, a control byte that must be escaped and a multibyte character left as it is.
  const Case cases[] = {
      {"decide with the default cut", decide, th("0.5"), std::nullopt,
       R"({"verb":"decide","text":"Q","threshold":0.5})",
       "944297d729d4c3b54dedbff35652aab98ab7ea3f8a05454df17273f937058d29"},
      {"no threshold", decide, std::nullopt, std::nullopt, R"({"verb":"decide","text":"Q"})",
       "1f981a15ffc5c52f659c2a36d73a2319ce82df83bc5bd7f556cc7e43723df331"},
      {"threshold and profile", decide, th("0.5"), "fast-1",
       R"({"verb":"decide","text":"Q","threshold":0.5,"profile":"fast-1"})",
       "b3551c20ad12388831d6797902e357afdb82b59198121eebc83df9edc1be8dbe"},
      {"profile only", decide, std::nullopt, "fast-1",
       R"({"verb":"decide","text":"Q","profile":"fast-1"})",
       "467a0aa0993df563f413354160fb2760cc64c46ab29dacd10cfe1985a3066cfb"},
      {"only a false meaning", question::Decide{qt("Q"), std::nullopt, meaning("no way")},
       std::nullopt, std::nullopt, R"({"verb":"decide","text":"Q","false":"no way"})",
       "d2b30140a7b7c4a5d44d878211621fc17e82aa897252b2f0732dd24b9bb6a448"},
      {"JSON text and meanings, band",
       question::Decide{text::QuestionText::of_json(parsed(R"({"ask":["x",1]})")),
                        meaning("yes"), text::Meaning::of_json(parsed(R"({"n":null})"))},
       th("0.2:0.8"), std::nullopt,
       R"({"verb":"decide","text":{"ask":["x",1]},"true":"yes","false":{"n":null},"threshold":"0.2:0.8"})",
       "f6e14e31325bad9c8876de8939126cff910f6885f64ede8e917054eee1f39cdc"},
      {"option without description is null",
       question::Choose{qt("Pick one"), *Labels::options({{"a", desc("first")}, {"b", {}}})},
       th("1"), std::nullopt,
       R"({"verb":"choose","text":"Pick one","options":{"a":"first","b":null},"threshold":1.0})",
       "b94b1b66047f4199a28c1fe820984b2ead6d3e3c09aeb65ab2c929da20045713"},
      {"tag with escapes and JSON description",
       question::Tag{qt("Colours \x01/\xC3\xA9"),
                     *Labels::tag_labels(
                         {{"red", text::Description::of_json(parsed(R"({"hue":0})"))},
                          {"blue", {}}})},
       std::nullopt, std::nullopt,
       R"({"verb":"tag","text":"Colours \u0001/)"
       "\xC3\xA9"
       R"(","labels":{"red":{"hue":0},"blue":null}})",
       "691ac9ed782b8ced204fa304ca8885171865154ec3589abe229b2b62a37ac1e2"},
      {"all levels described", score_all, std::nullopt, std::nullopt,
       R"({"verb":"score","text":"How much?","levels":{"low":"little","high":"a lot"}})",
       "04addaed0c189817e897ce94fb318c51b466bc1ddd21216d35e739a55ff7f58f"},
      {"one level undescribed", score_some, std::nullopt, std::nullopt,
       R"({"verb":"score","text":"How much?","levels":["low","high"]})",
       "a030310c8064680f96e2db2d72ea6aa624a90a95ff58341275448d5245e18bc0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing a std::expected with a string holds only when it has a value equal to that string,
    // so a writer error also fails.
    EXPECT_EQ(render::json_line(Canonical{c.question, c.threshold, c.profile}), c.canonical);
    EXPECT_EQ(question_sha256_with_profile(c.question, c.threshold, c.profile), c.sha256);
  }
}

// Levels are written as names whenever one description is missing, so the
// descriptions that some levels have do not reach the digest.
TEST(Digest, PartlyDescribedLevelsShareADigest) {
  // a and b describe different levels, and each leaves one undescribed, so both are written as the
  // same name list.
  const Question a =
      question::Score{qt("How much?"), *Labels::levels({{"low", desc("little")}, {"high", {}}})};
  const Question b =
      question::Score{qt("How much?"), *Labels::levels({{"low", {}}, {"high", desc("a lot")}})};
  EXPECT_EQ(question_sha256_with_profile(a, std::nullopt, std::nullopt),
            question_sha256_with_profile(b, std::nullopt, std::nullopt));
}

TEST(Digest, BytesDigest) {
  struct Case {
    std::string bytes;
    std::string_view sha256;
  };
  // The million-byte input spans many 64-byte blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Traced by size, because the longest text is too long to print.
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(bytes_sha256(c.bytes), c.sha256);
  }
  // Parts given in turn hash as their concatenation.
  EXPECT_EQ(hex(sha256_of({"a", "", "bc"})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Texts taken in turn give the digests of the prefix and each text alone,
// whatever they share with the text before: nothing, all of it, a part
// ending just before, at or after a block boundary, or more than they are.
TEST(Digest, SequenceGivesEachTextsOwnDigest) {
  const std::string a(5000, 'a');
  // Copies the text and replaces the byte at `at`.
  const auto with = [](std::string t, std::size_t at, char c) {
    t[at] = c;
    return t;
  };
  // Takes the first `size` bytes of the 5000-byte run of 'a'.
  const auto n = [&](std::size_t size) { return a.substr(0, size); };
  // Lengths 55 to 65 and 128 straddle the end of one SHA-256 block and its padding limit, and the
  // 5000-byte run changes bytes at its start, middle and end. Because Sha256Sequence counts
  // boundaries from the prefix, each prefix shifts where these edges fall.
  const std::vector<std::vector<std::string>> runs = {
      {""},
      {"", "", "x", "", "x", "x"},
      {"abc", "abd", "ab", "abc", "abcd", "b"},
      {n(55), n(56), n(63), n(64), n(65), n(128), n(64), n(63), n(56), n(55), n(0), n(65)},
      {n(64), with(n(64), 63, 'b'), with(n(64), 0, 'b'), n(64), n(63) + "b"},
      {n(128), with(n(128), 64, 'b'), with(n(128), 63, 'b'), with(n(128), 65, 'b'), n(128)},
      {a, with(a, 0, 'b'), with(a, 2000, 'b'), with(a, 4999, 'b'), a, n(4000), a, a + "b",
       with(a, 2000, 'c'), n(1)},
  };
  // Prefixes that end anywhere in a block, also on its boundary, in parts.
  const std::vector<std::vector<std::string>> prefixes = {
      {"", ""}, {"p", ""}, {std::string(55, 'p'), ""}, {std::string(63, 'p'), "q"},
      {std::string(64, 'p'), ""}, {"vantoline\n", std::string(100, 'p')},
  };

  // Random runs over two letters, each text a changed, cut or lengthened
  // copy of the one before, so that common beginnings are long and end
  // anywhere.
  std::vector<std::vector<std::string>> all = runs;
  // The seed is fixed, so every run of the test builds the same texts.
  std::mt19937 random(20261217);
  for (int run = 0; run < 20; ++run) {
    std::vector<std::string> texts;
    std::string t;
    for (int i = 0; i < 30; ++i) {
      const std::size_t size = t.size();
      // Each step picks one of four edits, and default also takes the lengthening for case 3.
      switch (random() % 4) {
        case 0:  // one byte changed
          // An empty text has no byte to change, so it is kept as it is.
          if (size > 0) t[random() % size] = "ab"[random() % 2];
          break;
        case 1:  // cut
          // Cuts to a random length shorter than before, and an empty text stays empty.
          t.resize(size == 0 ? 0 : random() % size);
          break;
        case 2:  // cut and lengthened
          t.resize(size == 0 ? 0 : random() % size);
          [[fallthrough]];
        default:  // lengthened
          // Appends up to 299 random bytes, so the texts can grow across several blocks.
          for (std::size_t k = random() % 300; k > 0; --k) t.push_back("ab"[random() % 2]);
      }
      texts.push_back(t);
    }
    all.push_back(std::move(texts));
  }

  for (const auto& prefix : prefixes) {
    for (std::size_t r = 0; r < all.size(); ++r) {
      SCOPED_TRACE(testing::Message() << "prefix of " << prefix[0].size() + prefix[1].size()
                                      << " bytes, run " << r);
      // A fresh sequence for each run, so kept state carries only from one text to the next within
      // a run.
      Sha256Sequence sequence({prefix[0], prefix[1]});
      for (std::size_t i = 0; i < all[r].size(); ++i) {
        const std::string& text = all[r][i];
        SCOPED_TRACE(testing::Message() << "text " << i << " of " << text.size() << " bytes");
        // The reference digest uses the same parts as the sequence's prefix, so any reuse of state
        // past the common beginning shows as a mismatch.
        EXPECT_EQ(hex(sequence.next(text)), hex(sha256_of({prefix[0], prefix[1], text})));
      }
    }
  }
}

// One fixed answer, so that a digest wrong the same way both ways is seen.
TEST(Digest, SequenceDigestOfKnownBytes) {
  // The prefix and the text together make "abc", so the digest must match the one from the plain
  // bytes test.
  Sha256Sequence sequence({"a", "b"});
  EXPECT_EQ(hex(sequence.next("c")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty text gives the digest of the prefix alone.
  EXPECT_EQ(hex(sequence.next("")),
            "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  // The text repeats after an empty one, which checks that the state kept for the prefix is still
  // right.
  EXPECT_EQ(hex(sequence.next("c")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velquorin::core::digest
