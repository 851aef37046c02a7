// The per-record hot path against its floor, in one run; every case counts
// items per ask (or per answer), so the ratios read straight off:
//   AsksAndPack (make asks with keys, pack them into bodies) against
//   FloorHashAndCopy (SHA-256 over the same key bytes, one copy of the
//   same bodies); and
//   SplitReply (read, decode and split a reply of 100 answers) against
//   RapidJsonDomReply (RapidJSON parsing the same reply into a DOM).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "core/adapters/vantoline/response.h"
#include "core/pack.h"
#include "core/pack/packer.h"
#include "core/pack/split.h"

namespace {

using namespace velquorin::core;

// The URL goes into every ask's key and into the floor's key bytes, so both sides hash the same
// text.
constexpr std::string_view kUrl = "https://api.dolvenra.com/v1/vantoline";
// There are 64 plans, each asking all four questions, and asks_per_run totals their asks.
constexpr int kPlans = 64;

// These helpers unwrap make with value(), so each fixed text here must be accepted.
text::QuestionText qtext(std::string_view t) { return text::QuestionText::make(t).value(); }
text::Description describe(std::string_view t) { return text::Description::make(t).value(); }

// The questions come in the order decide, choose, tag, score. reply() picks qs[0], qs[1] and qs[3]
// by position, so changing this order changes the reply.
std::vector<question::Question> questions() {
  using question::Label;
  std::vector<question::Question> qs;
  qs.push_back(question::Decide{qtext("Is the customer satisfied with the purchase?"),
                                text::Meaning::make("the review is mostly positive").value(),
                                text::Meaning::make("the review is mostly negative").value()});
  qs.push_back(question::Choose{
      qtext("Which part of the product does the review mostly talk about?"),
      question::Labels::options({Label{"battery", describe("charging and battery life")},
                                 Label{"screen", describe("display quality")},
                                 Label{"camera", describe("photos and video")},
                                 Label{"other", std::nullopt}})
          .value()});
  qs.push_back(question::Tag{
      qtext("Which topics does the review mention?"),
      question::Labels::tag_labels({Label{"price", describe("cost or value for money")},
                                    Label{"delivery", describe("shipping and packaging")},
                                    Label{"support", describe("customer service")}})
          .value()});
  qs.push_back(question::Score{
      qtext("How strongly does the reviewer recommend the product?"),
      question::Labels::levels({Label{"not at all", std::nullopt}, Label{"weakly", std::nullopt},
                                Label{"neutral", std::nullopt}, Label{"clearly", std::nullopt},
                                Label{"strongly", std::nullopt}})
          .value()});
  return qs;
}

// One plan per record, each with its own evidence of about 300 bytes.
const std::vector<plan::Plan>& plans() {
  // The plans are built once, on first use, outside every timed loop.
  static const std::vector<plan::Plan> all = [] {
    std::vector<plan::Plan> out;
    for (int i = 0; i < kPlans; ++i) {
      std::string review =
          "Review " + std::to_string(i) +
          ": I bought this phone three weeks ago. The battery easily lasts two days, the screen "
          "is bright even in sunlight, and the camera takes sharp photos at night. Delivery took "
          "longer than promised and the box was dented, but support answered within an hour. "
          "For the price it is a \"great\" deal.";
      out.push_back(plan::Plan::make(text::Evidence::make(review).value(),
                                     text::ModelName::make("zil-1.13.0").value(), false,
                                     questions())
                        .value());
    }
    return out;
  }();
  return all;
}

// The ask count is cached so that each benchmark's items-per-second counts asks, at no cost inside
// the timed loops.
std::size_t asks_per_run() {
  static const std::size_t n = [] {
    std::size_t total = 0;
    for (const auto& p : plans()) total += pack::asks(kUrl, p)->size();
    return total;
  }();
  return n;
}

using Packer = pack::packer::Packer<pack::Ask>;

// Only the body size cap of 96000 bytes is set; the other limits keep their defaults.
pack::packer::Limits limits() {
  pack::packer::Limits l;
  l.request_bytes = 96000;
  return l;
}

// Hands one plan's asks to the packer as one group, as the scheduler does:
// each ask travels as its entry's tag.
void pack_into(Packer& packer, std::vector<pack::Ask> asks,
               std::vector<pack::packer::Packed<pack::Ask>>& closed) {
  std::vector<pack::packer::Entry<pack::Ask>> group;
  group.reserve(asks.size());
  for (pack::Ask& a : asks) {
    // Only a choose question carries an option count; every other form passes 0.
    const auto* choose = std::get_if<question::Choose>(&a.question->form());
    const std::uint64_t options = choose ? choose->options.size() : 0;
    // The state and text are copied before a is moved into the entry, so they are never read from
    // a moved-from ask.
    pack::SharedState state = a.state;
    pack::SharedText text = a.text;
    group.push_back({std::move(a), std::move(state), std::move(text), options});
  }
  (void)packer.add(std::move(group), closed);
}

// (a) Making the asks of each plan, keys included.
void BM_MakeAsks(benchmark::State& state) {
  // Only the making of asks is timed here; the asks are dropped.
  for (auto _ : state) {
    for (const auto& p : plans()) {
      auto asks = pack::asks(kUrl, p);
      benchmark::DoNotOptimize(asks);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * asks_per_run()));
}
BENCHMARK(BM_MakeAsks);

// (b) Packing ready asks into bodies.
void BM_PackAsks(benchmark::State& state) {
  std::vector<std::vector<pack::Ask>> ready;
  // The asks are made before timing. pack_into takes its vector by value, though, so each pass
  // still copies every plan's asks inside the timed loop.
  for (const auto& p : plans()) ready.push_back(*pack::asks(kUrl, p));
  for (auto _ : state) {
    // A fresh packer each pass starts with no open body, so every pass packs the same bodies.
    Packer packer(limits(), *pack::model_json("zil-1.13.0"));
    std::vector<pack::packer::Packed<pack::Ask>> closed;
    for (const auto& asks : ready) pack_into(packer, asks, closed);
    // close() returns the body still open, if any; without it the last partly filled body would be
    // left out.
    if (auto last = packer.close()) closed.push_back(std::move(*last));
    benchmark::DoNotOptimize(closed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * asks_per_run()));
}
BENCHMARK(BM_PackAsks);

// (a) + (b) as the scheduler runs them.
void BM_AsksAndPack(benchmark::State& state) {
  for (auto _ : state) {
    Packer packer(limits(), *pack::model_json("zil-1.13.0"));
    std::vector<pack::packer::Packed<pack::Ask>> closed;
    for (const auto& p : plans()) {
      // Each plan's asks are made and packed in turn, with no ready list kept between them.
      pack_into(packer, *pack::asks(kUrl, p), closed);
    }
    if (auto last = packer.close()) closed.push_back(std::move(*last));
    benchmark::DoNotOptimize(closed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * asks_per_run()));
}
BENCHMARK(BM_AsksAndPack);

// The floor of (a) + (b): SHA-256 over every key's bytes, one copy of every
// body.
void BM_FloorHashAndCopy(benchmark::State& state) {
  // Setup builds one key per ask, as newline-separated lines of "vantoline", the URL, the quoted
  // model name, the state text and the ask text, plus the packed bodies. All of it happens outside
  // the timed loop.
  std::vector<std::string> keys;
  std::vector<std::string> bodies;
  {
    Packer packer(limits(), *pack::model_json("zil-1.13.0"));
    std::vector<pack::packer::Packed<pack::Ask>> closed;
    for (const auto& p : plans()) {
      auto asks = pack::asks(kUrl, p);
      for (const pack::Ask& a : *asks) {
        keys.push_back("vantoline\n" + std::string(kUrl) + "\n\"zil-1.13.0\"\n" + a.state->text() +
                       "\n" + *a.text);
      }
      pack_into(packer, std::move(*asks), closed);
    }
    if (auto last = packer.close()) closed.push_back(std::move(*last));
    for (auto& c : closed) bodies.push_back(c.body);
  }
  // The digest is fetched once, before timing, and freed after, so only EVP_Digest is timed.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  for (auto _ : state) {
    for (const std::string& k : keys) {
      // SHA-256 gives 32 bytes.
      unsigned char out[32];
      unsigned int len = 0;
      EVP_Digest(k.data(), k.size(), out, &len, sha256, nullptr);
      benchmark::DoNotOptimize(out);
    }
    for (const std::string& b : bodies) {
      std::string copy = b;
      benchmark::DoNotOptimize(copy);
    }
  }
  EVP_MD_free(sha256);
  // Items are counted per key, one per ask, the same unit as asks_per_run, so the ratio to
  // BM_AsksAndPack reads straight off.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_FloorHashAndCopy);

// A reply of 100 answers: 40 decide, 40 choose over four options, 20 score
// over five levels, with usage.
struct Reply {
  std::vector<question::Question> questions;
  std::vector<const question::Question*> refs;
  std::string body;
};

const Reply& reply() {
  static const Reply r = [] {
    Reply out;
    const auto qs = questions();
    out.body = "{\"model\":\"zil-1.13.0\",\"answers\":{";
    for (int i = 0; i < 100; ++i) {
      if (i > 0) out.body += ',';
      out.body += "\"q" + std::to_string(i + 1) + "\":";
      // d is i % 5. Values 0 and 1 give decide, 2 and 3 give choose, and 4 gives score, so 100
      // answers split 40, 40 and 20. For example, i = 3 is a choose.
      const int d = i % 5;
      if (d < 2) {
        out.questions.push_back(qs[0]);
        // The noul value is "0." followed by 100 + (i*7) % 900, which stays between 100 and 999,
        // so always three digits. For example, i = 1 gives 0.107 and i = 99 gives 0.793.
        out.body += "{\"type\":\"noul\",\"noul\":0." + std::to_string(100 + i * 7 % 900) + "}";
      } else if (d < 4) {
        out.questions.push_back(qs[1]);
        out.body +=
            "{\"type\":\"choice\",\"probabilities\":{\"battery\":0.62,\"screen\":0.21,"
            "\"camera\":0.12,\"other\":0.05},\"confidence\":0.83}";
      } else {
        out.questions.push_back(qs[3]);
        out.body +=
            "{\"type\":\"score\",\"probabilities\":{\"0\":0.05,\"1\":0.1,\"2\":0.15,\"3\":0.3,"
            "\"4\":0.4}}";
      }
    }
    out.body += "},\"usage\":{\"input_tokens\":12034,\"output_tokens\":2210}}";
    // The pointers are taken only after the last push_back, since a vector that grows may move its
    // elements.
    for (const auto& q : out.questions) out.refs.push_back(&q);
    return out;
  }();
  return r;
}

// (c) Reading, decoding and splitting the reply.
void BM_SplitReply(benchmark::State& state) {
  const Reply& r = reply();
  // One split is checked before timing, so a reply that cannot split is reported instead of timing
  // the failure path.
  if (!pack::split::split(r.refs, r.body)) state.SkipWithError("the reply did not split");
  for (auto _ : state) {
    auto s = pack::split::split(r.refs, r.body);
    benchmark::DoNotOptimize(s);
  }
  // Each pass handles the reply's 100 answers.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.body.size()));
}
BENCHMARK(BM_SplitReply);

// The floor of (c): RapidJSON's DOM parse of the same reply.
void BM_RapidJsonDomReply(benchmark::State& state) {
  const Reply& r = reply();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(r.body.data(), r.body.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.body.size()));
}
BENCHMARK(BM_RapidJsonDomReply);

}  // namespace

namespace {

// The parts of (c): reading the reply into records, and decoding records.
void BM_ReadReply(benchmark::State& state) {
  const Reply& r = reply();
  for (auto _ : state) {
    // Only the reading of the reply into records is timed.
    auto read = adapters::vantoline::response::read(r.body);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_ReadReply);

void BM_DecodeReply(benchmark::State& state) {
  const Reply& r = reply();
  // The reply is read once, before timing, so only decode_each is measured.
  const auto read = adapters::vantoline::response::read(r.body).value();
  for (auto _ : state) {
    auto decoded = adapters::vantoline::response::decode_each(r.refs, read);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_DecodeReply);

}  // namespace
