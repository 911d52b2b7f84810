// Percent-escaping of URL pieces.
#pragma once

#include <string>
#include <string_view>

namespace skarnolith::platform {

// Every byte for which keep is false as %XX (upper-case hex).
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char));

// Escapes s for use as one URL path segment: letters, digits, "-", "_", ".", "~" and the sub-delimiters
// "$", "&", "+", ":", "=", "@" stay; "/", ";", ",", "?" and every other byte become %XX (upper-case hex).
std::string PathSegmentEscape(std::string_view s);

}  // namespace skarnolith::platform
