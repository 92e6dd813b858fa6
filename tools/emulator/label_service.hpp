// The emulator's behaviour, free of any HTTP machinery: each operation takes the request's
// query parameters and gives the whole answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/label_store.hpp"
#include "emulator/token_issuer.hpp"

namespace emulator {

// Decoded query parameter by name; "" when absent.
using Params = std::function<std::string(std::string_view name)>;

struct Reply {
  int status = 200;
  std::string contentType{};
  std::string body{};
  std::string location{};  // set for a redirect
  std::vector<std::pair<std::string, std::string>> headers{};
};

// What the active faults change about an operation.
struct Conditions {
  std::chrono::seconds clockOffset{0};                  // the service's clock runs this far ahead
  std::optional<std::chrono::seconds> tokenLifetime{};  // in place of the configured one
};

struct Account {
  std::string uid{};
  std::string pass{};
};

// The texts of the refusals, which the site shows to its users as they are.
namespace refusal {
inline constexpr std::string_view kCredentials = "用户名或密码错误";
inline constexpr std::string_view kToken = "token无效或已过期";
inline constexpr std::string_view kNoSuchLabel = "标签不存在";
}  // namespace refusal

// {"rc":"ERR","errmsg":errmsg}, as the service refuses a call.
Reply refusalReply(std::string_view errmsg);

// Thread-safe: any number of requests at once.
class LabelService {
 public:
  LabelService(Account account, std::chrono::seconds tokenLifetime, std::vector<Label> labels,
               Clock clock);

  // The JSON API: every reply is an object with "rc" ("OK" or "ERR") and "errmsg".
  Reply getAccessToken(const Params& params, const Conditions& conditions = {});  // userid, passwd
  Reply newLabel(
      const Params& params,
      const Conditions& conditions = {});  // token, refid, name, width, height, dpi, subclass
  Reply delLabel(const Params& params, const Conditions& conditions = {});      // token, id
  Reply getLabelList(const Params& params, const Conditions& conditions = {});  // token, subclass

  // The editor: subclass, tpid (empty for a new label), token.
  Reply editor(const Params& params, const Conditions& conditions = {});
  // Its form: subclass, tpid, token, name, width, height. Redirects back to the editor.
  Reply saveEditor(const Params& params, const Conditions& conditions = {});

  // The thumbnail image of label id; no token needed.
  Reply thumbnail(const Params& params);

  LabelStore& store() { return store_; }

 private:
  const Account account_;
  TokenIssuer tokens_;
  LabelStore store_;
};

}  // namespace emulator
