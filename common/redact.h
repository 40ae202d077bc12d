// Masks what a line could give away of a camera's credentials, before it goes
// anywhere: both programs pass every text that may hold an address through it.
#pragma once

#include <string>

// Every URL's user-info past its user name becomes "***": "rtsp://admin:secret@cam"
// gives "rtsp://admin:***@cam". A user-info without a colon may itself be the
// secret (a token), so all of it is masked: "rtsp://***@cam". The user-info ends
// at the last '@' before the host, as ffmpeg reads it, and an address ends at
// white space. Query values whose names look like a secret ("password", "pwd",
// "token", "key", "auth", "secret", "sig"...) become "***" as well, with or
// without a scheme before them. Only those parts are replaced; the rest of the
// text is kept as it is.
std::string mask_credentials(const std::string& text);
