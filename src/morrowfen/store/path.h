// Lexical path helpers of the store (internal).
#pragma once

#include <string>
#include <string_view>

namespace morrowfen::store {

// The shortest equivalent of a "/"-separated path: empty and "." elements removed, inner ".." resolved against
// the element before, a trailing "/" dropped; "." for an empty result ("/" when rooted).
std::string CleanPath(std::string_view path);

}  // namespace morrowfen::store
