#include "decoder_log.h"

#include <gtest/gtest.h>

namespace {

TEST(DecoderLog, TheDecodersOwnWordsGiveTheReason) {
  EXPECT_EQ("stream refused (401 Unauthorized)",
            decoder_reason("[rtsp @ 0x55d0c8a4b2c0] method DESCRIBE failed: 401 Unauthorized"));
  EXPECT_EQ("stream not found (404 Not Found)",
            decoder_reason("rtsp://admin:***@10.0.0.7:554/x: Server returned 404 Not Found"));
  EXPECT_EQ("camera not reachable (Connection refused)",
            decoder_reason("[tcp @ 0x5581] Connection to tcp://10.0.0.7:554?timeout=0 failed: Connection refused"));
  EXPECT_EQ("camera not reachable (Connection timed out)",
            decoder_reason("[tcp @ 0x5581] Connection to tcp://10.0.0.7:554?timeout=0 failed: Connection timed out"));
  EXPECT_EQ("no audio stream",
            decoder_reason("Stream map '0:a:0' matches no streams."));
  EXPECT_EQ("", decoder_reason("[h264 @ 0x55d0] concealing 12 DC, 12 AC, 12 MV errors in P frame"));
}

TEST(DecoderLog, LinesEndAtAnyLineBreakAndABoundedTextHoldsNoPartOfAPassword) {
  DecoderLines lines;
  std::string bytes = "one\r\ntwo\rthree\n\nfour";
  std::vector<std::string> got = lines.feed(bytes.data(), 7);
  auto more = lines.feed(bytes.data() + 7, bytes.size() - 7);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), got);
  EXPECT_EQ("four", lines.rest());

  // Cut on the way in before the '@' that would mark the password.
  std::string cut = std::string(4000, 'a') + " rtsp://u:Zq9" + std::string(200, 's') + "@cam/ after\n";
  got = lines.feed(cut.data(), cut.size());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::string::npos, got[0].find("Zq9"));
  EXPECT_LE(got[0].size(), kDecoderLineBytes);
  // Cut to the bound between whole characters, after masking.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "\xc3\xa9";
  std::string text = decoder_text("rtsp://u:pw@c " + wide, false);
  EXPECT_EQ(0u, text.find("rtsp://u:***@c "));
  EXPECT_EQ(kDecoderLineBytes - 1, text.size());
  EXPECT_EQ('\xa9', text.back());
}

TEST(DecoderLog, TwentyLinesASecondThenTheCountOfTheDropped) {
  LineBound bound;
  int64_t report = 0;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bound_admits(&bound, 5000 + i, &report));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(bound_admits(&bound, 5900 + i, &report));
  EXPECT_EQ(0, report);
  EXPECT_TRUE(bound_admits(&bound, 6000, &report));
  EXPECT_EQ(5, report);
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(bound_admits(&bound, 6500, &report));
  EXPECT_FALSE(bound_admits(&bound, 6999, &report));
  EXPECT_EQ(1, bound_flush(&bound));
  EXPECT_EQ(0, bound_flush(&bound));
}

}  // namespace
