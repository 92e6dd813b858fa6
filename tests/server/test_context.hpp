// A request context that is never answered through: for code that only needs one to pass on.
#pragma once

#include <string_view>

#include "web/context.hpp"

namespace server {

class NullContext final : public web::Context {
 public:
  std::string_view method() const override { return "GET"; }
  std::string_view target() const override { return "/"; }
  std::string_view requestHeader(std::string_view) const override { return {}; }
  std::string_view peerHost() const override { return "127.0.0.1"; }

 protected:
  web::Result sendAnswer(int, const web::Headers&, std::string_view) override {
    return web::Error("NullContext does not answer");
  }
};

}  // namespace server
