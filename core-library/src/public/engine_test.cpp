#include "public/engine.h"

#include <gtest/gtest.h>

#include "core/render.h"
#include "public/results.h"

namespace velquorin::public_ {
namespace {

TEST(PublicEngine, EvidenceIsTextNotWhiteSpace) {
  for (const char* blank : {"", " \t\n", "\u3000"}) {
    auto e = engine::evidence(blank);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), error::Kind::Usage);
    EXPECT_EQ(e.error().message(), "evidence is text, not white space");
  }
  auto e = engine::evidence(" a ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), " a ");
}

TEST(PublicResults, UsageJson) {
  EXPECT_EQ(core::render::json_line(results::Usage{12, 3}),
            R"({"input_tokens":12,"output_tokens":3})");
}

}  // namespace
}  // namespace velquorin::public_
