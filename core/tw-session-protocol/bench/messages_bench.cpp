// Decoding and encoding of typical control messages and input events, ns per message, beside
// nlohmann-json's plain parse of the same texts (the reference figure).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tw/session/protocol/messages.hpp"

namespace {

using tw::session::HostMsg;
using tw::session::InputEvent;
using tw::session::ViewerMsg;

const std::vector<std::string>& control_texts() {
  static const std::vector<std::string> texts = {
      R"({"t":"Hello","v":1,"ticket":"eyJhbGciOiJFZERTQSJ9.eyJzaWQiOiIwMTIzNDU2Nzg5YWJjZGVmIn0.c2lnbmF0dXJl","session_id":"0123456789abcdef0123456789abcdef"})",
      R"({"t":"SetQuality","preset":"balanced","max_fps":60})",
      R"({"t":"Chat","text":"Can you see my screen now? \u00e9"})",
      R"({"t":"Clipboard","text":"line one\nline two\twith a tab"})",
      R"({"t":"SelectMonitor","monitor":1})",
      R"({"t":"RequestKeyframe"})",
      R"({"t":"Bye"})",
  };
  return texts;
}

const std::vector<std::string>& input_texts() {
  static const std::vector<std::string> texts = {
      R"({"t":"Input","k":"Key","scancode":30,"extended":false,"down":true})",
      R"({"t":"Input","k":"Key","scancode":30,"extended":false,"down":false})",
      R"({"t":"Input","k":"Button","button":0,"down":true})",
      R"({"t":"Input","k":"Wheel","dx":0,"dy":-120})",
      R"({"t":"Input","k":"MouseMove","x":32768,"y":16384})",
      R"({"t":"Input","k":"Text","s":"hello"})",
  };
  return texts;
}

const std::string& welcome_text() {
  static const std::string text =
      R"({"t":"Welcome","permissions":{"screen":true,"input":true,"clipboard":true,"files":false,"audio":false,"restart":true},)"
      R"("monitors":[{"index":0,"name":"DP-1","width":2560,"height":1440,"primary":true},{"index":1,"name":"HDMI-1","width":1920,"height":1080,"primary":false}],)"
      R"("monitor":0,"width":2560,"height":1440,"fps":60})";
  return text;
}

void run_decode(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = tw::session::deserialize_viewer_msg(texts[i]);
    benchmark::DoNotOptimize(m);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void run_nlohmann(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto j = nlohmann::json::parse(texts[i]);
    benchmark::DoNotOptimize(j);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void run_encode(benchmark::State& state, const std::vector<std::string>& texts) {
  std::vector<ViewerMsg> msgs;
  for (const auto& t : texts) msgs.push_back(*tw::session::deserialize_viewer_msg(t));
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    tw::session::serialize_viewer_msg(out, msgs[i]);
    benchmark::DoNotOptimize(out.data());
    if (++i == msgs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeControl(benchmark::State& s) { run_decode(s, control_texts()); }
void BM_NlohmannParseControl(benchmark::State& s) { run_nlohmann(s, control_texts()); }
void BM_EncodeControl(benchmark::State& s) { run_encode(s, control_texts()); }
void BM_DecodeInput(benchmark::State& s) { run_decode(s, input_texts()); }
void BM_NlohmannParseInput(benchmark::State& s) { run_nlohmann(s, input_texts()); }
void BM_EncodeInput(benchmark::State& s) { run_encode(s, input_texts()); }

void BM_DecodeWelcome(benchmark::State& state) {
  for (auto _ : state) {
    auto m = tw::session::deserialize_host_msg(welcome_text());
    benchmark::DoNotOptimize(m);
  }
}
void BM_NlohmannParseWelcome(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(welcome_text());
    benchmark::DoNotOptimize(j);
  }
}
void BM_EncodeWelcome(benchmark::State& state) {
  const HostMsg msg = *tw::session::deserialize_host_msg(welcome_text());
  std::string out;
  for (auto _ : state) {
    out.clear();
    tw::session::serialize_host_msg(out, msg);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_DecodeControl);
BENCHMARK(BM_NlohmannParseControl);
BENCHMARK(BM_EncodeControl);
BENCHMARK(BM_DecodeInput);
BENCHMARK(BM_NlohmannParseInput);
BENCHMARK(BM_EncodeInput);
BENCHMARK(BM_DecodeWelcome);
BENCHMARK(BM_NlohmannParseWelcome);
BENCHMARK(BM_EncodeWelcome);

}  // namespace

BENCHMARK_MAIN();
