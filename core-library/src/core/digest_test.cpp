#include "core/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/render.h"

namespace velquorin::core::digest {
namespace {

using question::Label;
using question::Labels;
using question::Question;
using threshold::Threshold;

text::QuestionText qt(std::string_view s) { return *text::QuestionText::make(s); }
text::Meaning meaning(std::string_view s) { return *text::Meaning::make(s); }
text::Description desc(std::string_view s) { return *text::Description::make(s); }
json::Json parsed(std::string_view s) { return *json::Json::parse(s); }
std::optional<Threshold> th(std::string_view s) { return *Threshold::from_str(s); }

// Digests over the exact canonical bytes below were computed with Python's
// hashlib, not with this code.
TEST(Digest, CanonicalFormAndQuestionDigest) {
  const Question decide = question::Decide{qt("Q"), std::nullopt, std::nullopt};
  const Question score_all = question::Score{
      qt("How much?"), *Labels::levels({{"low", desc("little")}, {"high", desc("a lot")}})};
  const Question score_some =
      question::Score{qt("How much?"), *Labels::levels({{"low", desc("little")}, {"high", {}}})};
  struct Case {
    std::string_view name;
    Question question;
    std::optional<Threshold> threshold;
    std::optional<std::string_view> profile;
    std::string_view canonical;
    std::string_view sha256;
  };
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
    EXPECT_EQ(render::json_line(Canonical{c.question, c.threshold, c.profile}), c.canonical);
    EXPECT_EQ(question_sha256_with_profile(c.question, c.threshold, c.profile), c.sha256);
  }
}

// Levels are written as names whenever one description is missing, so the
// descriptions that some levels have do not reach the digest.
TEST(Digest, PartlyDescribedLevelsShareADigest) {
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
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(bytes_sha256(c.bytes), c.sha256);
  }
  // Parts given in turn hash as their concatenation.
  EXPECT_EQ(hex(sha256_of({"a", "", "bc"})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velquorin::core::digest
