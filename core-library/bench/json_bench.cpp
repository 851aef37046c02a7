// Json::parse and serialize against RapidJSON's own DOM parse and Writer over
// the same 1 MiB record, in one run: the ratio is what matters.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "core/json.h"

namespace {

// A record of about 1 MiB: an object of records with strings, integers,
// floats, booleans and nested lists, as a user's JSON-lines input might hold.
const std::string& record() {
  static const std::string text = [] {
    std::string s = "{\"items\":[";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
           " with some text \\u00e9\\n\",\"score\":" + std::to_string(i * 0.37) +
           ",\"ok\":true,\"tags\":[\"a\",\"bb\",\"ccc\"],\"nested\":{\"x\":-" +
           std::to_string(i) + ",\"y\":null}}";
    }
    s += "]}";
    return s;
  }();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = record();
  for (auto _ : state) {
    auto v = velquorin::core::json::Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_RapidJsonDomParse(benchmark::State& state) {
  const std::string& text = record();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonDomParse);

void BM_JsonSerialize(benchmark::State& state) {
  const auto v = velquorin::core::json::Json::parse(record()).value();
  for (auto _ : state) {
    std::string out;
    v.serialize(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JsonSerialize);

void BM_RapidJsonWriter(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(record().data(), record().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
}
BENCHMARK(BM_RapidJsonWriter);

}  // namespace
