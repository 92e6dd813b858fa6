#pragma once

#include <functional>

#include "web/context.hpp"
#include "web/error.hpp"

namespace web {

// A handler answers through the context and returns an error only when it could not.
using Handler = std::function<Result(Context&)>;
// A layer wraps the next handler of the chain.
using Layer = std::function<Handler(Handler)>;

}  // namespace web
