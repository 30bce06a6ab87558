// How a started program's C runtime reads its command line back into argv (the Microsoft C runtime's
// rules since 2008, which are also the rules of CommandLineToArgvW apart from the program name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::platform {

// Splits a command line into argv.
//
// argv[0], the program name: runs up to the first blank or tab outside double quotes; every double
// quote toggles quoting and is removed; backslashes are ordinary characters.
// The other arguments are separated by runs of blanks and tabs outside double quotes; within one:
//   - 2n backslashes followed by a double quote give n backslashes, and the quote toggles quoting;
//   - 2n+1 backslashes followed by a double quote give n backslashes and a literal double quote;
//   - backslashes not followed by a double quote are copied unchanged;
//   - two double quotes inside a quoted part give one literal double quote and quoting goes on
//     (the post-2008 rule; older runtimes ended the quoted part there).
// The line ends at its end or at a NUL byte, as the runtime sees a C string. An empty line gives
// one empty program name.
std::vector<std::string> ParseCommandLine(std::string_view commandLine);

}  // namespace ov::platform
