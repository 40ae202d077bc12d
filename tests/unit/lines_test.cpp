#include "lines.h"

#include <gtest/gtest.h>

namespace {

std::string tag(const std::string& source, const std::string& line) {
  return tag_line(source, line, read_line(line));
}

TEST(Lines, SourceGoesFirstAndTheChildsBytesStay) {
  EXPECT_EQ(R"({"source":"Stage \"L\"","event":"status","connections":1,"fps":30.0,"audio":true})",
            tag("Stage \"L\"", R"({"event":"status","connections":1,"fps":30.0,"audio":true})"));
  EXPECT_EQ(R"({"source":"A"})", tag("A", "{}"));
  // A name cut inside a UTF-8 sequence: the line is still read and passed as it is.
  std::string cut = "{\"event\":\"started\",\"name\":\"B\xC3\",\"width\":2}";
  EXPECT_EQ("started", read_line(cut).event);
  EXPECT_EQ("{\"source\":\"A\"," + cut.substr(1), tag("A", cut));
  // Anything else is carried as text, so every line stays one JSON object.
  EXPECT_EQ(R"({"source":"A","event":"output","text":"plain \"words\""})", tag("A", "plain \"words\""));
  EXPECT_EQ(R"({"source":"A","event":"output","text":"{\"event\":"})", tag("A", "{\"event\":"));
  EXPECT_EQ(2.5, read_line(R"({"event":"status","fps":2.5})").fps);
  // A NUL or a child's own "source" would make the line pass for something else.
  EXPECT_EQ(R"({"source":"A","event":"output","text":"{\"source\":\"B\"}"})", tag("A", R"({"source":"B"})"));
  const std::string nul("{}\0x", 4);
  EXPECT_EQ(0u, tag_line("A", nul, read_line(nul)).find(R"({"source":"A","event":"output","text":")"));
}

TEST(Lines, CredentialsInAChildsLineAreMaskedWhereverTheyHide) {
  EXPECT_EQ(R"({"source":"A","event":"output","text":"open rtsp://u:***@cam/x"})",
            tag("A", "open rtsp://u:pw@cam/x"));
  // Inside texts only, however deep, and behind escapes; the rest of the line stays valid.
  EXPECT_EQ(R"({"source":"A","event":"x","a":["rtsp://u:***@c/\"","y"],"b":{"c":"rtsp://u:***@d"}})",
            tag("A", R"({"event":"x","a":["rtsp://u:p@c/\"","y"],"b":{"c":"rtsp:\/\/u:p\u0040d"}})"));
  EXPECT_EQ("{\"source\":\"A\",\"event\":\"x\",\"t\":\"B?rtsp://***@c\"}",
            tag("A", "{\"event\":\"x\",\"t\":\"B\xC3rtsp://tok@c\"}"));
  // A line without one keeps its bytes, escapes and all.
  EXPECT_EQ(R"({"source":"A","event":"x","t":"a\u000ab \/ c@d"})",
            tag("A", R"({"event":"x","t":"a\u000ab \/ c@d"})"));
}

std::vector<std::string> feed(LineSplitter* splitter, const std::string& bytes) {
  return splitter->feed(bytes.data(), bytes.size());
}

TEST(Lines, SplitterJoinsPiecesStripsCarriageReturnsAndBoundsALine) {
  LineSplitter splitter(8);
  EXPECT_TRUE(feed(&splitter, "ab").empty());
  EXPECT_EQ((std::vector<std::string>{"abc", "", "d"}), feed(&splitter, "c\r\n\nd\n"));
  EXPECT_EQ((std::vector<std::string>{"12345678", "x"}), feed(&splitter, "1234567890\nx\r\n"));
  EXPECT_TRUE(feed(&splitter, "tail\r").empty());
  EXPECT_EQ("tail", splitter.rest());
}

TEST(Lines, OwnLinesPrintWholeSecondsAsIntegers) {
  EXPECT_EQ(R"({"source":"A","event":"restart","reason":"exit 1","in_s":4})",
            restart_line("A", "exit 1", 4000));
  EXPECT_EQ(R"({"source":"A","event":"restart","reason":"stall","in_s":0.2})",
            restart_line("A", "stall", 200));
  EXPECT_EQ(R"({"source":"A","event":"restart","reason":"stall","in_s":1.6})",
            restart_line("A", "stall", 1600));
  EXPECT_EQ(R"({"source":"A","event":"given_up","reason":"exit 64"})", given_up_line("A", "exit 64"));
  // The supervisor's lines about the whole set carry no source; empty lists stay lists.
  EXPECT_EQ(R"({"event":"reloaded","added":["B \"2\""],"removed":[],"changed":["A","C"]})",
            reloaded_line({"B \"2\""}, {}, {"A", "C"}));
  EXPECT_EQ(R"({"event":"reload_failed","message":"s.json: /sources/0/fps: must be an integer"})",
            reload_failed_line("s.json: /sources/0/fps: must be an integer"));
}

TEST(Lines, StatusSummaryCountsWhatIsThereInAFixedOrder) {
  using S = SourceState;
  EXPECT_EQ("4 sources: 3 streaming, 1 waiting",
            status_summary({S::kStreaming, S::kWaiting, S::kStreaming, S::kStreaming}));
  EXPECT_EQ("1 source: 1 starting", status_summary({S::kStarting}));
  EXPECT_EQ("3 sources: 1 starting, 1 given up, 1 stopped",
            status_summary({S::kStopped, S::kGivenUp, S::kStarting}));
}

}  // namespace
