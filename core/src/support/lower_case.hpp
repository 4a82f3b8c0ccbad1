// Full Unicode lower-casing of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// The text lower-cased by the Unicode rules without a locale (one code point
// may become several, a final sigma becomes ς), as Python's str.lower does.
// Ill-formed UTF-8 sequences come back as U+FFFD.
std::string lower_unicode(std::string_view text);

}  // namespace ombrel
