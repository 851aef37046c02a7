/*
 * Tests Packer and PackError with gtest. Each test builds a Packer<int> whose tags are plain
 * integers, feeds it groups made by the helpers below, and compares the closed requests' tags,
 * bodies, measured sizes or refusals with values worked out by hand. The expected body shows the
 * arithmetic behind those values. An empty request is 34 bytes of framing plus the state and model
 * texts, so 13 + 4 + 34 = 51 here. Each question adds its own bytes plus a key: 5 bytes for q1, 6
 * for q2 to q9 with the comma, and 7 from q10 on. Tests append close()'s last request to the
 * Closed vector themselves, so shapes list every request in order.
 */
#include "core/pack/packer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velquorin::core::pack::packer {
namespace {

using Profile = PackError::Profile;
using Limit = PackError::Limit;

using Group = std::vector<Entry<int>>;
using Closed = std::vector<Packed<int>>;

// A state whose text is `text` (a JSON string).
SharedState state_of(std::string text, std::uint64_t evidence = 1) {
  // The second argument sets the evidence byte count that the packer compares against evidence
  // limits. It defaults to 1, which stays under every evidence limit used here.
  return State::make(std::move(text), evidence);
}
// A wire question text of exactly `bytes` bytes.
SharedText question(std::size_t bytes, char fill = 'x') {
  // The fill characters sit between the two quotes, so a question of n bytes carries n - 2 fill
  // characters in the body. That is why the expected bodies below use 75 for a 77-byte question
  // and 8 for a 10-byte one.
  std::string text(bytes, fill);
  text.front() = '"';
  text.back() = '"';
  return std::make_shared<const std::string>(std::move(text));
}
Entry<int> entry(int tag, const SharedState& s, std::size_t bytes, std::uint64_t options = 0) {
  return Entry<int>{tag, s, question(bytes), options};
}
std::vector<std::vector<int>> tags_of(const Closed& closed) {
  std::vector<std::vector<int>> out;
  for (const auto& p : closed) out.push_back(p.tags);
  return out;
}
// Every profile built here is named "small", which is the name that Profile refusals and messages
// report. `limits` is spliced in as further JSON members, and .value() assumes the parse succeeds.
backend_profile::BackendProfile profile(std::string_view limits) {
  return backend_profile::BackendProfile::parse(
             R"({"schema":"velquorin.backend-profile/1","name":"small",)" + std::string(limits) +
             "}")
      .value();
}

// These are the byte lengths counted in the size arithmetic: the model adds 4 and the state adds
// 13, which gives the 51-byte empty request.
const std::string kModel = R"("m1")";               // 4 bytes
const std::string kState = R"("Great phone")";      // 13 bytes

TEST(Packer, MeasuresBodiesExactly) {
  // 51 + 5 (the "q1": key) + 77 = 133.
  EXPECT_EQ(grown(51, 0, 77), 133u);
  // 133 + 6 (the ,"q2": key) + 50 = 189.
  EXPECT_EQ(grown(133, 1, 50), 189u);
  // The tenth question costs one byte more than the ninth.
  EXPECT_EQ(grown(0, 9, 10) - grown(0, 8, 10), 1u);

  Packer<int> p(Limits{}, kModel);
  const SharedState s = state_of(kState);
  Closed closed;
  ASSERT_TRUE(p.add({entry(1, s, 77), entry(2, s, 50)}, closed));
  EXPECT_TRUE(closed.empty());
  // The size comes from the two grown steps alone, before any body exists, and it must match the
  // joined body's length checked below.
  EXPECT_EQ(p.open_size(), 189u);
  auto packed = p.close();
  ASSERT_TRUE(packed);
  const std::string expected = R"({"state":"Great phone","model":"m1","questions":{"q1":")" +
                               std::string(75, 'x') + R"(","q2":")" + std::string(48, 'x') +
                               R"("}})";
  EXPECT_EQ(packed->body, expected);
  EXPECT_EQ(packed->body.size(), 189u);
  EXPECT_EQ(packed->tags, (std::vector<int>{1, 2}));
  EXPECT_EQ(packed->state, s);
  EXPECT_FALSE(p.close());

  // Twelve questions: the measured size matches the body, q10 and beyond.
  Packer<int> many(Limits{}, kModel);
  Group twelve;
  // Twelve questions reach keys q10 to q12, which cost one byte more each, so this checks that the
  // counted size follows the longer keys.
  for (int i = 0; i < 12; ++i) twelve.push_back(entry(i, s, 20));
  ASSERT_TRUE(many.add(twelve, closed));
  const std::uint64_t size = many.open_size();
  EXPECT_EQ(many.close()->body.size(), size);
}

TEST(Packer, SplitsAtTheByteLimit) {
  const SharedState s = state_of(kState);
  for (const auto& [limit, shape] :
       std::vector<std::pair<std::uint64_t, std::vector<std::vector<int>>>>{
           {189, {{1, 2}}}, {188, {{1}, {2}}}}) {
    SCOPED_TRACE(limit);
    // A limit of 189 is exactly the two-question body and keeps both questions; 188 is one byte
    // short, so the second group starts a new request.
    Packer<int> p(Limits{.request_bytes = limit}, kModel);
    Closed closed;
    ASSERT_TRUE(p.add({entry(1, s, 77)}, closed));
    ASSERT_TRUE(p.add({entry(2, s, 50)}, closed));
    closed.push_back(*p.close());
    EXPECT_EQ(tags_of(closed), shape);
  }
}

TEST(Packer, CountsGroupsAgainstTheBatch) {
  const SharedState s = state_of(kState);
  Packer<int> one(Limits{.batch = 1}, kModel);
  Closed closed;
  // With batch 1 every group closes the open request once it is added, so nothing is left open
  // afterwards.
  ASSERT_TRUE(one.add({entry(1, s, 10), entry(2, s, 10)}, closed));
  ASSERT_TRUE(one.add({entry(3, s, 10)}, closed));
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1, 2}, {3}}));
  EXPECT_FALSE(one.holds_open());

  // A question limit of 2: a group of three leaves its third question open,
  // counted once, for the next group to join.
  Packer<int> two(Limits{.question_bound = 2}, kModel);
  closed.clear();
  // Before the group is added no request is open, so the whole-group fit check is skipped.
  // Question 3 finds the open request at the bound, closes {1, 2} and opens its own request. That
  // request counts this group once.
  ASSERT_TRUE(two.add({entry(1, s, 10), entry(2, s, 10), entry(3, s, 10)}, closed));
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(two.open_plans(), 1u);
  // The open request holds one group (below the batch) and one question, and adding question 4
  // makes two, which is within the bound, so 4 joins 3.
  ASSERT_TRUE(two.add({entry(4, s, 10)}, closed));
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(two.close()->tags, (std::vector<int>{3, 4}));

  // The profile's question limit and the call's: the smaller holds.
  Packer<int> both(Limits{.question_bound = 5, .profile = profile(R"("max_questions":3)")},
                   kModel);
  EXPECT_EQ(both.question_limit(), 3u);
}

TEST(Packer, KeepsGroupsTogether) {
  const SharedState s = state_of(kState);
  // Room for three questions of 10 bytes after the empty 51.
  const std::uint64_t limit = grown(grown(grown(51, 0, 10), 1, 10), 2, 10);
  Packer<int> p(Limits{.request_bytes = limit}, kModel);
  Closed closed;
  ASSERT_TRUE(p.add({entry(1, s, 10), entry(2, s, 10)}, closed));
  // The group of two would not fit whole, though its first question would.
  ASSERT_TRUE(p.add({entry(3, s, 10), entry(4, s, 10)}, closed));
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(p.close()->tags, (std::vector<int>{3, 4}));

  // A group bigger than one request fills requests to the limit.
  closed.clear();
  // The group cannot fit the empty packer whole, so the loop splits it: each request closes when a
  // fourth question would pass 98 bytes.
  ASSERT_TRUE(p.add({entry(1, s, 10), entry(2, s, 10), entry(3, s, 10), entry(4, s, 10),
                     entry(5, s, 10), entry(6, s, 10), entry(7, s, 10)},
                    closed));
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(p.close()->tags, (std::vector<int>{7}));
}

TEST(Packer, NeverMixesStates) {
  const SharedState a = state_of(R"("a")");
  // This is a separate State object with the same text, so only the digest comparison, not pointer
  // identity, can let it share.
  const SharedState a_again = state_of(R"("a")");
  const SharedState b = state_of(R"("b")");
  Packer<int> p(Limits{}, kModel);
  Closed closed;
  ASSERT_TRUE(p.add({entry(1, a, 10)}, closed));
  ASSERT_TRUE(p.add({entry(2, a_again, 10)}, closed));  // same text: shares
  ASSERT_TRUE(p.add({entry(3, b, 10)}, closed));
  ASSERT_TRUE(p.add({entry(4, b, 10)}, closed));
  // A group whose states differ does not fit the open request whole.
  ASSERT_TRUE(p.add({entry(5, a, 10), entry(6, b, 10)}, closed));
  closed.push_back(*p.close());
  // Group {5, 6} closes {3, 4}, since question 5 has state a. Question 6 then differs from 5's
  // state, which closes {5}. Question 6 stays open until close().
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}, {6}}));
  EXPECT_EQ(closed[1].body, R"({"state":"b","model":"m1","questions":{"q1":")" +
                                std::string(8, 'x') + R"(","q2":")" + std::string(8, 'x') +
                                R"("}})");
}

TEST(Packer, RefusesWithoutChangingAnything) {
  // The refused entries use this state, whose evidence of 100 passes the limit of 99 in the
  // evidence cases. The accepted entries use `fine`.
  const SharedState s = state_of(kState, 100);
  const SharedState fine = state_of(kState, 1);
  struct Case {
    std::string_view name;
    Limits limits;
    Entry<int> refused;
    PackError error;
  };
  // 256 is the lone-question body: 51 bytes empty plus 5 for the q1 key plus 200, which is one
  // byte over the 255 limit.
  const std::uint64_t alone_200 = 13 + 4 + 39 + 200;
  const Case cases[] = {
      {"options", Limits{.profile = profile(R"("max_options":3)")}, entry(9, s, 10, 4),
       Profile{"small", ProfileLimitKind::Options, 3, 4}},
      {"profile evidence", Limits{.profile = profile(R"("max_evidence_bytes":99)")},
       entry(9, s, 10), Profile{"small", ProfileLimitKind::EvidenceBytes, 99, 100}},
      {"profile request bytes", Limits{.profile = profile(R"("max_request_bytes":255)")},
       entry(9, s, 200), Profile{"small", ProfileLimitKind::RequestBytes, 255, alone_200}},
      {"strict evidence", Limits{.profile = profile(R"("max_evidence_bytes":99)"), .strict = true},
       entry(9, s, 10), Limit{ProfileLimitKind::EvidenceBytes, 99, 100, false}},
      {"strict request bytes", Limits{.request_bytes = 255, .strict = true}, entry(9, s, 200),
       Limit{ProfileLimitKind::RequestBytes, 255, alone_200, false}},
      {"strict request bytes under the profile's",
       Limits{.profile = profile(R"("max_request_bytes":250)"), .request_bytes = 300,
              .strict = true},
       entry(9, s, 200), Limit{ProfileLimitKind::RequestBytes, 250, alone_200, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packer<int> p(c.limits, kModel);
    Closed closed;
    // This opens a request with one group so the refusal can be shown to leave its size and group
    // count untouched.
    ASSERT_TRUE(p.add({entry(1, fine, 10)}, closed));
    const std::uint64_t size = p.open_size();
    // The refused entry comes second in its group: the first is dropped too.
    auto r = p.add({entry(8, fine, 10), c.refused}, closed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(p.open_size(), size);
    EXPECT_EQ(p.open_plans(), 1u);
    // A following group still joins the untouched request, proving that entry 8 from the refused
    // group was not kept.
    ASSERT_TRUE(p.add({entry(2, fine, 10)}, closed));
    EXPECT_EQ(p.close()->tags, (std::vector<int>{1, 2}));
  }
}

// Without bodies the packer closes the same requests, with the same tags and
// states, and refuses the same group: only the bodies are left unwritten.
TEST(Packer, DecidesTheSameWithoutWritingBodies) {
  const SharedState a = state_of(R"("a")");
  const SharedState b = state_of(R"("b")");
  const std::vector<Group> groups = {
      {entry(1, a, 10), entry(2, a, 10)}, {entry(3, a, 30)}, {entry(4, b, 10)},
      {entry(5, b, 10), entry(6, b, 40)}, {entry(7, a, 5, 4)}, {entry(8, a, 10)}};
  // The small byte limit and batch of 3 force several closings. The options limit makes group
  // index 4 (four options) the one refusal.
  const Limits limits{.profile = profile(R"("max_options":3)"), .request_bytes = 120, .batch = 3};
  const auto pack = [&](bool bodies) {
    Limits l = limits;
    l.write_bodies = bodies;
    Packer<int> p(l, kModel);
    Closed closed;
    std::vector<std::optional<PackError>> refusals;
    for (const Group& g : groups) {
      auto r = p.add(g, closed);
      // A refused group is recorded and packing goes on, so both runs must agree on every later
      // decision too.
      refusals.push_back(r ? std::nullopt : std::optional<PackError>(r.error()));
    }
    if (auto last = p.close()) closed.push_back(std::move(*last));
    return std::pair(std::move(closed), std::move(refusals));
  };
  const auto [with, with_refusals] = pack(true);
  const auto [without, without_refusals] = pack(false);
  EXPECT_EQ(tags_of(without), tags_of(with));
  EXPECT_EQ(without_refusals, with_refusals);
  ASSERT_TRUE(with_refusals[4].has_value());
  EXPECT_GE(with.size(), 3u);
  ASSERT_EQ(without.size(), with.size());
  for (std::size_t i = 0; i < with.size(); ++i) {
    EXPECT_EQ(without[i].state, with[i].state);
    EXPECT_FALSE(with[i].body.empty());
    EXPECT_TRUE(without[i].body.empty());
  }
}

TEST(PackError, WordsEachKind) {
  struct Case {
    PackError error;
    std::string_view message;
  };
  const Case cases[] = {
      {Profile{"small", ProfileLimitKind::Options, 3, 4},
       "one question passes profile `small`'s limit of 3 options: 4"},
      {Limit{ProfileLimitKind::RequestBytes, 255, 300, false},
       "one question passes the request's limit of 255 request bytes: 300"},
      {Limit{ProfileLimitKind::EvidenceBytes, 99, 100, true},
       "the shared state passes the request's limit of 99 evidence bytes: 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(Packer, RefusesEverythingWithoutRoomForAQuestion) {
  const SharedState s = state_of(kState);
  Closed closed;
  Packer<int> strict(Limits{.question_bound = 0, .strict = true}, kModel);
  // Under `strict` a question bound of 0 refuses the first question with the fixed limit 0 and
  // value 1.
  auto r = strict.add({entry(1, s, 10)}, closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackError(Limit{ProfileLimitKind::Questions, 0, 1, false}));
  // Without `strict` each question goes alone.
  Packer<int> loose(Limits{.question_bound = 0}, kModel);
  // Question 1 opens a request. Question 2 finds it already at the bound of 0 and closes it, then
  // stays open alone.
  ASSERT_TRUE(loose.add({entry(1, s, 10), entry(2, s, 10)}, closed));
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1}}));
}

TEST(Packer, SendsOversizedQuestionsAloneUnlessStrict) {
  const SharedState s = state_of(kState);
  Packer<int> p(Limits{.request_bytes = 100}, kModel);
  Closed closed;
  ASSERT_TRUE(p.add({entry(1, s, 10)}, closed));
  // The fit check closes {1} because 66 + 6 + 500 passes 100. A new request then takes the
  // oversized question unchecked, since it is not strict.
  ASSERT_TRUE(p.add({entry(2, s, 500)}, closed));
  ASSERT_TRUE(p.add({entry(3, s, 10)}, closed));
  closed.push_back(*p.close());
  EXPECT_EQ(tags_of(closed), (std::vector<std::vector<int>>{{1}, {2}, {3}}));
  // That body is 556 bytes, already over the limit, so question 3 also closes it and starts its
  // own request.
  EXPECT_EQ(closed[1].body.size(), 13u + 4 + 39 + 500);
}

TEST(Packer, LeavesEmptyGroupsAlone) {
  Packer<int> p(Limits{.batch = 1}, kModel);
  Closed closed;
  // The early return comes before any request is opened or counted, so even a batch of 1 closes
  // nothing.
  ASSERT_TRUE(p.add({}, closed));
  EXPECT_FALSE(p.holds_open());
  EXPECT_TRUE(closed.empty());
}

TEST(Packer, ChecksASharedState) {
  const SharedState s = state_of(kState, 100);  // empty request: 51 bytes
  struct Case {
    std::string_view name;
    Limits limits;
    std::optional<Limit> error;
  };
  // In the profile branch evidence is checked before bytes, so "evidence first" reports evidence
  // although 51 also passes 50. A failure found without `strict` is dropped, and evidence equal to
  // its limit passes because the test is strictly greater.
  const Case cases[] = {
      {"fits exactly", Limits{.request_bytes = 51, .strict = true}, std::nullopt},
      {"one byte over", Limits{.request_bytes = 50, .strict = true},
       Limit{ProfileLimitKind::RequestBytes, 50, 51, true}},
      {"over, not strict", Limits{.request_bytes = 50}, std::nullopt},
      {"profile bytes", Limits{.profile = profile(R"("max_request_bytes":50)"), .strict = true},
       Limit{ProfileLimitKind::RequestBytes, 50, 51, true}},
      {"evidence first",
       Limits{.profile = profile(R"("max_request_bytes":50,"max_evidence_bytes":99)"),
              .strict = true},
       Limit{ProfileLimitKind::EvidenceBytes, 99, 100, true}},
      {"evidence at its limit", Limits{.profile = profile(R"("max_evidence_bytes":100)"), .strict = true},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packer<int> p(c.limits, kModel);
    // check_state only reads the state and the limits, so no request is opened here.
    auto r = p.check_state(*s);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), PackError(*c.error));
    } else {
      EXPECT_TRUE(r);
    }
  }
}

}  // namespace
}  // namespace velquorin::core::pack::packer
