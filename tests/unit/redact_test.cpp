#include "redact.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskCredentials, PasswordsInUserInfo) {
  EXPECT_EQ(mask_credentials("rtsp://admin:secret@cam"), "rtsp://admin:***@cam");
  // A lone user-info may be a token: all of it goes.
  EXPECT_EQ(mask_credentials("rtsp://t0k3n@cam/live"), "rtsp://***@cam/live");
  // The last '@' before the host ends the user-info, as ffmpeg reads it; the first ':' ends the user.
  EXPECT_EQ(mask_credentials("rtsp://u:p@ss@cam/"), "rtsp://u:***@cam/");
  EXPECT_EQ(mask_credentials("rtsp://u:a:b@cam:554/x"), "rtsp://u:***@cam:554/x");
  EXPECT_EQ(mask_credentials("rtsp://u:@cam/"), "rtsp://u:***@cam/");
  EXPECT_EQ(mask_credentials("rtsp://u:p@[fe80::1%25eth0]:554/x"), "rtsp://u:***@[fe80::1%25eth0]:554/x");
  EXPECT_EQ(mask_credentials("rtsp://us%40er:p%2Fa%3Fs%23s%20w@cam/a"), "rtsp://us%40er:***@cam/a");
  EXPECT_EQ(mask_credentials("RTSP://u:p\"w'\xc3\xa9@cam"), "RTSP://u:***@cam");
  EXPECT_EQ(mask_credentials("rtsp://u:p@cam?x#y@z"), "rtsp://u:***@cam?x#y@z");
}

TEST(MaskCredentials, EveryAddressInALineWithTheTextAroundKept) {
  EXPECT_EQ(mask_credentials("Input #0, rtsp, from 'rtsp://admin:s3cr3t@10.0.0.7:554/h264':"),
            "Input #0, rtsp, from 'rtsp://admin:***@10.0.0.7:554/h264':");
  EXPECT_EQ(mask_credentials("[tcp @ 0x55d1c0] Connection to tcp://10.0.0.7:554?timeout=0 failed"),
            "[tcp @ 0x55d1c0] Connection to tcp://10.0.0.7:554?timeout=0 failed");
  EXPECT_EQ(mask_credentials("http://a:1@h https://b:2@h/x,rtmp://c:3@h/app srt://d:4@h \"rtsps://e@h\""),
            "http://a:***@h https://b:***@h/x,rtmp://c:***@h/app srt://d:***@h \"rtsps://***@h\"");
  EXPECT_EQ(mask_credentials("x://a://u:p@h"), "x://a://u:***@h");
  // An address ends at white space: the mail address after it is no user-info.
  EXPECT_EQ(mask_credentials("rtsp://cam: 401 Unauthorized, ask admin@site"),
            "rtsp://cam: 401 Unauthorized, ask admin@site");
  EXPECT_EQ(mask_credentials(""), "");
  EXPECT_EQ(mask_credentials("rtsp://"), "rtsp://");
}

TEST(MaskCredentials, QueryValuesNamedLikeASecret) {
  EXPECT_EQ(mask_credentials("rtsp://cam/live?channel=1&Password=abc&user=bob"),
            "rtsp://cam/live?channel=1&Password=***&user=bob");
  EXPECT_EQ(mask_credentials("srt://h:9000?streamid=x&passphrase=longsecret1 up"),
            "srt://h:9000?streamid=x&passphrase=*** up");
  EXPECT_EQ(mask_credentials("https://h/p?X-Amz-Signature=f00;access_token=a.b.c#frag"),
            "https://h/p?X-Amz-Signature=***;access_token=***#frag");
  EXPECT_EQ(mask_credentials("cam/x?pw=1&PWD=2&api_key=3&auth=4&secret=5&t%6Fken=6&sig=7"),
            "cam/x?pw=***&PWD=***&api_key=***&auth=***&secret=***&t%6Fken=***&sig=***");
  EXPECT_EQ(mask_credentials("'http://h/?token=abc' and ?token= empty"),
            "'http://h/?token=***' and ?token= empty");
  // Masking twice changes nothing more.
  std::string once = mask_credentials("rtsp://u:p@h/?key=v rtsp://t@h");
  EXPECT_EQ(mask_credentials(once), once);
}

}  // namespace
