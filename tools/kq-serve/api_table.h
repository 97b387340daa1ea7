// The library's functions as kq-serve calls them: the tools' shared table (tools/common).
#pragma once

#include "tools/common/api_table.h"

namespace kqserve {

using namespace kq::tools::api;

}  // namespace kqserve
