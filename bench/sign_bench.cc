// Signature Version 4 signing on one core: a typical SSM JSON call and a
// CloudWatch query call with a body of a few hundred bytes.

#include <benchmark/benchmark.h>

#include "awsapi/protocol.h"
#include "awsapi/sigv4.h"

namespace {

using namespace bw;

// Signs the same JSON request over and over, so each iteration times only the signing of an
// already built request.
void BM_SignJSONCall(benchmark::State& state) {
  awsapi::SigningRequest req;
  req.host = "ssm.eu-west-1.amazonaws.com";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  const std::string body = R"({"Path":"/bw/","WithDecryption":true,"Recursive":false})";
  req.body = body;
  awsapi::Credentials c{"ASIAEXAMPLEKEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token", true, {}, ""};
  // The time is read once, before the loop, so every iteration signs with the same timestamp and
  // the clock read stays out of the timed work.
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto h = awsapi::Sign(req, c, awsapi::Scope{"eu-west-1", "ssm"}, now);
    // Keeps the signed result alive so the compiler cannot drop the Sign call as unused.
    benchmark::DoNotOptimize(h);
  }
  // kIsRate divides the iteration count by elapsed time: 2,000,000 iterations in 2 seconds report
  // 1,000,000 signatures/s.
  state.counters["signatures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignJSONCall);

void BM_SignQueryCall(benchmark::State& state) {
  awsapi::SigningRequest req;
  req.host = "monitoring.eu-west-1.amazonaws.com";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  awsapi::QueryParams params;
  // Members are numbered from 1; eight dimensions give sixteen parameters, a Name and a Value
  // each.
  for (int i = 1; i <= 8; i++) {
    params.push_back({"Dimensions.member." + std::to_string(i) + ".Name", "DBInstanceIdentifier"});
    params.push_back({"Dimensions.member." + std::to_string(i) + ".Value", "prod-db-" + std::to_string(i)});
  }
  // The body is encoded once, before the loop, so encoding cost stays out of the timing.
  const std::string body = awsapi::QueryBody(awsapi::kCloudWatch, "GetMetricStatistics", params);
  req.body = body;
  awsapi::Credentials c{"AKIAEXAMPLEKEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", false, {}, ""};
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto h = awsapi::Sign(req, c, awsapi::Scope{"eu-west-1", "monitoring"}, now);
    benchmark::DoNotOptimize(h);
  }
  state.counters["signatures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The label records the body's size, which changes if QueryBody's encoding or the parameters
  // change.
  state.SetLabel(std::to_string(body.size()) + "-byte body");
}
BENCHMARK(BM_SignQueryCall);

}  // namespace

BENCHMARK_MAIN();
