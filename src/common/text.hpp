#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nodewarden {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// `s` in double quotes with backslash escapes, the "%q" form of error texts:
// \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes and for every
// byte that is not part of valid UTF-8. Valid multi-byte characters are kept.
std::string Quote(std::string_view s);

// Standard Base64 (RFC 4648 alphabet) with '=' padding.
std::string Base64Encode(std::string_view data);

}  // namespace nodewarden
