// The peak resident size of one pipeline run, one run per process:
//
//   velquorin_bench_memory RECORDS [none|record|cache]
//
// asks RECORDS records (made as the run asks for them, every row dropped)
// through Engine::ask_all against the loopback responder, with no answer
// folder, a fresh recording folder or a fresh cache folder (default), and
// prints one line:
//
//   records=N store=S rows=R failed=F seconds=T peak_rss_kib=K
//
// A run whose memory stays flat has about the same peak for 100,000 and
// 1,000,000 records; bench/pipeline.sh compares the two.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/floor.h"
#include "bench/loopback.h"
#include "bench/pipeline_run.h"

int main(int argc, char** argv) {
  using namespace velquorin;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: velquorin_bench_memory RECORDS [none|record|cache]\n");
    return 2;
  }
  const std::size_t records = std::strtoull(argv[1], nullptr, 10);
  const std::string_view store = argc == 3 ? argv[2] : "cache";
  if (records == 0 || (store != "none" && store != "record" && store != "cache")) {
    std::fprintf(stderr, "velquorin_bench_memory: records from 1 up; store none, record or cache\n");
    return 2;
  }
  (void)bench::Loopback::get();
  bench::BenchFolder folder;
  std::optional<std::filesystem::path> path;
  if (store != "none") path = folder.path();
  auto engine = bench::loopback_engine(path, store == "cache");
  const auto start = std::chrono::steady_clock::now();
  const bench::RunCount ran = bench::run_records(*engine, records);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("records=%zu store=%.*s rows=%zu failed=%zu seconds=%.2f peak_rss_kib=%ld\n",
              records, static_cast<int>(store.size()), store.data(), ran.rows, ran.failed,
              took.count(), u.ru_maxrss);
  if (ran.error) {
    std::fprintf(stderr, "velquorin_bench_memory: the run failed (engine error kind %d)\n",
                 static_cast<int>(ran.error->kind()));
    return 1;
  }
  return ran.rows == records && ran.failed == 0 ? 0 : 1;
}
