#pragma once

#include <any>
#include <cstddef>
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
  // Bytes of the last page `name` made; 0 while none has been made, or when not known.
  virtual std::size_t lastPageBytes(std::string_view /*name*/) const { return 0; }
};

}  // namespace web
