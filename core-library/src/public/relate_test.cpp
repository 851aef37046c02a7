// The relate front door: entities, the library's field rule, the builder,
// and relate_with against the fake backend (which answers each relation
// question by a text it holds): edges with their JSON, a call in which the
// backend failed a question, the entity limit and the empty call.
#include "public/relate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "public/engine.h"
#include "public/options.h"
#include "testing/planned_backend.h"
#include "testing/temp_folder.h"
#include "testing/watchdog.h"

namespace velquorin::public_::relate {
namespace {

// Two rules: works_for runs one way, person to company, and knows holds both ways between persons.
// There are no `fields` and no threshold, so calls with this file use the 0.5 default.
constexpr std::string_view kFile =
    R"({"version":1,"relate":{"relations":[{"name":"works_for","source":"person","target":"company"},)"
    R"({"name":"knows","source":"person","target":"person","either":true}]}})";

TEST(RelateEntity, NameAndKindAreNonblankAndKeptAsGiven) {
  auto kept = Entity::make(" Ada ", "person");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name(), " Ada ");
  // A white-space kind and an empty name are both refused with the same sentence.
  for (const auto& [name, kind] : {std::pair("Ada", " "), std::pair("", "person")}) {
    auto refused = Entity::make(name, kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "a relation entity has a nonblank name and kind");
  }
}

TEST(RelateRequest, KeepsNameAndKindFieldsAndLoadsFilesAsLocal) {
  EXPECT_TRUE(Relate::from_json(kFile).has_value());
  // This text parses as a relate file; only the "/who" pointer breaks the library's field rule.
  constexpr std::string_view kOtherFields =
      R"({"version":1,"relate":{"fields":{"name":"/who","kind":"/kind"},"relations":[{"name":"r"}]}})";
  auto refused = Relate::from_json(kOtherFields);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::Kind::Usage);
  const std::string sentence =
      "a library relate reads each entity's name and kind, so `fields` keeps /name and /kind";
  EXPECT_EQ(refused.error().message(), sentence);

  velquorin::test::TempFolder folder;
  const std::string path = (folder / "relate.json").string();
  // The same refused text written to disk must come back as Kind::Local with an unchanged
  // sentence.
  std::ofstream(path) << kOtherFields;
  auto loaded = Relate::load(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), error::Kind::Local);
  EXPECT_EQ(loaded.error().message(), sentence);
  // A missing file is reported by the loader's own sentence, not from_json's.
  auto missing = Relate::load((folder / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "the relate file could not be read");
}

TEST(RelateBuilder, RulesAreDistinctAndTheCutIsChecked) {
  const auto rule = recognize::RelationRule::one_way("works_for", "person", "company").value();
  auto once = RelateBuilder().relation(rule);
  ASSERT_TRUE(once.has_value());
  // Copying `once` keeps it usable, since relation() moves from the builder only on success.
  auto twice = RelateBuilder(*once).relation(rule);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "each relation has its own name");
  // value() aborts the test if the cut is refused. The built spec must hold the rule as
  // rule.rule() gives it and the cut as set.
  auto built = RelateBuilder(*once).threshold(1.0).value().build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->spec().threshold.cut_value(), 1.0);
  ASSERT_EQ(built->spec().relations.size(), 1u);
  EXPECT_EQ(built->spec().relations[0], rule.rule());
  EXPECT_FALSE(RelateBuilder().threshold(0.0).has_value());
  EXPECT_FALSE(RelateBuilder().threshold(std::nan("")).has_value());
  // A builder with no rules renders a file without relations, and parsing refuses that as usage.
  auto empty = RelateBuilder().build();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), error::Kind::Usage);
}

std::vector<Entity> entities(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Entity> out;
  for (const auto& [name, kind] : list) out.push_back(Entity::make(name, kind).value());
  return out;
}

class RelateWith : public velquorin::test::PlannedBackend {
 protected:
  // Each test passes its own path to the fixture's settings; all optional engine settings are left
  // unset.
  static engine::Engine handle(std::string_view path) {
    return engine::Engine::from_settings(settings(path), std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, {})
        .value();
  }
  using Outcome = std::expected<results::call::Call<std::vector<Edge>>, error::Error>;
  static Outcome call(const engine::Engine& e, const std::vector<Entity>& list,
                      options::CallOptions options = {}, std::string_view file = kFile) {
    // The call result starts as a "not run" defect, so if the body never assigns it the test fails
    // on that rather than on a stale value.
    Outcome out = std::unexpected(error::Error::defect("not run"));
    // The file must parse; value() aborts the test otherwise.
    const Relate relate = Relate::from_json(file).value();
    velquorin::test::with_watchdog([&] { out = e.relate_with(relate, list, std::move(options)); });
    return out;
  }
};

TEST_F(RelateWith, GivesTheEdgesInQuestionOrderWithTheirJson) {
  // Question texts name entities by their place in the list, i1 being the first. With Bob, Ada and
  // Acme, i1 works for i3 is Bob→Acme at 0.9. Ada→Acme gets 0.1 and yields no edge at the 0.5
  // default, while knows gets 0.6.
  ASSERT_TRUE(fake_->table(R"({"yes":{"i1 works for i3":0.9,"i2 works for i3":0.1,"knows":0.6}})")
                  .has_value());
  const engine::Engine e = handle("/front-relate");
  // Bob comes first, so the edge of the either rule runs from Bob.
  Outcome out = call(e, entities({{"Bob", "person"}, {"Ada", "person"}, {"Acme", "company"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->value.size(), 2u);
  EXPECT_EQ(out->value[0].relation, "works_for");
  EXPECT_EQ(out->value[0].source.name(), "Bob");
  EXPECT_EQ(out->value[0].target.name(), "Acme");
  EXPECT_EQ(out->value[0].json,
            R"({"relation":"works_for","source":{"name":"Bob","kind":"person"},)"
            R"("target":{"name":"Acme","kind":"company"},"probability":0.9})");
  EXPECT_EQ(out->value[1].relation, "knows");
  EXPECT_TRUE(out->value[1].either);
  EXPECT_EQ(out->value[1].source.name(), "Bob");
  // The whole call counts as one record, and all three questions travel in one request.
  EXPECT_EQ(out->facts.records, 1u);
  EXPECT_EQ(out->facts.requests_sent, 1u);
  EXPECT_EQ(questions_per_request(), (std::vector<std::size_t>{3}));
}

TEST_F(RelateWith, AFailedQuestionFailsTheCallWithTheCount) {
  // With Ada listed first, i2 is Bob, so the fake fails the Bob→Acme works_for question while the
  // other two are answered.
  ASSERT_TRUE(fake_->table(R"({"fail":["i2 works for i3"]})").has_value());
  const engine::Engine e = handle("/front-relate-failed");
  Outcome out = call(e, entities({{"Ada", "person"}, {"Bob", "person"}, {"Acme", "company"}}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), error::Kind::Backend);
  EXPECT_EQ(out.error().message(), "the backend failed 1 of 3 relation questions");
  EXPECT_FALSE(out.error().retryable());
  ASSERT_NE(out.error().facts(), nullptr);
  // This failure happens inside run_call, after the Stop began, so the error carries the call's
  // facts.
  EXPECT_EQ(out.error().facts()->requests_sent, 1u);
}

TEST_F(RelateWith, RefusalsAndTheEmptyCallSendNothing) {
  const engine::Engine e = handle("/front-relate-refused");
  std::vector<Entity> many;
  // 256 person entities are refused before a Stop begins, so there are no facts.
  for (int i = 0; i < 256; ++i) many.push_back(Entity::make(std::string("p").append(std::to_string(i)), "person").value());
  Outcome over = call(e, many);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), error::Kind::Usage);
  EXPECT_EQ(over.error().facts(), nullptr);

  options::CallOptions shared;
  shared.context = "shared";
  Outcome with_context = call(e, {}, std::move(shared));
  ASSERT_FALSE(with_context.has_value());
  EXPECT_EQ(with_context.error().message(), "relate does not take a shared context");

  // The flag is set only for a Related event whose edge pointer is non-null and points at an empty
  // list. This proves the empty call still reports to the observer.
  bool related = false;
  options::CallOptions observed;
  observed.observer = [&](const results::observation::RecordObservation& event) {
    related = event.value_event == results::observation::ValueEvent::Related &&
              event.edges != nullptr && event.edges->empty();
  };
  Outcome empty = call(e, {}, std::move(observed));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->value.empty());
  // No entity was admitted, so no record is counted.
  EXPECT_EQ(empty->facts.records, 0u);
  EXPECT_TRUE(related);

  // Entities no rule can pair: a successful call that asks nothing.
  Outcome unpaired = call(e, entities({{"Ada", "person"}, {"Acme", "company"}}), {},
                          R"({"version":1,"relate":{"relations":[{"name":"knows",)"
                          R"("source":"person","target":"person"}]}})");
  ASSERT_TRUE(unpaired.has_value());
  // No request was sent in this test at all: not for the refusals, the empty call or the unpaired
  // call.
  EXPECT_EQ(questions_per_request(), (std::vector<std::size_t>{}));
}

}  // namespace
}  // namespace velquorin::public_::relate
