#pragma once

// The two layouts of a log line, written in one pass: each text of the
// record is normalised, indented or trimmed as its layout says and turned
// into 8-bit text as it is appended, and the user name is searched only
// where it can stand. The same code writes the wide layouts that
// LogRecord's own members hand out.

#include <string>
#include <string_view>

namespace Tellan {

class LogFields;
class LogRecord;
class UserNameScrub;

namespace LogLine {

// Structured for a record of a level above 0 with a component and an event
// name; plain otherwise.
bool isStructured(const LogRecord& record);

// The record's line, without line end, appended to `out` as 8-bit text (a
// byte per UTF-16 unit: up to U+00FF its own value, above it "?"), every
// occurrence of the current user name replaced by "<user_name>". Asks for
// the user name once; allocates only when the line outgrows `out`, or for a
// user name that 8-bit text cannot hold.
void append(std::string& out, const LogRecord& record);

// The layouts as wide text, a UTF-16 unit per wchar_t; the user name is not
// hidden.
std::wstring plain(const LogRecord& record);
std::wstring structured(const LogRecord& record);
// "key = value" for each field in key order, the values normalised, joined
// by " , ".
std::wstring fields(const LogFields& fields);

// Trimmed, each run of white space cut to its first character, "::" to ">",
// every other ":" to "-".
void normalize(std::wstring& text);
// Every line feed followed by five spaces.
void indent(std::wstring& text);
// 8-bit text normalised.
std::string normalized(std::string_view latin1);

// "Helper" and the level word, right-aligned in 17 characters.
std::string levelLabel(int level);
// The level letter of the structured layout.
std::string levelLetter(int level);

// The scrub for the user name that the account reports now (asked at every
// call), for the lines of these layouts. The reference stays valid until
// the calling thread asks again.
const UserNameScrub& userNameScrub();

} // namespace LogLine
} // namespace Tellan
