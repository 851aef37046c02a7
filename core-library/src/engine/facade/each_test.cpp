/*
 * Tests the each facade's limits and packing. Bound::pairs takes a profile's question limit capped
 * at 400, check_model pins one model version in a caller's slot, and Asks lays planned questions
 * out as places and asks and packs them into requests. The last test checks that count, which
 * packs without writing bodies, agrees with requests in size and in refusal across bounds and
 * profiles.
 */
#include "engine/facade/each.h"

#include <gtest/gtest.h>

namespace velquorin::engine::facade::each {
namespace {

// Builds a profile named "p" with only its questions and options limits set; the two fields
// between the name and those limits stay empty.
core::backend_profile::BackendProfile profile(std::optional<std::uint64_t> questions,
                                              std::optional<std::uint64_t> options = {}) {
  return core::backend_profile::BackendProfile{
      core::backend_profile::ProfileName::make("p").value(), std::nullopt, std::nullopt, questions,
      options};
}

TEST(Each, PairBoundIsTheProfilesQuestionsAtMost400) {
  // With no profile, or a profile without a questions limit, the cap is 400. A limit above 400 is
  // lowered to it and one below is kept, so 1000 gives 400 and 50 gives 50.
  EXPECT_EQ(Bound::pairs(std::nullopt).question_cap, 400u);
  EXPECT_EQ(Bound::pairs(profile(1000)).question_cap, 400u);
  EXPECT_EQ(Bound::pairs(profile(50)).question_cap, 50u);
  EXPECT_EQ(Bound::pairs(profile(std::nullopt, 3)).question_cap, 400u);
  EXPECT_TRUE(Bound::pairs(std::nullopt).apply_request_bytes);
}

TEST(Each, CheckModelKeepsOneModelVersion) {
  // The slot starts empty and the first version seen fills it; the same version again passes. A
  // different version fails with MixedModelVersions carrying the reported version and then the
  // engine's. A name not in this form, such as "some model!", fails with no pair.
  std::optional<std::string> slot;
  EXPECT_TRUE(check_model(slot, "zil-1.13.0", "zil-1.13.0").has_value());
  EXPECT_EQ(slot, "zil-1.13.0");
  EXPECT_TRUE(check_model(slot, "zil-1.13.0", "zil-1.13.0").has_value());
  EXPECT_EQ(check_model(slot, "zil-1.12", "zil-1.13.0").error(),
            error::Error(error::MixedModelVersions{std::pair<std::string, std::string>(
                "zil-1.12", "zil-1.13.0")}));
  EXPECT_EQ(check_model(slot, "some model!", "zil-1.13.0").error(),
            error::Error(error::MixedModelVersions{std::nullopt}));
}

TEST(Each, AsksTilePlacesAndPackWithinTheProfile) {
  const auto backend =
      core::backend::Backend::resolve("http://127.0.0.1:9/v1", std::nullopt, "m").value();
  using core::question::Question;
  const auto text = [](std::string_view t) { return core::text::QuestionText::make(t).value(); };
  std::vector<Question> questions{
      Question(core::question::Decide{text("a?"), {}, {}}),
      Question(core::question::Tag{
          text("which?"),
          core::question::Labels::tag_labels({core::question::Label{"x", {}},
                                              core::question::Label{"y", {}},
                                              core::question::Label{"z", {}}})
              .value()})};
  auto plan = core::plan::Plan::make(core::text::Evidence::make("hello").value(),
                                     core::text::ModelName::make("m").value(), false, questions);
  ASSERT_TRUE(plan.has_value());
  Asks asks;
  ASSERT_TRUE(asks.add(backend, *plan).has_value());
  // The Decide question makes one place with one ask, and the three-label Tag makes one place with
  // three asks. That gives two places and four asks, with place 1 starting at ask 1 and holding
  // three asks.
  EXPECT_EQ(asks.places(), 2u);
  EXPECT_EQ(asks.asks().size(), 4u);
  EXPECT_EQ(asks.place(1), (std::pair<std::size_t, std::size_t>{1, 3}));
  Each each(asks);
  EXPECT_EQ(each.asks(1)->size(), 3u);
  // Place 2 lies past the last place, and a row given no answers for place 0 has none to read;
  // both are Defects.
  EXPECT_EQ(each.asks(2).error(), error::Error(error::Defect{"a place asks nothing"}));
  EXPECT_EQ(each.row(0, {}).error(), error::Error(error::Defect{"a place has no answer"}));

  // Unbounded, all four asks fit one request.
  auto one = asks.requests(backend, std::nullopt, Bound{std::nullopt, true});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  auto capped = asks.requests(backend, std::nullopt, Bound{2, true});
  ASSERT_TRUE(capped.has_value());
  // [a?] alone, then the tag's three labels in requests of at most two.
  ASSERT_EQ(capped->size(), 3u);
  // The second request holds two of the tag's labels, each listed under place 1.
  EXPECT_EQ((*capped)[1].tags, (std::vector<std::size_t>{1, 1}));
  auto refused = asks.requests(backend, profile(std::nullopt, 1), Bound{});
  ASSERT_TRUE(refused.has_value());  // no choose question: options never count
}

// count is what requests gives, its size or its refusal, for every bound and
// profile, without a body written.
TEST(Each, CountIsTheRequestsNumberOrTheirRefusal) {
  const auto backend =
      core::backend::Backend::resolve("http://127.0.0.1:9/v1", std::nullopt, "m").value();
  using core::question::Label;
  using core::question::Question;
  const auto text = [](std::string_view t) { return core::text::QuestionText::make(t).value(); };
  Asks asks;
  for (const std::string_view evidence : {"one", "two"}) {
    std::vector<Question> questions{
        Question(core::question::Decide{text("a?"), {}, {}}),
        Question(core::question::Choose{
            text("which?"),
            core::question::Labels::options({Label{"x", {}}, Label{"y", {}}, Label{"z", {}}})
                .value()}),
        Question(core::question::Tag{
            text("tags?"),
            core::question::Labels::tag_labels({Label{"p", {}}, Label{"q", {}}}).value()})};
    auto plan = core::plan::Plan::make(core::text::Evidence::make(evidence).value(),
                                       core::text::ModelName::make("m").value(), false, questions);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(asks.add(backend, std::move(*plan)).has_value());
  }
  struct Case {
    std::string_view name;
    std::optional<core::backend_profile::BackendProfile> profile;
    Bound bound;
  };
  // The choose question has three options, so a profile allowing two refuses the packing.
  const Case cases[] = {
      {"unbounded", std::nullopt, Bound{std::nullopt, false}},
      {"two a request", std::nullopt, Bound{2, true}},
      {"one a request", std::nullopt, Bound{1, true}},
      {"profile questions", profile(3), Bound{}},
      {"profile options refuse", profile(std::nullopt, 2), Bound{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests = asks.requests(backend, c.profile, c.bound);
    const auto count = asks.count(backend, c.profile, c.bound);
    ASSERT_EQ(count.has_value(), requests.has_value());
    if (requests) {
      EXPECT_EQ(*count, requests->size());
    } else {
      EXPECT_EQ(count.error(), requests.error());
    }
  }
  EXPECT_FALSE(asks.count(backend, profile(std::nullopt, 2), Bound{}).has_value());
  // Each plan gives four asks: one for Decide, one for Choose (its three options make a single
  // ask) and two for the Tag labels. Two plans make 8, so one ask a request gives 8 requests.
  EXPECT_EQ(asks.count(backend, std::nullopt, Bound{1, true}), 8u);
}

}  // namespace
}  // namespace velquorin::engine::facade::each
