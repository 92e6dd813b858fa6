/*
 * Builds complete HTML pages and SVG images as strings, keeping no state between calls. Both HTML
 * pages start with the shared head, which leaves the body open, and must close it themselves. The
 * editor page ties the requests together: it loads its preview from the thumbnail path and submits
 * its form to the save path. Text from a view or label is escaped at the point where it enters the
 * markup.
 */
#include "emulator/pages.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "emulator/markup.hpp"
#include "text/percent.hpp"

namespace emulator {

namespace {

// Passed to fmt as an argument, not as part of the format string, so the CSS braces are not
// doubled.
constexpr std::string_view kStyle = R"(
body { margin: 0; font-family: "WenQuanYi Zen Hei", "Microsoft Yahei", Arial, sans-serif;
       background: #f4f6f8; color: #222; }
header { background: #2d5b8c; color: #fff; padding: 8px 16px; font-size: 1.1em; }
header small { opacity: .8; font-size: .75em; margin-left: 8px; }
main { display: flex; flex-wrap: wrap; gap: 24px; padding: 16px; }
.preview img { border: 1px solid #ccc; background: #fff; max-width: 220px; max-height: 220px; }
dl { display: grid; grid-template-columns: auto auto; gap: 4px 12px; margin: 0 0 12px; }
dt { color: #666; }
dd { margin: 0; }
form label { display: block; margin: 6px 0; }
form input { width: 14em; }
.notice { background: #e3f4e1; border: 1px solid #9c9; padding: 6px 10px; }
.problem { background: #fbe3e3; border: 1px solid #c99; padding: 6px 10px; }
)";

std::string pageHead(std::string_view title) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n"
      "<header>Plinqo 标签编辑器<small>本地模拟服务 · 仅供开发测试</small></header>\n",
      escapeMarkup(title), kStyle);
}

}  // namespace

std::string editorPage(const EditorView& view) {
  // An empty id switches the whole page: no preview, a placeholder in place of the id, and a
  // button that creates rather than saves.
  const bool isNew = view.id.empty();
  std::string page = pageHead(isNew ? "新建标签" : "编辑标签");
  page += "<main>\n";
  if (!isNew) {
    // Two encodings in this order: percent-encoding for the query, where an "&" in the id would
    // otherwise begin another parameter, then escaping for the attribute.
    page += fmt::format(
        "<div class=\"preview\"><img id=\"preview\" src=\"/utils/thumb?id={}\" alt=\"\"></div>\n",
        escapeMarkup(text::percentEncoded(view.id, text::HexCase::upper)));
  }
  page += "<div class=\"editor\">\n";
  if (view.saved) page += "<p class=\"notice\" id=\"notice\">已保存</p>\n";
  if (!view.problem.empty()) {
    page += fmt::format("<p class=\"problem\" id=\"problem\">{}</p>\n", escapeMarkup(view.problem));
  }
  // Width and height are text that may be a refused entry, so they are escaped like the name; dpi
  // is an integer and cannot carry markup.
  page += fmt::format(
      "<dl>\n"
      "<dt>名称</dt><dd id=\"label-name\">{}</dd>\n"
      "<dt>尺寸</dt><dd id=\"label-size\">{} × {}</dd>\n"
      "<dt>DPI</dt><dd id=\"label-dpi\">{}</dd>\n"
      "<dt>子分类</dt><dd id=\"label-subclass\">{}</dd>\n"
      "<dt>ID</dt><dd id=\"label-id\">{}</dd>\n"
      "</dl>\n",
      escapeMarkup(view.name), escapeMarkup(view.width), escapeMarkup(view.height), view.dpi,
      escapeMarkup(view.subclass), isNew ? "（保存后分配）" : escapeMarkup(view.id));
  // With method "get" the browser builds the query from the form's fields alone, so subclass, tpid
  // and token must travel as hidden inputs. The min attributes act only in the browser and do not
  // bind a request made directly.
  page += fmt::format(
      "<form method=\"get\" action=\"/third-edit/save\">\n"
      "<input type=\"hidden\" name=\"subclass\" value=\"{}\">\n"
      "<input type=\"hidden\" name=\"tpid\" value=\"{}\">\n"
      "<input type=\"hidden\" name=\"token\" value=\"{}\">\n"
      "<label>名称 <input name=\"name\" value=\"{}\"></label>\n"
      "<label>宽度 <input name=\"width\" type=\"number\" min=\"1\" value=\"{}\"></label>\n"
      "<label>高度 <input name=\"height\" type=\"number\" min=\"1\" value=\"{}\"></label>\n"
      "<button type=\"submit\" id=\"save\">{}</button>\n"
      "</form>\n",
      escapeMarkup(view.subclass), escapeMarkup(view.id), escapeMarkup(view.token),
      escapeMarkup(view.name), escapeMarkup(view.width), escapeMarkup(view.height),
      isNew ? "创建" : "保存");
  page += "</div>\n</main>\n</body>\n</html>\n";
  return page;
}

std::string messagePage(std::string_view heading, std::string_view text) {
  std::string page = pageHead(heading);
  page += fmt::format("<main>\n<div>\n<h1 id=\"refusal\">{}</h1>\n<p>{}</p>\n</div>\n</main>\n",
                      escapeMarkup(heading), escapeMarkup(text));
  page += "</body>\n</html>\n";
  return page;
}

std::string thumbnailSvg(const Label& label) {
  constexpr double kLongSide = 200.0;
  // Sizes below 1 count as 1, which keeps the division below away from zero; a 0 by 0 label is
  // drawn as a 200 by 200 square.
  const double width = static_cast<double>(std::max<std::int64_t>(label.width, 1));
  const double height = static_cast<double>(std::max<std::int64_t>(label.height, 1));
  const double scale = kLongSide / std::max(width, height);
  const long pixelWidth = std::max(1L, std::lround(width * scale));
  // A very flat label still gets one pixel: 1000 by 1 scales to a height of 0.2, which rounds to
  // 0.
  const long pixelHeight = std::max(1L, std::lround(height * scale));
  // Small enough for the whole name to fit across, counting each character as one em wide.
  const long characters =
      std::max(1L, static_cast<long>(std::count_if(label.name.begin(), label.name.end(),
                                                   [](char c) { return (c & 0xC0) != 0x80; })));
  // The count above skips UTF-8 continuation bytes, so a Chinese character counts once and not
  // three times. At 200 by 100, ten characters give min(16, 24, 18) = 16. Forty would give 4,
  // which the clamp raises to 6, as it does the negative result of an image narrower than 12.
  const long fontSize = std::clamp(
      std::min({std::min(pixelWidth, pixelHeight) / 6, 24L, (pixelWidth - 12) / characters}), 6L,
      24L);
  const std::string name = escapeMarkup(label.name);
  // The 2-wide stroke is centred on the rectangle's edge, so insetting by 1 on each side keeps it
  // inside the image. The lower bound of 1 stops a one-pixel side from giving a negative size.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\">\n"
      "<title>{2}</title>\n"
      "<rect x=\"1\" y=\"1\" width=\"{3}\" height=\"{4}\" rx=\"6\" fill=\"#fff\" "
      "stroke=\"#333\" stroke-width=\"2\"/>\n"
      "<text x=\"{5}\" y=\"{6}\" font-size=\"{7}\" text-anchor=\"middle\" "
      "dominant-baseline=\"middle\" font-family=\"sans-serif\">{2}</text>\n"
      "</svg>\n",
      pixelWidth, pixelHeight, name, std::max(1L, pixelWidth - 2), std::max(1L, pixelHeight - 2),
      pixelWidth / 2, pixelHeight / 2, fontSize);
}

// Takes no id, so nothing from the request enters the image and no escaping is needed.
std::string missingThumbnailSvg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" "
         "viewBox=\"0 0 100 100\">\n"
         "<title>标签不存在</title>\n"
         "<rect x=\"1\" y=\"1\" width=\"98\" height=\"98\" fill=\"#eee\" stroke=\"#999\" "
         "stroke-dasharray=\"4 4\"/>\n"
         "<text x=\"50\" y=\"50\" font-size=\"14\" text-anchor=\"middle\" "
         "dominant-baseline=\"middle\" font-family=\"sans-serif\" fill=\"#999\">?</text>\n"
         "</svg>\n";
}

}  // namespace emulator
