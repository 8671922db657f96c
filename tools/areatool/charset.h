// Names and subjects of a message are bytes in its own character set,
// named by a CHRS kludge when the writer added one; the JSON forms of the
// tool decode them to UTF-8.
#ifndef TRESSEL_TOOLS_AREATOOL_CHARSET_H_
#define TRESSEL_TOOLS_AREATOOL_CHARSET_H_

#include <string>
#include <string_view>

namespace areatool {

// The character set that a CHRS (or CHARSET) kludge of the control
// information names, upper case ("CP866"), or "" when there is none.
std::string CharsetOf(std::string_view ctrl);

// bytes decoded to UTF-8 from charset: CP437 (also IBMPC), CP866 (also
// +7_FIDO) and UTF-8 (when the bytes are valid UTF-8) are decoded as such;
// bytes of no set ("") that are valid UTF-8 are taken as UTF-8; every other
// set, and bytes of none that are not valid UTF-8, as Latin-1, where every
// byte gives one character. The result is always valid UTF-8, and no byte
// is lost.
std::string ToUtf8(std::string_view bytes, std::string_view charset);

}  // namespace areatool

#endif  // TRESSEL_TOOLS_AREATOOL_CHARSET_H_
