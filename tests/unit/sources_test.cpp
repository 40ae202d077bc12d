#include "sources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace {

SourcesError parse_error(const std::string& text) {
  SourcesFile file;
  SourcesError error;
  EXPECT_FALSE(parse_sources(text, &file, &error)) << text;
  return error;
}

TEST(Sources, GivenFieldsBecomeArgumentsAndTheRestIsLeftToTheProgram) {
  SourcesFile file;
  SourcesError error;
  ASSERT_TRUE(parse_sources(R"({"program":"/opt/send","ffmpeg":"/usr/bin/ffmpeg",
      "restart":{"first_delay_s":0.2,"max_delay_s":2,"healthy_after_s":60,"stall_after_s":3.5},
      "sources":[{"name":"Stage Left","input":"rtsp://a/1","width":1280,"height":720,"fps":25,"audio":false,
                  "keep_alive":false},
                 {"name":"B","input":"rtsp://b/1","probe":false}]})",
                            &file, &error))
      << error.place << " " << error.problem;
  EXPECT_EQ(200, file.restart.first_delay_ms);
  EXPECT_EQ(3500, file.restart.stall_after_ms);
  EXPECT_EQ((std::vector<std::string>{"/opt/send", "--input", "rtsp://a/1", "--name", "Stage Left",
                                      "--width", "1280", "--height", "720", "--fps", "25",
                                      "--no-audio", "--decoder-log", "--ffmpeg", "/usr/bin/ffmpeg"}),
            source_args(file, file.sources[0], "/opt/send"));

  EXPECT_TRUE(file.sources[0].probe);
  EXPECT_FALSE(file.sources[1].probe);

  ASSERT_TRUE(parse_sources(R"({"sources":[{"name":"B","input":"rtsp://b/1","audio":true}]})", &file,
                            &error));
  EXPECT_EQ(1000, file.restart.first_delay_ms);
  EXPECT_EQ(30000, file.restart.max_delay_ms);
  EXPECT_EQ((std::vector<std::string>{"zal-ndi-send", "--input", "rtsp://b/1", "--name", "B",
                                      "--keep-alive", "--decoder-log"}),
            source_args(file, file.sources[0], "zal-ndi-send"));

  // The source's own slate wins; one without keep-alive takes none.
  ASSERT_TRUE(parse_sources(R"({"slate":"card.png","sources":[{"name":"a","input":"x"},
      {"name":"b","input":"x","slate":"b.jpg"},{"name":"c","input":"x","keep_alive":false}]})",
                            &file, &error));
  const std::vector<std::string> expected[] = {
      {"s", "--input", "x", "--name", "a", "--keep-alive", "--decoder-log", "--slate", "card.png"},
      {"s", "--input", "x", "--name", "b", "--keep-alive", "--decoder-log", "--slate", "b.jpg"},
      {"s", "--input", "x", "--name", "c", "--decoder-log"}};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(expected[i], source_args(file, file.sources[i], "s"));
  // The picture's file is named by a hash: no name leaves the folder or clashes with another.
  file.thumbnails = "/run/x/";
  std::vector<std::string> args = source_args(file, file.sources[0], "s");
  ASSERT_EQ("--thumbnail", args[args.size() - 2]);
  EXPECT_EQ(thumbnail_path("/run/x/", file.sources[0].name), args.back());
  std::set<std::string> paths;
  for (const char* name : {"B", "b", "../../etc/passwd", "a/b", "a\\b", "CON", "", "Stage Left"}) {
    std::string path = thumbnail_path("/run/x/", name);
    EXPECT_EQ(path.find_first_not_of("0123456789abcdef", 7), path.size() - 4) << path;
    EXPECT_EQ(".jpg", path.substr(path.size() - 4));
    paths.insert(path);
  }
  EXPECT_EQ(8u, paths.size());
}

TEST(Sources, EachProblemNamesItsPlace) {
  const std::string ok = R"("name":"A","input":"x")";
  const struct {
    std::string text;
    std::string place;
  } cases[] = {
      {"[]", ""},
      {R"({"sources":[{)" + ok + "}],\"extra\":1}", "/extra"},
      {R"({"sources":[{)" + ok + R"(,"a/b~":1}]})", "/sources/0/a~1b~0"},
      {R"({"restart":{"first":1},"sources":[{)" + ok + "}]}", "/restart/first"},
      {R"({"sources":[{)" + ok + "},{\"input\":\"y\"}]}", "/sources/1/name"},
      {R"({"sources":[{"name":"A"}]})", "/sources/0/input"},
      {R"({"sources":[{)" + ok + "},{" + ok + "}]}", "/sources/1/name"},
      {R"({"sources":[{)" + ok + R"(,"fps":"30x"}]})", "/sources/0/fps"},
      {R"({"sources":[{)" + ok + R"(,"fps":29.98}]})", "/sources/0/fps"},
      {R"({"sources":[{)" + ok + R"(,"fps":"1/0"}]})", "/sources/0/fps"},
      {R"({"sources":[{)" + ok + R"(,"fps":1e20}]})", "/sources/0/fps"},
      {R"({"sources":[{)" + ok + R"(,"groups":""}]})", "/sources/0/groups"},
      {R"({"sources":[{)" + ok + R"(,"width":1281}]})", "/sources/0/width"},
      {R"({"sources":[{)" + ok + R"(,"probe":0}]})", "/sources/0/probe"},
      {R"({"sources":[{)" + ok + R"(,"keep_alive":false,"slate":"a.png"}]})", "/sources/0/slate"},
      {R"({"slate":"","sources":[{)" + ok + "}]}", "/slate"},
      {R"({"sources":[{)" + ok + R"(,"width":4294967296}]})", "/sources/0/width"},
      {R"({"sources":[{"name":"A\u0000B","input":"x"}]})", "/sources/0/name"},
      {R"({"sources":[{"name":"A","input":""}]})", "/sources/0/input"},
      {R"({"restart":{"max_delay_s":0.5},"sources":[{)" + ok + "}]}", "/restart/max_delay_s"},
      {R"({"restart":{"stall_after_s":1},"sources":[{)" + ok + "}]}", "/restart/stall_after_s"},
      {R"({"log":"","sources":[{)" + ok + "}]}", "/log"},
      {R"({"log":7,"sources":[{)" + ok + "}]}", "/log"},
      {R"({"sources":[]})", "/sources"},
      {R"({})", "/sources"},
      // The status server: an address, not a name; off loopback only with a long token.
      {R"({"http":{"listen":"localhost:8080"},"sources":[{)" + ok + "}]}", "/http/listen"},
      {R"({"http":{"listen":"::1:8080"},"sources":[{)" + ok + "}]}", "/http/listen"},
      {R"({"http":{"listen":"127.0.0.1:0"},"sources":[{)" + ok + "}]}", "/http/listen"},
      {R"({"http":{"listen":"127.0.0.01:80"},"sources":[{)" + ok + "}]}", "/http/listen"},
      {R"({"http":{"listen":"[1::2::3]:80"},"sources":[{)" + ok + "}]}", "/http/listen"},
      {R"({"http":{"listen":"0.0.0.0:8080"},"sources":[{)" + ok + "}]}", "/http/token"},
      {R"({"http":{"listen":"[::]:8080","token":"fifteen-chars.."},"sources":[{)" + ok + "}]}", "/http/token"},
      {R"({"http":{"listen":"127.0.0.1:80","token":"with space"},"sources":[{)" + ok + "}]}", "/http/token"},
      {R"({"http":{"listen":"127.0.0.1:80","cors":1},"sources":[{)" + ok + "}]}", "/http/cors"},
  };
  for (const auto& c : cases) {
    SourcesError error = parse_error(c.text);
    EXPECT_EQ(c.place, error.place) << c.text;
    EXPECT_FALSE(error.problem.empty()) << c.text;
  }
}

TEST(Sources, TheProbeTakesTheCamerasHostAndPort) {
  const struct {
    const char* input;
    const char* host;  // null: no probe
    uint16_t port;
  } cases[] = {
      {"rtsp://10.0.0.5/stream1", "10.0.0.5", 554},
      {"RTSP://cam.local:8554/live?ch=1", "cam.local", 8554},
      {"rtsp://admin:p%40ss:word@10.0.0.5:1554/x", "10.0.0.5", 1554},
      {"rtsp://user@cam", "cam", 554},
      {"rtsp://[::1]:8554/a", "::1", 8554},
      {"rtsp://u:p@[fe80::1%25eth0]/a", "fe80::1%eth0", 554},
      {"rtsp://cam:/a", "cam", 554},
      {"rtsp://cam:0/a", nullptr, 0},
      {"rtsp://cam:65536/a", nullptr, 0},
      {"rtsp://cam:80x/a", nullptr, 0},
      {"rtsp://[::1/a", nullptr, 0},
      {"rtsp://[::1]x/a", nullptr, 0},
      {"rtsp:///a", nullptr, 0},
      {"rtsp://user:pass@/a", nullptr, 0},
      {"http://cam/a", nullptr, 0},
      {"fake:forever=1", nullptr, 0},
      {"/dev/video0", nullptr, 0},
  };
  for (const auto& c : cases) {
    ProbeTarget target;
    bool found = probe_target(c.input, &target);
    EXPECT_EQ(c.host != nullptr, found) << c.input;
    if (!found || c.host == nullptr) continue;
    EXPECT_EQ(c.host, target.host) << c.input;
    EXPECT_EQ(c.port, target.port) << c.input;
  }
}

TEST(Sources, UnreadableAndInvalidFilesSayWhy) {
  SourcesError error = parse_error("{\"sources\": [\n  {\"name\": }\n]}");
  EXPECT_EQ("", error.place);
  EXPECT_NE(std::string::npos, error.problem.find("invalid JSON")) << error.problem;
  EXPECT_NE(std::string::npos, error.problem.find("line 2")) << error.problem;
  // A number no double holds is invalid JSON too, not an exception through a reload.
  error = parse_error("{\"sources\": [{\"name\": \"a\", \"input\": \"x\", \"fps\": 1e999}]}");
  EXPECT_NE(std::string::npos, error.problem.find("invalid JSON")) << error.problem;
  // A key holding a line end leaves the message one line.
  error = parse_error("{\"sources\":[{\"name\":\"a\",\"input\":\"x\",\"k\\nx\":1}]}");
  EXPECT_EQ("s.json: /sources/0/k\\u000ax: unknown key", describe_error("s.json", error));
  // The text nlohmann last read can stop inside a password, before the '@' that marks it.
  for (const char* input : {"rtsp://u:Zq9\\qX7@cam/", "rtsp://u:Zq9\nX7@cam/\" x"}) {
    error = parse_error(std::string("{\"sources\":[{\"name\":\"A\",\"input\":\"") + input + "\"}]}");
    EXPECT_EQ(std::string::npos, error.problem.find("Zq9")) << error.problem;
    EXPECT_NE(std::string::npos, error.problem.find("line ")) << error.problem;
  }

  SourcesFile file;
  ASSERT_FALSE(load_sources("no/such/sources.json", &file, &error));
  EXPECT_EQ("no/such/sources.json: cannot be read (No such file or directory)",
            describe_error("no/such/sources.json", error));
  EXPECT_EQ("s.json: /sources/0/fps: must be an integer",
            describe_error("s.json", SourcesError{"/sources/0/fps", "must be an integer"}));
}

SourcesFile parsed(const std::string& text) {
  SourcesFile file;
  SourcesError error;
  EXPECT_TRUE(parse_sources(text, &file, &error)) << text << ": " << error.place << " " << error.problem;
  return file;
}

using Names = std::vector<std::string>;

TEST(Sources, FrameRatesAndGroupsReachTheArgumentsExactly) {
  SourcesFile file = parsed(R"({"groups":"Studio A","sources":[
      {"name":"a","input":"x","fps":29.97},
      {"name":"b","input":"x","fps":"30000/1001","groups":"Foyer"},
      {"name":"c","input":"x","fps":25.0},{"name":"d","input":"x","fps":"59.940"},
      {"name":"e","input":"x","fps":50}]})");
  const std::vector<Names> expected = {
      {"s", "--input", "x", "--name", "a", "--fps", "30000/1001", "--groups", "Studio A", "--keep-alive", "--decoder-log"},
      {"s", "--input", "x", "--name", "b", "--fps", "30000/1001", "--groups", "Foyer", "--keep-alive", "--decoder-log"},
      {"s", "--input", "x", "--name", "c", "--fps", "25", "--groups", "Studio A", "--keep-alive", "--decoder-log"},
      {"s", "--input", "x", "--name", "d", "--fps", "60000/1001", "--groups", "Studio A", "--keep-alive", "--decoder-log"},
      {"s", "--input", "x", "--name", "e", "--fps", "50", "--groups", "Studio A", "--keep-alive", "--decoder-log"}};
  ASSERT_EQ(expected.size(), file.sources.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i], source_args(file, file.sources[i], "s"));
  }
}

TEST(Sources, TheStatusServerListensOnAnAddressAndPort) {
  const std::string one = R"(,"sources":[{"name":"a","input":"x"}]})";
  SourcesFile file = parsed(R"({"http":{"listen":"[::ffff:127.0.0.1]:8080"})" + one);
  EXPECT_TRUE(file.http.enabled);
  EXPECT_EQ("::ffff:127.0.0.1", file.http.host);
  EXPECT_EQ(8080, file.http.port);
  file = parsed(R"({"http":{"listen":"192.0.2.1:80","token":"sixteen-chars..."})" + one);
  EXPECT_EQ("192.0.2.1", file.http.host);
  EXPECT_EQ("sixteen-chars...", file.http.token);
  EXPECT_FALSE(parsed("{" + one.substr(1)).http.enabled);
  EXPECT_FALSE(same_http(file.http, parsed(R"({"http":{"listen":"192.0.2.1:80","token":"sixteen-chars..!"})" + one).http));
}

TEST(Sources, AReloadSortsSourcesIntoAddedRemovedChangedAndUnchanged) {
  SourcesFile running = parsed(R"({"restart":{"first_delay_s":1},"log":"a.log","sources":[
      {"name":"same","input":"x"},{"name":"gone","input":"x"},{"name":"input","input":"x"},
      {"name":"width","input":"x","width":2},{"name":"audio","input":"x"},{"name":"fps","input":"x"},
      {"name":"keep","input":"x"}]})");
  // Restart settings and the log file are no source's; the order of the list is none either.
  SourcesFile next = parsed(R"({"restart":{"first_delay_s":5},"log":"b.log","sources":[
      {"name":"new","input":"x"},{"name":"fps","input":"x","fps":25},{"name":"same","input":"x"},
      {"name":"input","input":"y"},{"name":"width","input":"x","width":4},
      {"name":"audio","input":"x","audio":false},{"name":"keep","input":"x","keep_alive":false}]})");
  SourcesChange change = compare_sources(running, next);
  EXPECT_EQ(Names{"new"}, change.added);
  EXPECT_EQ(Names{"gone"}, change.removed);
  EXPECT_EQ((Names{"fps", "input", "width", "audio", "keep"}), change.changed);
  EXPECT_EQ(Names{"same"}, change.unchanged);

  // The program, ffmpeg, the groups and the slate are every source's.
  const std::string one = R"("sources":[{"name":"a","input":"x"}])";
  for (const char* shared : {R"("program":"/opt/send",)", R"("ffmpeg":"/opt/ffmpeg",)",
                             R"("groups":"Foyer",)", R"("slate":"card.png",)"}) {
    SourcesFile with = parsed(std::string("{") + shared + one + "}");
    EXPECT_EQ(Names{"a"}, compare_sources(parsed("{" + one + "}"), with).changed) << shared;
    EXPECT_EQ(Names{"a"}, compare_sources(with, with).unchanged) << shared;
  }
}

}  // namespace
