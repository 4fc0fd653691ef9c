/*
 * Checks how engine events are turned into JSON and how the event log queues them. The first test
 * compares exact strings, so field order, spacing, escaping and nulls are all part of what it
 * fixes. The log tests push events and then drain them, using a number inside each event as a
 * marker that shows what survived and in what order. Between them they cover the size cap, the
 * merging of transfer lists, and pushes racing with drains.
 */
#include "tw/engine/events.hpp"

#include "events/event_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tw::engine {
namespace {

TEST(EngineEvents, JsonOfEveryKind) {
  // The error, sha256 and resumed_from fields are left at their defaults on purpose; the expected
  // JSON shows them as null, null and 0.
  TransferInfo transfer;
  transfer.id = 7;
  transfer.session = "s1";
  transfer.direction = TransferDirection::download;
  transfer.name = "a.txt";
  transfer.target = "/home/u/a.txt";
  transfer.state = TransferState::running;
  transfer.done = 10;
  transfer.total = 20;
  transfer.bytes_per_sec = 5;
  transfer.eta_secs = 2;
  // The values are positional, so they must follow the member order of RecordingInfo; the last
  // Recording case nests this object in its JSON.
  RecordingInfo recording{"1700000000-0a1b2c3d", "Desk", "123456789", 1700000000, 5000, 4096, 1920, 1080, true};

  // Each row pairs an event with its bare JSON object, without the array brackets. Kinds with
  // optional fields appear both filled and as std::nullopt, because an absent value must still be
  // written as null rather than left out.
  const struct {
    EngineEvent event;
    const char* json;
  } cases[] = {
      {{event::SessionStarted{"s1", "Desk", "123456789", "full", 1920, 1080, 2, true, true, false, true}},
       R"({"t":"session-started","id":"s1","peer_name":"Desk","peer_id":"123456789","mode":"full","width":1920,)"
       R"("height":1080,"monitors":2,"can_input":true,"can_clipboard":true,"can_files":false,"can_restart":true})"},
      {{event::SessionStats{"s1", "relay", 42, 30, 1280, 720}},
       R"({"t":"session-stats","id":"s1","path":"relay","rtt_ms":42,"fps":30,"width":1280,"height":720})"},
      {{event::SessionEnded{"s1", "you disconnected"}},
       R"({"t":"session-ended","id":"s1","reason":"you disconnected"})"},
      {{event::ConnectFailed{"AAAAAAAAAAAAAAAA", "offline", "Not connected to the Tarnwick service."}},
       R"({"t":"connect-failed","request":"AAAAAAAAAAAAAAAA","code":"offline",)"
       R"("message":"Not connected to the Tarnwick service."})"},
      {{event::Incoming{"r1", "Laptop", "987654321", "linux", "Berlin", "a@b.example", true, 25,
                        Permissions{true, true, false, false, false, false}}},
       R"({"t":"incoming","request":"r1","peer_name":"Laptop","peer_id":"987654321","peer_os":"linux",)"
       R"("peer_place":"Berlin","verified_email":"a@b.example","in_address_book":true,"expires_in_secs":25,)"
       R"("preset":{"screen":true,"input":true,"clipboard":false,"files":false,"audio":false,"restart":false}})"},
      {{event::Incoming{"r2", "Laptop", "987654321", "windows", std::nullopt, std::nullopt, false, 30, std::nullopt}},
       R"({"t":"incoming","request":"r2","peer_name":"Laptop","peer_id":"987654321","peer_os":"windows",)"
       R"("peer_place":null,"verified_email":null,"in_address_book":false,"expires_in_secs":30,"preset":null})"},
      {{event::IncomingCancelled{"r1"}}, R"({"t":"incoming-cancelled","request":"r1"})"},
      {{event::HostSessionStarted{"h1", "Laptop", "987654321", "view"}},
       R"({"t":"host-session-started","id":"h1","peer_name":"Laptop","peer_id":"987654321","mode":"view"})"},
      {{event::HostSessionEnded{"h1", "viewer left"}},
       R"({"t":"host-session-ended","id":"h1","reason":"viewer left"})"},
      {{event::Transfers{{transfer}}},
       R"({"t":"transfers","items":[{"id":7,"session":"s1","direction":"download","name":"a.txt",)"
       R"("target":"/home/u/a.txt","state":"running","done":10,"total":20,"bytes_per_sec":5,"eta_secs":2,)"
       R"("error":null,"sha256":null,"resumed_from":0}]})"},
      {{event::Transfers{}}, R"({"t":"transfers","items":[]})"},
      {{event::Chat{"s1", "them", "hi \"you\"\n", 1700000000}},
       R"({"t":"chat","id":"s1","from":"them","text":"hi \"you\"\n","ts":1700000000})"},
      {{event::HostRestarting{"s1"}}, R"({"t":"host-restarting","id":"s1"})"},
      {{event::Reconnecting{"123456789", 3}}, R"({"t":"reconnecting","remote_id":"123456789","attempt":3})"},
      {{event::ReconnectFailed{"123456789"}}, R"({"t":"reconnect-failed","remote_id":"123456789"})"},
      {{event::Privacy{"s1", true}}, R"({"t":"privacy","id":"s1","on":true})"},
      {{event::Service{true, false}}, R"({"t":"service","installed":true,"running":false})"},
      {{event::Recording{"s1", true, std::nullopt, std::nullopt}},
       R"({"t":"recording","id":"s1","on":true,"reason":null,"recording":null})"},
      {{event::Recording{"s1", false, "the recording storage limit was reached", recording}},
       R"({"t":"recording","id":"s1","on":false,"reason":"the recording storage limit was reached",)"
       R"("recording":{"id":"1700000000-0a1b2c3d","peer_name":"Desk","peer_id":"123456789","started":1700000000,)"
       R"("duration_ms":5000,"bytes":4096,"width":1920,"height":1080,"complete":true}})"},
      {{event::HostRecording{"h1", false}}, R"({"t":"host-recording","id":"h1","on":false})"},
  };
  std::vector<EngineEvent> all;
  std::string joined = "[";
  for (const auto& c : cases) {
    // The serializer takes a sequence, so a single event is wrapped in a one-element array and the
    // expected text gains brackets.
    const EngineEvent one[] = {c.event};
    EXPECT_EQ(serialize_engine_events(one), std::string("[") + c.json + "]");
    all.push_back(c.event);
    // The string starts as "[" with size 1, so the first object gets no comma and each later one
    // does: "[" becomes "[A", then "[A,B".
    joined += (joined.size() > 1 ? "," : "") + std::string(c.json);
  }
  EXPECT_EQ(serialize_engine_events(all), joined + "]") << "a list is one compact array in log order";
  EXPECT_EQ(serialize_engine_events({}), "[]");
}

// Extracts the attempt numbers in log order. Works only on lists made up entirely of Reconnecting
// events, since std::get throws std::bad_variant_access on another kind.
std::vector<std::uint32_t> attempts(const std::vector<EngineEvent>& events) {
  std::vector<std::uint32_t> out;
  for (const auto& e : events) out.push_back(std::get<event::Reconnecting>(e.value).attempt);
  return out;
}

TEST(EventLog, KeepsTheNewest512InOrder) {
  EventLog log;
  // Pushes 600 events numbered 0 to 599 against a cap of 512, so the oldest 88 must go and 88 to
  // 599 must remain.
  for (std::uint32_t i = 0; i < 600; ++i) log.push({event::Reconnecting{"r", i}});
  const auto drained = log.drain();
  std::vector<std::uint32_t> want;
  for (std::uint32_t i = 600 - 512; i < 600; ++i) want.push_back(i);
  EXPECT_EQ(attempts(drained), want);
  EXPECT_TRUE(log.drain().empty()) << "a second drain finds nothing";

  log.push({event::Reconnecting{"r", 1}});
  EXPECT_EQ(attempts(log.drain()), std::vector<std::uint32_t>{1}) << "the log takes events again after a drain";
}

// The transfer list publishes itself after every change; only the newest list between two other
// events is kept, in its place in the order.
TEST(EventLog, ANewerTransferListReplacesOneNotFetched) {
  EventLog log;
  // Builds a list with one transfer whose id tells which push it came from; the other fields keep
  // their defaults.
  auto list = [](std::uint64_t id) { return EngineEvent{event::Transfers{{TransferInfo{.id = id}}}}; };
  // Far more lists than the 512 cap, yet they must collapse into a single entry holding id 5000.
  // The Reconnecting event that follows closes that entry, so 5001 starts a new one and 5002
  // replaces it.
  for (std::uint64_t id = 1; id <= 5000; ++id) log.push(list(id));
  log.push({event::Reconnecting{"r", 7}});
  log.push(list(5001));
  log.push(list(5002));
  const auto drained = log.drain();
  // An ASSERT rather than an EXPECT, because the lines below index three elements and must not run
  // on a shorter vector.
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(std::get<event::Transfers>(drained[0].value).items[0].id, 5000u);
  EXPECT_EQ(std::get<event::Reconnecting>(drained[1].value).attempt, 7u);
  EXPECT_EQ(std::get<event::Transfers>(drained[2].value).items[0].id, 5002u);
  // The previous list has already been handed out, so there is nothing queued to replace and this
  // one must appear as its own entry.
  log.push(list(5003));
  EXPECT_EQ(log.drain().size(), 1u) << "a list after a drain is queued anew";
}

TEST(EventLog, PushesFromManyThreadsKeepEachThreadsOrder) {
  EventLog log;
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kEach = 100;  // 400 in all: below the cap, nothing is dropped
  // Declared outside the block so it outlives the threads; only the test thread touches it, so it
  // needs no lock.
  std::vector<EngineEvent> drained;
  {
    // The jthread destructors join at the closing brace of this block, so every push has finished
    // before the final drain. The log is declared earlier and therefore outlives the threads that
    // refer to it.
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        // The remote_id carries the thread number and attempt carries that thread's own counter,
        // which lets the check below separate the interleaved streams. The thread number is
        // captured by value because the loop variable changes.
        for (std::uint32_t i = 0; i < kEach; ++i) log.push({event::Reconnecting{std::to_string(t), i}});
      });
    // Drain while they push: every event lands in exactly one drain.
    for (int k = 0; k < 50; ++k) {
      auto part = log.drain();
      // Batches are appended in the order they were drained, so order within a thread can be
      // checked across batch borders.
      drained.insert(drained.end(), part.begin(), part.end());
    }
  }
  // The 50 drains may end before the pushes do; this collects whatever was left.
  auto rest = log.drain();
  drained.insert(drained.end(), rest.begin(), rest.end());
  ASSERT_EQ(drained.size(), kThreads * kEach);
  // Holds, for each thread, the attempt number expected next.
  std::vector<std::uint32_t> next(kThreads, 0);
  for (const auto& e : drained) {
    const auto& r = std::get<event::Reconnecting>(e.value);
    const auto t = static_cast<std::uint32_t>(std::stoul(r.remote_id));
    // Threads may interleave freely, but each one's numbers must run 0, 1, 2 and so on. With
    // next[2] at 5, the next event from thread 2 must carry 5, and the entry then moves to 6.
    EXPECT_EQ(r.attempt, next[t]++);
  }
}

}  // namespace
}  // namespace tw::engine
