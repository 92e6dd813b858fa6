#pragma once

#include <any>
#include <string>
#include <string_view>

#include "web/error.hpp"

namespace web {

class Context;

// The framework's page renderer. Render is called concurrently from many request threads.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Writes page `name` with `data` to `out`; returns the engine's error when it cannot.
  virtual Result Render(std::string& out, std::string_view name, const std::any& data,
                        Context& ctx) const = 0;
};

}  // namespace web
