// A 200 MiB attachment downloaded by the documents' node client (`Node::content`: streamed, each
// wait bounded by the stall limit, collected into one buffer) from the simulated node on loopback,
// next to the shared client's plain `send` of the same request and `curl -o` of it in the same run. The
// goal is at least 0.8 of the plain rate. Figures only; nothing is asserted.
#include "app/http_client_builder.h"
#include "bench_support.h"
#include "docs/node.h"
#include "kernel/http_client.h"
#include "support/async.h"
#include "support/sim_node.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <variant>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
constexpr int kRounds = 3;

double mb_per_s(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  q7::test::SimNode sim;
  sim.on("GET", "/v1/attachments/{id}/content", [](const q7::test::SimRequest&) {
    auto r = q7::test::SimResponse::pattern(kSize, 256 * 1024);
    r.headers.add("X-Ostrel-Attachment-Version", "7");
    return r;
  });
  const std::string id = "0a0b0c0d-0000-4000-8000-000000000001";
  const auto dir = q7::bench::scratch_dir("docs-content");
  q7::kernel::Http http = q7::kernel::Http::lazy(&q7::desktop::build_http_client);
  q7::docs::node::Node node(dir / "cache", http);

  std::vector<double> streamed;
  std::vector<double> plain;
  q7::bench::Rates curl, sha;
  const std::string url = sim.url("/v1/attachments/" + id + "/content");
  for (int round = 0; round < kRounds; ++round) {
    // The same answer fetched by the curl tool into a file, and OpenSSL's SHA-256 of as many bytes.
    curl.add(q7::bench::command_seconds({"curl", "-s", "-o", (dir / "curl.bin").string(), url}));
    std::filesystem::remove(dir / "curl.bin");
    sha.add(q7::bench::sha256_run_seconds(kSize));
    auto start = Clock::now();
    auto got = q7::test::run_sync(node.content(sim.origin(), std::nullopt, id));
    auto took = Clock::now() - start;
    const auto* fetched = std::get_if<q7::docs::node::Fetched>(&got);
    if (fetched == nullptr || fetched->bytes.size() != kSize) {
      std::fprintf(stderr, "Node::content did not fetch the whole attachment\n");
      return 1;
    }
    streamed.push_back(mb_per_s(kSize, took));

    q7::kernel::ClientRequest req;
    req.url = sim.url("/v1/attachments/" + id + "/content");
    req.headers = q7::kernel::node_headers(true);
    start = Clock::now();
    auto answer = q7::test::run_sync(http.client()->send(std::move(req)));
    took = Clock::now() - start;
    if (!answer || answer->body.size() != kSize) {
      std::fprintf(stderr, "send did not fetch the whole attachment\n");
      return 1;
    }
    plain.push_back(mb_per_s(kSize, took));
  }
  const double s = q7::bench::p50(streamed);
  const double p = q7::bench::p50(plain);
  std::printf("%s\n", fmt::format("200 MiB attachment, median of {} rounds: Node::content {:.0f} MB/s, plain send "
                                  "{:.0f} MB/s, ratio {:.2f} (goal >= 0.80)",
                                  kRounds, s, p, p > 0 ? s / p : 0.0)
                          .c_str());
  std::printf("%s\n", fmt::format("same run (load {}): curl -o {}; OpenSSL SHA-256 {}; Node::content / curl -o {:.2f}",
                                  q7::bench::load_average(), curl.text(kSize), sha.text(kSize),
                                  curl.mb_per_s(kSize) > 0 ? s * 1.048576 / curl.mb_per_s(kSize) : 0.0)
                          .c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
