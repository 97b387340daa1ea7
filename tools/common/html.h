// The tools' one HTML escaper: text put into a page's markup, as element text or as a quoted
// attribute value.
#pragma once

#include <string>
#include <string_view>

namespace kq::tools {

// `text` with & < > " ' written as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace kq::tools
