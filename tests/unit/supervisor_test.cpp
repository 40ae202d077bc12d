// The supervisor's loop driven through a fake edge: children are ids, the
// clock moves when a test says so, and every call the loop makes is noted.
#include "supervisor.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct FakeEdge : Edge {
  int64_t clock = 1000;
  std::vector<std::string> calls;  // "start a", "close a", "kill a", "release a", "probe a"
  std::vector<json> lines;
  std::vector<std::string> notices;
  std::map<std::string, Started> refuse;  // by source name
  std::map<uint64_t, std::string> names;  // slot -> source name, from its arguments
  std::map<uint64_t, uint64_t> probe_waits;
  bool file_ok = true;
  SourcesFile next;
  View shown;

  static std::string name_in(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--name") return args[i + 1];
    }
    return "?";
  }
  int64_t now_ms() override { return clock; }
  Started start_child(uint64_t slot, const std::vector<std::string>& args) override {
    std::string name = name_in(args);
    calls.push_back("start " + name);
    auto refused = refuse.find(name);
    if (refused != refuse.end()) return refused->second;
    names[slot] = name;
    return Started::kYes;
  }
  void close_input(uint64_t slot) override { calls.push_back("close " + names[slot]); }
  void kill(uint64_t slot) override { calls.push_back("kill " + names[slot]); }
  void release(uint64_t slot) override { calls.push_back("release " + names[slot]); }
  bool probe(uint64_t slot, uint64_t wait, const ProbeTarget& target) override {
    calls.push_back("probe " + target.host);
    probe_waits[slot] = wait;
    return true;
  }
  void write_line(const std::string& line) override { lines.push_back(json::parse(line)); }
  void notify(Notice notice, const std::string& summary) override {
    static const char* const kNames[] = {"ready", "status", "reloading", "stopping"};
    notices.push_back(std::string(kNames[static_cast<int>(notice)]) + " " + summary);
  }
  bool read_sources(SourcesFile* file, std::string* message) override {
    if (!file_ok) *message = "sources.json: /sources/0/name: missing";
    *file = next;
    return file_ok;
  }
  bool reconfigure(const SourcesFile&, std::string*) override { return true; }
  void publish(const View& view) override { shown = view; }

  uint64_t slot_of(const std::string& name) const {
    uint64_t found = 0;
    for (const auto& entry : names) {
      if (entry.second == name) found = entry.first;  // the latest start
    }
    return found;
  }
  std::vector<std::string> take_calls() { return std::move(calls); }
  const SourceView* view_of(const std::string& name) const {
    for (const SourceView& source : shown.sources) {
      if (source.name == name) return &source;
    }
    return nullptr;
  }
  std::string state_of(const std::string& name) const { return state_name(view_of(name)->state); }
};

// Without --keep-alive, as the lines most tests give are that mode's.
Source source(const std::string& name, const std::string& input = "fake:x") {
  Source s;
  s.name = name;
  s.input = input;
  s.keep_alive = false;
  return s;
}

SourcesFile file_of(std::vector<Source> sources) {
  SourcesFile file;
  file.program = "send";
  file.restart.first_delay_ms = 1000;
  file.restart.max_delay_ms = 4000;
  file.restart.stall_after_ms = 10000;
  file.sources = std::move(sources);
  return file;
}

class Loop : public ::testing::Test {
 protected:
  void begin(std::vector<Source> sources, int64_t first_delay_ms = 1000) {
    file = file_of(std::move(sources));
    file.restart.first_delay_ms = first_delay_ms;
    supervisor = std::make_unique<Supervisor>(file, &edge);
    supervisor->begin();
  }
  void step(const Event& event) {
    supervisor->handle(event);
    supervisor->on_time();
    supervisor->after_step();
  }
  void at(int64_t ms) {
    edge.clock = ms;
    supervisor->on_time();
    supervisor->after_step();
  }
  void line(const std::string& name, const std::string& text) {
    Event event;
    event.kind = Event::kLine;
    event.slot = edge.slot_of(name);
    event.line = text;
    step(event);
  }
  void decoder(const std::string& name, const std::string& text, int64_t wall_ms = 0) {
    Event event;
    event.kind = Event::kLine;
    event.slot = edge.slot_of(name);
    event.line = json({{"event", "decoder"}, {"text", text}}).dump();
    event.wall_ms = wall_ms;
    step(event);
  }
  std::optional<std::string> message_of(const std::string& name) const {
    return edge.view_of(name)->last_message;
  }
  void output_end(const std::string& name) {
    Event event;
    event.kind = Event::kOutputEnd;
    event.slot = edge.slot_of(name);
    step(event);
  }
  void child_end(const std::string& name, int32_t code) {
    Event event;
    event.kind = Event::kChildEnd;
    event.slot = edge.slot_of(name);
    event.end.code = code;
    step(event);
  }
  void ends(const std::string& name, int32_t code) {
    child_end(name, code);
    output_end(name);
  }
  void simple(Event::Kind kind) {
    Event event;
    event.kind = kind;
    step(event);
  }
  void act(ActionKind kind, const std::string& name) {
    Event event;
    event.kind = Event::kAction;
    event.action = Action{kind, name, "127.0.0.1:5000"};
    step(event);
  }
  void reload_to(std::vector<Source> sources) {
    edge.next = file_of(std::move(sources));
    simple(Event::kReload);
  }
  std::vector<std::string> events_of(const std::string& name) const {
    std::vector<std::string> kinds;
    for (const json& line : edge.lines) {
      if (line.value("source", "") == name) kinds.push_back(line["event"]);
    }
    return kinds;
  }

  FakeEdge edge;
  SourcesFile file;
  std::unique_ptr<Supervisor> supervisor;
};

TEST_F(Loop, WhatWeSayOfARunComesAfterItsLastLinesAndHopelessEndsGiveUp) {
  begin({source("a"), source("b")});
  EXPECT_EQ((std::vector<std::string>{"start a", "start b"}), edge.take_calls());
  ASSERT_EQ(1u, edge.notices.size());
  EXPECT_EQ("ready 2 sources: 2 starting", edge.notices[0]);

  // Its end comes before its output's end: nothing is said until both came.
  child_end("a", 1);
  EXPECT_TRUE(edge.lines.empty());
  line("a", R"({"event":"exit","ffmpeg":1,"requested":false})");
  output_end("a");
  EXPECT_EQ((std::vector<std::string>{"exit", "restart"}), events_of("a"));
  EXPECT_EQ(json({{"source", "a"}, {"event", "restart"}, {"reason", "exit 1"}, {"in_s", 1}}),
            edge.lines.back());
  EXPECT_EQ((std::vector<std::string>{"release a"}), edge.take_calls());
  EXPECT_EQ(edge.clock + 1000, supervisor->next_deadline());
  at(edge.clock + 999);
  EXPECT_TRUE(edge.take_calls().empty());
  at(edge.clock + 1);
  EXPECT_EQ((std::vector<std::string>{"start a"}), edge.take_calls());

  // Exit 2 and 64 are given up; once every source has, the loop ends with 2.
  ends("a", 64);
  ends("b", 2);
  EXPECT_EQ(json({{"source", "b"}, {"event", "given_up"}, {"reason", "exit 2"}}), edge.lines.back());
  EXPECT_TRUE(supervisor->finished());
  EXPECT_EQ(2, supervisor->exit_code());
}

TEST_F(Loop, AStalledRunIsStoppedThenKilledAndRestartedAsStall) {
  begin({source("a")});
  line("a", R"({"event":"started"})");
  int64_t t0 = edge.clock;
  at(t0 + 5000);
  line("a", R"({"event":"status","connections":2,"fps":30.0,"audio":true})");
  EXPECT_EQ("streaming", edge.state_of("a"));
  EXPECT_EQ(2, edge.view_of("a")->connections);
  EXPECT_EQ(t0 + 15000, supervisor->next_deadline());
  line("a", R"({"event":"status","connections":2,"fps":0.0,"audio":true})");  // no frames: no news
  edge.take_calls();
  at(t0 + 14999);
  EXPECT_TRUE(edge.take_calls().empty());
  at(t0 + 15000);
  EXPECT_EQ((std::vector<std::string>{"close a"}), edge.take_calls());
  EXPECT_EQ("stalled", edge.state_of("a"));
  // Deaf to its closed input: killed after the stop wait.
  EXPECT_EQ(t0 + 15000 + kStopWaitMs, supervisor->next_deadline());
  at(t0 + 15000 + kStopWaitMs);
  EXPECT_EQ((std::vector<std::string>{"kill a"}), edge.take_calls());
  EXPECT_EQ(kNever, supervisor->next_deadline());
  ends("a", 0);
  EXPECT_EQ("stall", edge.lines.back()["reason"]);
  EXPECT_EQ("stall", edge.view_of("a")->last_reason);
  EXPECT_FALSE(edge.view_of("a")->has_status);  // while it waits, no frames go out
}

// Slate frames count as frames: a source that shows the slate on purpose runs
// on, one whose program sends nothing at all is still stopped as stalled.
TEST_F(Loop, ASourceShowingTheSlateIsNoSignalAndStallsOnlyWhenNothingGoesOut) {
  Source kept = source("a");
  kept.keep_alive = true;
  begin({kept});
  line("a", R"({"event":"started"})");
  EXPECT_EQ("starting", edge.state_of("a"));  // until it says which picture goes out
  line("a", R"({"event":"slate","cause":"unreachable","message":"camera not reachable"})");
  EXPECT_EQ("no_signal", edge.state_of("a"));
  EXPECT_EQ("camera not reachable", edge.view_of("a")->no_signal_reason);
  EXPECT_EQ("status 1 source: 1 no signal", edge.notices.back());
  const std::string slate = R"({"event":"status","connections":1,"fps":30.0,"audio":true,)"
                            R"("picture":"slate","cause":"unreachable","decoder_restarts":)";
  int64_t t0 = edge.clock;
  for (int i = 1; i <= 15; ++i) {
    at(t0 + i * 2000);
    line("a", slate + std::to_string(i) + "}");
  }
  EXPECT_EQ((std::vector<std::string>{"start a"}), edge.take_calls());
  EXPECT_EQ("no_signal", edge.state_of("a"));
  EXPECT_EQ(15u, edge.view_of("a")->decoder_restarts);

  line("a", R"({"event":"camera","away_s":30.2})");
  EXPECT_EQ("streaming", edge.state_of("a"));
  EXPECT_EQ("", edge.view_of("a")->no_signal_reason);
  line("a", slate + "16}");  // a status line alone tells the slate too
  EXPECT_EQ("no_signal", edge.state_of("a"));

  // Nothing goes out any more, slate or camera: stalled.
  int64_t last = edge.clock;
  line("a", R"({"event":"status","connections":1,"fps":0.0,"audio":true,"picture":"slate",)"
            R"("cause":"no_frames","decoder_restarts":16})");
  at(last + 10000);
  EXPECT_EQ((std::vector<std::string>{"close a"}), edge.take_calls());
  EXPECT_EQ("stalled", edge.state_of("a"));
  ends("a", 0);
  at(edge.clock + 1000);
  EXPECT_EQ("starting", edge.state_of("a"));
  line("a", R"({"event":"started"})");
  line("a", R"({"event":"status","connections":0,"fps":30.0,"audio":true,"picture":"camera",)"
            R"("decoder_restarts":2})");
  EXPECT_EQ("streaming", edge.state_of("a"));
  EXPECT_EQ(18u, edge.view_of("a")->decoder_restarts);  // counted across its runs
}

// The decoder's words explain an end or a slate, not the warnings of a camera
// that streams, and never one from before the camera came back.
TEST_F(Loop, TheDecodersLastWordsBeforeASlateOrAnEndAreItsLastMessage) {
  Source kept = source("a");
  kept.keep_alive = true;
  begin({kept, source("b")});
  line("a", R"({"event":"started"})");
  decoder("a", "Opening the stream");
  line("a", R"({"event":"slate","cause":"connecting","message":"connecting to the camera"})");
  EXPECT_EQ(std::nullopt, message_of("a"));
  const std::string refused = "method DESCRIBE failed: 401 Unauthorized";
  decoder("a", refused);
  line("a", R"x({"event":"slate","cause":"refused","message":"stream refused (401 Unauthorized)"})x");
  EXPECT_EQ(refused, message_of("a"));
  line("a", R"({"event":"camera","away_s":3.0})");
  decoder("a", "RTP: missed 4 packets");
  EXPECT_EQ(refused, message_of("a"));  // kept while it streams: the page shows it only when not
  line("a", R"({"event":"camera","away_s":1.0})");
  line("a", R"({"event":"slate","cause":"no_frames","message":"no frames"})");
  EXPECT_EQ(std::nullopt, message_of("a"));
  // Its words may have been dropped on the way: the slate's own then serve.
  line("a", R"x({"event":"slate","cause":"unreachable","message":"camera not reachable (Connection refused)"})x");
  EXPECT_EQ("camera not reachable (Connection refused)", message_of("a"));

  // An end explains itself by the run's last words, masked; one asked for does not.
  line("b", R"({"event":"started"})");
  decoder("b", "rtsp://admin:Zq7-secret@cam/1: Server returned 404 Not Found");
  ends("b", 1);
  EXPECT_EQ("rtsp://admin:***@cam/1: Server returned 404 Not Found", message_of("b"));
  at(edge.clock + 1000);
  decoder("b", "Exiting normally");
  act(ActionKind::kRestart, "b");
  ends("b", 0);
  EXPECT_EQ("rtsp://admin:***@cam/1: Server returned 404 Not Found", message_of("b"));
  ends("b", 1);  // a run that said nothing: nothing explains its end
  EXPECT_EQ(std::nullopt, message_of("b"));
}

// A bounded ring that outlives the runs and goes with its source.
TEST_F(Loop, TheLastFiftyDecoderLinesAreKeptAcrossRunsUntilAReloadRemovesTheSource) {
  begin({source("a")});
  for (int i = 0; i < 30; ++i) decoder("a", "line " + std::to_string(i), 1000 + i);
  ends("a", 1);
  at(edge.clock + 1000);
  for (int i = 30; i < 60; ++i) decoder("a", "line " + std::to_string(i), 1000 + i);
  std::vector<KeptLine> kept = edge.view_of("a")->log->lines();
  ASSERT_EQ(50u, kept.size());
  EXPECT_EQ("line 10", kept.front().text);
  EXPECT_EQ(1010, kept.front().wall_ms);
  EXPECT_EQ("line 59", kept.back().text);
  ends("a", 1);
  reload_to({});
  reload_to({source("a")});
  EXPECT_TRUE(edge.view_of("a")->log->lines().empty());
}

TEST_F(Loop, AStopClosesEveryInputDropsPendingRestartsAndEndsByForceAtLast) {
  begin({source("a"), source("b"), source("c")});
  ends("c", 1);  // waits to restart
  edge.take_calls();
  simple(Event::kStop);
  EXPECT_EQ((std::vector<std::string>{"close a", "close b"}), edge.take_calls());
  EXPECT_EQ("stopping", edge.notices.end()[-2].substr(0, 8));
  EXPECT_EQ("status 3 sources: 2 stopping, 1 stopped", edge.notices.back());
  int64_t t0 = edge.clock;
  at(t0 + 1000);  // c's restart time passes: no start
  ends("a", 0);
  EXPECT_EQ((std::vector<std::string>{"release a"}), edge.take_calls());
  at(t0 + kStopWaitMs);
  EXPECT_EQ((std::vector<std::string>{"kill b"}), edge.take_calls());
  EXPECT_FALSE(supervisor->finished());
  // b's output never ends: the stop gives up waiting.
  child_end("b", 9);
  at(t0 + kStopGiveUpMs - 1);
  EXPECT_FALSE(supervisor->finished());
  at(t0 + kStopGiveUpMs);
  EXPECT_TRUE(supervisor->finished());
  EXPECT_TRUE(supervisor->forced());
  EXPECT_EQ(0, supervisor->exit_code());
  EXPECT_EQ((std::vector<std::string>{"restart"}), events_of("c"));
}

TEST_F(Loop, AStartThatMayWorkLaterIsRetriedOneThatCannotRunIsGivenUp) {
  edge.refuse["a"] = Started::kPassing;
  edge.refuse["b"] = Started::kCannotRun;
  begin({source("a"), source("b")});
  EXPECT_EQ(json({{"source", "b"}, {"event", "given_up"}, {"reason", "cannot start send"}}),
            edge.lines.back());
  EXPECT_EQ(json({{"source", "a"}, {"event", "restart"}, {"reason", "cannot start send"}, {"in_s", 1}}),
            edge.lines.front());
  at(edge.clock + 1000);
  EXPECT_EQ(2, edge.lines.back()["in_s"]);  // failed again: the delay doubles
  edge.refuse.clear();
  at(edge.clock + 2000);
  EXPECT_EQ("starting", edge.state_of("a"));
  EXPECT_EQ("given_up", edge.state_of("b"));
  EXPECT_FALSE(supervisor->finished());
}

TEST_F(Loop, AProbedCameraStartsOnceItsPortOpensAfterBeingClosed) {
  Source unprobed = source("u", "rtsp://cam/u");
  unprobed.probe = false;
  begin({source("cam", "rtsp://cam:8554/x"), unprobed}, 60000);
  edge.take_calls();
  ends("u", 1);
  ends("cam", 1);
  auto answer = [this](bool accepting, uint64_t wait) {
    Event event;
    event.kind = Event::kProbe;
    event.slot = edge.slot_of("cam");
    event.wait = wait;
    event.accepting = accepting;
    step(event);
  };
  // One probe right away, one at a time, the next a second later.
  EXPECT_EQ((std::vector<std::string>{"release u", "release cam", "probe cam"}), edge.take_calls());
  at(edge.clock + 1500);
  EXPECT_TRUE(edge.take_calls().empty());
  uint64_t wait = edge.probe_waits[edge.slot_of("cam")];
  answer(true, wait);  // open from the first probe on: the back-off holds, the next goes out
  EXPECT_EQ((std::vector<std::string>{"probe cam"}), edge.take_calls());
  answer(false, wait);
  at(edge.clock + 1000);
  edge.take_calls();
  answer(true, wait - 1);  // stale: from an earlier wait
  EXPECT_EQ("waiting", edge.state_of("cam"));
  answer(true, wait);
  EXPECT_EQ((std::vector<std::string>{"start cam"}), edge.take_calls());
  EXPECT_EQ("waiting", edge.state_of("u"));
}

TEST_F(Loop, AReloadTouchesOnlyWhatChangedAndABadFileNothing) {
  begin({source("same"), source("pending"), source("changed"), source("gone")});
  ends("pending", 1);
  int64_t pending_at = edge.clock + 1000;
  edge.take_calls();
  edge.notices.clear();
  Source changed = source("changed", "fake:y");
  reload_to({source("new"), source("same"), source("pending"), changed});
  EXPECT_EQ((std::vector<std::string>{"close gone", "close changed", "start new"}), edge.take_calls());
  EXPECT_EQ(json({{"event", "reloaded"}, {"added", {"new"}}, {"removed", {"gone"}}, {"changed", {"changed"}}}),
            edge.lines.back());
  ASSERT_EQ(2u, edge.notices.size());
  EXPECT_EQ("reloading", edge.notices[0].substr(0, 9));
  EXPECT_EQ("ready", edge.notices[1].substr(0, 5));
  // The file's order, then what still stops.
  std::vector<std::string> order;
  for (const SourceView& s : edge.shown.sources) order.push_back(s.name + ":" + state_name(s.state));
  EXPECT_EQ((std::vector<std::string>{"new:starting", "same:starting", "pending:waiting",
                                      "changed:stopping", "gone:stopping"}),
            order);
  size_t said = edge.lines.size();
  ends("gone", 0);
  ends("changed", 0);
  EXPECT_EQ(said, edge.lines.size());  // neither restart nor given_up
  EXPECT_EQ((std::vector<std::string>{"release gone", "release changed", "start changed"}), edge.take_calls());
  EXPECT_EQ(nullptr, edge.view_of("gone"));
  // The pending restart keeps its time.
  at(pending_at);
  EXPECT_EQ((std::vector<std::string>{"start pending"}), edge.take_calls());

  edge.file_ok = false;
  reload_to({});
  EXPECT_EQ(json({{"event", "reload_failed"}, {"message", "sources.json: /sources/0/name: missing"}}),
            edge.lines.back());
  EXPECT_TRUE(edge.take_calls().empty());
  EXPECT_EQ(4u, edge.shown.sources.size());
}

TEST_F(Loop, NewRestartSettingsApplyFromTheNextDelay) {
  begin({source("a")});
  ends("a", 1);
  EXPECT_EQ(1, edge.lines.back()["in_s"]);
  SourcesFile next = file_of({source("a")});
  next.restart.first_delay_ms = 3000;
  next.restart.max_delay_ms = 3000;
  edge.next = next;
  simple(Event::kReload);
  EXPECT_EQ(json::array(), edge.lines.back()["changed"]);
  at(edge.clock + 1000);  // the delay already given holds
  ends("a", 1);
  EXPECT_EQ(3, edge.lines.back()["in_s"]);
}

TEST_F(Loop, AHeldSourceStaysStoppedThroughAReloadUntilResumed) {
  begin({source("a"), source("b")});
  edge.take_calls();
  act(ActionKind::kHold, "a");
  EXPECT_EQ(json({{"source", "a"}, {"event", "action"}, {"action", "hold"}, {"peer", "127.0.0.1:5000"}}),
            edge.lines.back());
  EXPECT_EQ((std::vector<std::string>{"close a"}), edge.take_calls());
  ends("a", 0);
  EXPECT_EQ("held", edge.state_of("a"));
  EXPECT_EQ((std::vector<std::string>{"action"}), events_of("a"));
  Source changed = source("a", "fake:z");
  reload_to({changed, source("b")});
  EXPECT_EQ("held", edge.state_of("a"));
  ends("b", 2);  // b gave up, a is held: the loop still runs
  EXPECT_FALSE(supervisor->finished());
  edge.take_calls();
  act(ActionKind::kResume, "a");
  EXPECT_EQ((std::vector<std::string>{"start a"}), edge.take_calls());
  // A restart starts the back-off over, even for a source that gave up.
  act(ActionKind::kRestart, "b");
  EXPECT_EQ((std::vector<std::string>{"start b"}), edge.take_calls());
  EXPECT_EQ(1u, edge.view_of("b")->restarts);
  ends("b", 1);
  EXPECT_EQ(1, edge.lines.back()["in_s"]);
}

}  // namespace
