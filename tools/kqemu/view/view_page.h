// The live page's assets, built into the program: nothing is fetched from elsewhere.
#pragma once

namespace kqemu {

// The page; "{{DEVICE}}" and "{{TOKEN}}" are filled in when it is served.
extern const char kViewPage[];
extern const char kViewScript[];
extern const char kViewStyle[];
extern const char kViewIcon[];  // SVG

}  // namespace kqemu
