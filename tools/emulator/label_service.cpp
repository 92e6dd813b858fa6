/*
 * Answers the label calls, the editor pages and the thumbnail from an account, a set of tokens and
 * a label store that the service holds. A client first exchanges credentials for a token; the
 * label calls and the editor pages check it before anything else, under the conditions of the
 * request, then read or change the store. Label calls report a refusal as JSON with status 200,
 * while the editor routes answer with HTML and an error status. A successful save redirects back
 * to the editor.
 */
#include "emulator/label_service.hpp"

#include <optional>

#include <boost/json.hpp>

#include "emulator/integer.hpp"
#include "emulator/markup.hpp"
#include "emulator/pages.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace emulator {

namespace {

constexpr std::int64_t kLargestDimension = 1'000'000;
constexpr std::int64_t kNewLabelDpi = 203;
constexpr std::string_view kNewLabelName = "新标签";
constexpr std::string_view kNewLabelWidth = "500";
constexpr std::string_view kNewLabelHeight = "800";
constexpr std::string_view kHtml = "text/html; charset=UTF-8";

// Serves width, height and dpi, with both limits included: "1" and "1000000" pass, while "0",
// "1000001", "" and "12px" give nothing.
std::optional<std::int64_t> parseDimension(std::string_view text) {
  const auto value = parseInteger(text);
  if (!value || *value < 1 || *value > kLargestDimension) return std::nullopt;
  return value;
}

// The status stays 200 for refusals too; clients learn the outcome from "rc".
Reply json(boost::json::object object) {
  return Reply{.status = 200,
               .contentType = "application/json; charset=UTF-8",
               .body = boost::json::serialize(object)};
}

Reply ok(boost::json::object members = {}) {
  boost::json::object object{{"rc", "OK"}, {"errmsg", ""}};
  // emplace leaves a key that is already there alone, so a caller's members can add to "rc" and
  // "errmsg" but not replace them.
  for (auto& member : members) object.emplace(member.key(), std::move(member.value()));
  return json(std::move(object));
}

Reply refuse(std::string_view errmsg) {
  return json(boost::json::object{{"rc", "ERR"}, {"errmsg", errmsg}});
}

// The editor page is built with the token, so caches are told not to store it; message pages get
// the same header.
Reply htmlPage(int status, std::string body) {
  return Reply{.status = status,
               .contentType = std::string(kHtml),
               .body = std::move(body),
               .headers = {{"Cache-Control", "no-store"}}};
}

Reply tokenRefusalPage() {
  return htmlPage(
      403, messagePage("无法打开编辑器", "访问令牌无效或已过期，请回到网站重新打开编辑器。"));
}

// Each part is percent-encoded, so that an "&" or "=" in a subclass cannot start another
// parameter.
std::string editorUrl(std::string_view subclass, std::string_view id, std::string_view token) {
  using text::HexCase;
  return "/third-edit?subclass=" + text::percentEncoded(subclass, HexCase::upper) +
         "&tpid=" + text::percentEncoded(id, HexCase::upper) +
         "&token=" + text::percentEncoded(token, HexCase::upper);
}

}  // namespace

Reply refusalReply(std::string_view errmsg) {
  return refuse(errmsg);
}

LabelService::LabelService(Account account, std::chrono::seconds tokenLifetime,
                           std::vector<Label> labels, Clock clock)
    : account_(std::move(account)),
      tokens_(tokenLifetime, std::move(clock)),
      store_(std::move(labels)) {}

// A wrong user and a wrong password get the same refusal. The lifetime from the conditions wins
// even when it is 0, as value_or falls back only for an absent one. The same number goes to the
// token and into "expirt", so the two agree.
Reply LabelService::getAccessToken(const Params& params, const Conditions& conditions) {
  if (params("userid") != account_.uid || params("passwd") != account_.pass) {
    return refuse(refusal::kCredentials);
  }
  const std::chrono::seconds lifetime = conditions.tokenLifetime.value_or(tokens_.lifetime());
  return ok(
      {{"token", tokens_.issue(lifetime, conditions.clockOffset)}, {"expirt", lifetime.count()}});
}

// Nothing is stored until every field has passed, so a refused call leaves no half-made label. The
// first bad field is the one named in the message.
Reply LabelService::newLabel(const Params& params, const Conditions& conditions) {
  if (!tokens_.isValid(params("token"), conditions.clockOffset)) return refuse(refusal::kToken);
  LabelDraft draft{
      .name = params("name"), .subclass = params("subclass"), .refid = params("refid")};
  // A name, subclass or refid that is not UTF-8 would make every later list unreadable.
  for (const auto& [field, value] :
       {std::pair{"name", &draft.name}, {"subclass", &draft.subclass}, {"refid", &draft.refid}}) {
    if (!text::isValidUtf8(*value))
      return refuse(std::string("参数") + field + "不是有效的UTF-8文本");
  }
  for (const auto& [field, target] :
       {std::pair{"width", &draft.width}, {"height", &draft.height}, {"dpi", &draft.dpi}}) {
    const auto value = parseDimension(params(field));
    if (!value) return refuse(std::string("参数") + field + "应为1到1000000之间的整数");
    *target = *value;
  }
  return ok({{"id", store_.create(std::move(draft)).id}});
}

Reply LabelService::delLabel(const Params& params, const Conditions& conditions) {
  if (!tokens_.isValid(params("token"), conditions.clockOffset)) return refuse(refusal::kToken);
  // Removing doubles as the existence test, so there is no gap between a lookup and the removal.
  if (!store_.remove(params("id"))) return refuse(refusal::kNoSuchLabel);
  return ok();
}

Reply LabelService::getLabelList(const Params& params, const Conditions& conditions) {
  if (!tokens_.isValid(params("token"), conditions.clockOffset)) return refuse(refusal::kToken);
  boost::json::array data;
  for (const Label& label : store_.list(params("subclass"))) {
    data.push_back(
        boost::json::object{{"id", label.id}, {"name", label.name}, {"subclass", label.subclass}});
  }
  return ok({{"data", std::move(data)}});
}

Reply LabelService::editor(const Params& params, const Conditions& conditions) {
  const std::string token = params("token");
  if (!tokens_.isValid(token, conditions.clockOffset)) return tokenRefusalPage();
  const std::string id = params("tpid");
  // No id means a label not saved yet: the form opens with defaults, and nothing is created until
  // saveEditor runs.
  if (id.empty()) {
    return htmlPage(200, editorPage(EditorView{.subclass = params("subclass"),
                                               .token = token,
                                               .name = std::string(kNewLabelName),
                                               .width = std::string(kNewLabelWidth),
                                               .height = std::string(kNewLabelHeight),
                                               .dpi = kNewLabelDpi}));
  }
  const auto label = store_.find(id);
  if (!label) return htmlPage(404, messagePage("无法打开编辑器", refusal::kNoSuchLabel));
  // The subclass comes from the stored label, not from the query, which could name a different
  // one.
  return htmlPage(200, editorPage(EditorView{.id = label->id,
                                             .subclass = label->subclass,
                                             .token = token,
                                             .name = label->name,
                                             .width = std::to_string(label->width),
                                             .height = std::to_string(label->height),
                                             .dpi = label->dpi,
                                             .saved = params("saved") == "1"}));
}

// An empty id creates a label; any other must exist already. For an existing label the subclass
// and dpi are taken from the store, so the form changes only its name, width and height.
Reply LabelService::saveEditor(const Params& params, const Conditions& conditions) {
  const std::string token = params("token");
  if (!tokens_.isValid(token, conditions.clockOffset)) return tokenRefusalPage();
  const std::string id = params("tpid");
  std::optional<Label> existing;
  if (!id.empty()) {
    existing = store_.find(id);
    if (!existing) return htmlPage(404, messagePage("无法保存", refusal::kNoSuchLabel));
  }
  // Width and height stay as the text that was sent, so that a bad entry such as "12px" can be
  // shown again together with the problem.
  EditorView view{.id = id,
                  .subclass = existing ? existing->subclass : params("subclass"),
                  .token = token,
                  .name = params("name"),
                  .width = params("width"),
                  .height = params("height"),
                  .dpi = existing ? existing->dpi : kNewLabelDpi};
  const auto width = parseDimension(view.width);
  const auto height = parseDimension(view.height);
  const bool textIsUtf8 = text::isValidUtf8(view.name) && text::isValidUtf8(view.subclass);
  if (!textIsUtf8 || !width || !height) {
    // Only one problem is shown, and bad text comes before bad dimensions.
    view.problem =
        textIsUtf8 ? "宽度和高度应为1到1000000之间的整数" : "名称或子分类不是有效的UTF-8文本";
    // Text that is not UTF-8 cannot be shown again.
    if (!text::isValidUtf8(view.name)) view.name.clear();
    if (!text::isValidUtf8(view.subclass)) view.subclass.clear();
    return htmlPage(400, editorPage(view));
  }
  std::string savedId = id;
  if (id.empty()) {
    savedId = store_
                  .create(LabelDraft{.name = view.name,
                                     .subclass = view.subclass,
                                     .width = *width,
                                     .height = *height,
                                     .dpi = kNewLabelDpi})
                  .id;
  } else if (!store_.update(id, view.name, *width, *height)) {
    // The label was found above, yet the update can still fail if it was removed in between.
    return htmlPage(404, messagePage("无法保存", refusal::kNoSuchLabel));
  }
  // Back to the editor with a GET, so that reloading the page does not save again.
  return Reply{.status = 303, .location = editorUrl(view.subclass, savedId, token) + "&saved=1"};
}

// An unknown id still gets an SVG body along with the 404, so the content type set at the start
// holds for both outcomes.
Reply LabelService::thumbnail(const Params& params) {
  Reply reply{.contentType = "image/svg+xml", .headers = {{"Cache-Control", "no-cache"}}};
  if (const auto label = store_.find(params("id"))) {
    reply.body = thumbnailSvg(*label);
  } else {
    reply.status = 404;
    reply.body = missingThumbnailSvg();
  }
  return reply;
}

}  // namespace emulator
