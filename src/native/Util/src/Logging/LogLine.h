#pragma once

// The two layouts of a log line, written in one pass: each text of the
// record is normalised, indented or trimmed as its layout says and turned
// into 8-bit text as it is appended, and the user name is searched only
// where it can stand. LogRecord's layout members (format and the wide
// layouts it hands out) are defined beside them, on the same code.
//
// Any thread may write lines, several at once: each writes into the string
// it is given, and searches with a user-name scrub of its own.

#include <string>
#include <string_view>

namespace Tellan {

class LogRecord;
class UserNameScrub;

namespace LogLine {

// The record's line, without line end, appended to `out` as 8-bit text (a
// byte per UTF-16 unit: up to U+00FF its own value, above it "?"), every
// occurrence of the current user name replaced by "<user_name>". Asks for
// the user name once; allocates only when the line outgrows `out`, or for a
// user name that 8-bit text cannot hold.
void append(std::string& out, const LogRecord& record);

// 8-bit text trimmed, each run of white space cut to its first character,
// "::" to ">", every other ":" to "-".
std::string normalized(std::string_view latin1);

// The calling thread's scrub for the user name that the account reports
// now (asked at every call), for the lines of these layouts. The reference
// stays valid for the thread's life; only what it holds changes, when the
// name does.
const UserNameScrub& userNameScrub();

} // namespace LogLine
} // namespace Tellan
