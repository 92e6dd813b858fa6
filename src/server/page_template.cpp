/*
 * Turns a page's source into a flat list of steps and renders that list into the caller's buffer.
 * Compiling goes tag by tag: readTag splits one off, and the compiler makes it a step or stops
 * with an error. A section is an index range over the same list, so a render walks the steps in
 * order and recurses into a range once per label or for a non-empty text. Names are resolved at
 * render time through a chain of scopes, and room is checked before each append.
 */
#include "server/page_template.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "server/escape.hpp"

namespace server {
namespace {

// A tag as read, not yet checked against the known names. `name` is a view into the source, so a
// tag must not outlive it; a comment's name stays empty.
struct Tag {
  enum class Kind : std::uint8_t { value, raw, sectionOpen, sectionClose, comment } kind;
  std::string_view name;
  std::size_t begin = 0;  // where "{{" stands
  std::size_t end = 0;    // just after the closing braces
};

// Only spaces go: a tab or line break inside the braces stays part of the name, which then matches
// nothing known.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The tag that starts with "{{" at `at`, or why it is not one.
std::variant<Tag, std::string> readTag(std::string_view source, std::size_t at) {
  // An absent "{{" is not reported here, so callers look for it before they call.
  Tag tag{.kind = Tag::Kind::value, .name = {}, .begin = at, .end = 0};
  std::string_view content;
  // Tested first because the triple form also starts with "{{". For "{{{Id}}}" at 0 the close is
  // found at 5, the content is the 2 bytes from 3, and the end is 8.
  if (source.substr(at).starts_with("{{{")) {
    const std::size_t close = source.find("}}}", at + 3);
    if (close == std::string_view::npos) return fmt::format("Unclosed tag at {}", at);
    tag.kind = Tag::Kind::raw;
    content = source.substr(at + 3, close - at - 3);
    tag.end = close + 3;
  } else {
    const std::size_t close = source.find("}}", at + 2);
    if (close == std::string_view::npos) return fmt::format("Unclosed tag at {}", at);
    content = source.substr(at + 2, close - at - 2);
    tag.end = close + 2;
    // The sigil must follow the braces directly: "{{ #list}}" is read as a value named "#list",
    // which is unknown. Empty content gets a space here and ends at the empty-name error below.
    const char sigil = content.empty() ? ' ' : content.front();
    switch (sigil) {
      case '#':
        tag.kind = Tag::Kind::sectionOpen;
        break;
      case '/':
        tag.kind = Tag::Kind::sectionClose;
        break;
      case '&':
        tag.kind = Tag::Kind::raw;
        break;
      case '!':
        tag.kind = Tag::Kind::comment;
        // Returned before the name check, so a comment may be empty.
        return tag;
      case '^':
      case '>':
      case '<':
      case '=':
      case '$':
        // Doubled braces in the format print as single ones, so the message shows the tag between
        // its own "{{" and "}}".
        return fmt::format("Unsupported tag \"{{{{{}}}}}\" at {}", content, at);
      default:
        break;
    }
    if (tag.kind != Tag::Kind::value) content.remove_prefix(1);
  }
  tag.name = trimmed(content);
  if (tag.name.empty()) return fmt::format("Empty tag at {}", at);
  return tag;
}

}  // namespace

// One instruction of a compiled page; `kind` decides which other fields mean anything. Text is
// held as offsets, not views, so steps stay right when a template is copied or moved along with
// its source.
struct PageTemplate::Step {
  enum class Kind : std::uint8_t { text, value, section };
  enum class Name : std::uint8_t { dot, host, list, labelName, labelSubclass, labelId };
  enum class Escape : std::uint8_t { htmlText, url, queryComponent };

  Kind kind;
  Name name = Name::dot;
  Escape escape = Escape::htmlText;
  std::uint32_t textBegin = 0, textSize = 0;  // text: bytes of source_
  std::uint32_t sectionEnd = 0;               // section: index of the first step after it
};

// Turns one source into steps, keeping track of the sections still open.
class PageTemplate::Compiler {
 public:
  explicit Compiler(std::string_view source) : source_(source) {}

  // The steps, or why the source does not compile.
  std::variant<std::vector<Step>, std::string> run() {
    // Offsets and step indexes are stored in 32 bits. Each step uses up at least one byte of
    // source, so this check covers the casts of both.
    if (source_.size() > std::numeric_limits<std::uint32_t>::max()) return "Page too large";
    std::size_t textFrom = 0;
    // Each pass resumes after the tag, or after the whole filter, so `textFrom` grows every time
    // and the loop ends.
    for (std::size_t at; (at = source_.find("{{", textFrom)) != std::string_view::npos;) {
      addText(textFrom, at);
      auto read = readTag(source_, at);
      if (auto* error = std::get_if<std::string>(&read)) return std::move(*error);
      auto next = addTag(std::get<Tag>(read));
      if (auto* error = std::get_if<std::string>(&next)) return std::move(*error);
      textFrom = std::get<std::size_t>(next);
    }
    addText(textFrom, source_.size());
    // A section left open would keep a sectionEnd of 0, and a render would jump back to the first
    // step after it.
    if (!open_.empty()) {
      return fmt::format("Unclosed section \"{}\" at {}", open_.back().name, open_.back().at);
    }
    // A member is not moved on return unless told to; this empties the compiler, so it runs once.
    return std::move(steps_);
  }

 private:
  // `step` is an index because pointers into steps_ would dangle as the vector grows; `at` is the
  // byte offset for the error message.
  struct OpenSection {
    std::string_view name;
    std::size_t step;
    std::size_t at;
  };

  void addText(std::size_t from, std::size_t to) {
    if (from == to) return;
    steps_.push_back({.kind = Step::Kind::text,
                      .textBegin = static_cast<std::uint32_t>(from),
                      .textSize = static_cast<std::uint32_t>(to - from)});
  }

  // Adds what `tag` stands for; returns where the text after it begins.
  std::variant<std::size_t, std::string> addTag(const Tag& tag) {
    switch (tag.kind) {
      case Tag::Kind::comment:
        return tag.end;
      case Tag::Kind::raw:
        // addFilter consumes the raw tag it holds, so one that arrives here stands outside a
        // filter.
        return fmt::format("Raw insertion of \"{}\" outside a context filter at {}", tag.name,
                           tag.begin);
      case Tag::Kind::value:
        return addValue(tag, Step::Escape::htmlText, tag.end);
      case Tag::Kind::sectionOpen:
        // Filters are looked up before names, so "url" and "query" never open an ordinary section.
        if (const auto escape = filterNamed(tag.name)) return addFilter(tag, *escape);
        return openSection(tag);
      case Tag::Kind::sectionClose:
        return closeSection(tag);
    }
    return tag.end;
  }

  std::variant<std::size_t, std::string> addValue(const Tag& tag, Step::Escape escape,
                                                  std::size_t next) {
    const auto name = nameFor(tag.name);
    if (!name) return fmt::format("Unknown name \"{}\" at {}", tag.name, tag.begin);
    steps_.push_back({.kind = Step::Kind::value, .name = *name, .escape = escape});
    return next;
  }

  // A context filter holds exactly one raw insertion and nothing else.
  std::variant<std::size_t, std::string> addFilter(const Tag& open, Step::Escape escape) {
    // Reads all three tags itself and leaves a single value step. In "{{#url}}{{{host}}}{{/url}}"
    // the raw tag begins at 8, the closing tag at 18, and the text resumes at 26. Even a space
    // between the tags is misuse.
    const std::string misuse = fmt::format(
        "Filter \"{}\" must hold exactly one raw insertion at {}", open.name, open.begin);
    if (!source_.substr(open.end).starts_with("{{")) return misuse;
    auto inner = readTag(source_, open.end);
    if (auto* error = std::get_if<std::string>(&inner)) return std::move(*error);
    const Tag& value = std::get<Tag>(inner);
    if (value.kind != Tag::Kind::raw || !source_.substr(value.end).starts_with("{{")) {
      return misuse;
    }
    auto close = readTag(source_, value.end);
    if (auto* error = std::get_if<std::string>(&close)) return std::move(*error);
    const Tag& closing = std::get<Tag>(close);
    if (closing.kind != Tag::Kind::sectionClose || closing.name != open.name) return misuse;
    return addValue(value, escape, closing.end);
  }

  std::variant<std::size_t, std::string> openSection(const Tag& tag) {
    const auto name = nameFor(tag.name);
    if (!name) return fmt::format("Unknown name \"{}\" at {}", tag.name, tag.begin);
    // Recorded before the step is added, so steps_.size() is the index that step is about to get.
    open_.push_back({tag.name, steps_.size(), tag.begin});
    steps_.push_back({.kind = Step::Kind::section, .name = *name});
    return tag.end;
  }

  std::variant<std::size_t, std::string> closeSection(const Tag& tag) {
    if (open_.empty()) return fmt::format("Unopened section \"{}\" at {}", tag.name, tag.begin);
    // Sections close in the reverse order of opening; overlapping ones do not compile.
    if (open_.back().name != tag.name) {
      return fmt::format("Section \"{}\" closed by \"{}\" at {}", open_.back().name, tag.name,
                         tag.begin);
    }
    // For "{{#list}}{{Name}}{{/list}}" the section is step 0, the value step 1, and sectionEnd
    // becomes 2. The closing tag leaves no step.
    steps_[open_.back().step].sectionEnd = static_cast<std::uint32_t>(steps_.size());
    open_.pop_back();
    return tag.end;
  }

  static std::optional<Step::Escape> filterNamed(std::string_view name) {
    if (name == "url") return Step::Escape::url;
    if (name == "query") return Step::Escape::queryComponent;
    return std::nullopt;
  }

  // Matches the exact spelling, case included: "Name" is known, "name" is not.
  static std::optional<Step::Name> nameFor(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Step::Name>, 6> kNames{{
        {".", Step::Name::dot},
        {"host", Step::Name::host},
        {"list", Step::Name::list},
        {"Name", Step::Name::labelName},
        {"Subclass", Step::Name::labelSubclass},
        {"Id", Step::Name::labelId},
    }};
    for (const auto& [text, known] : kNames) {
      if (text == name) return known;
    }
    return std::nullopt;
  }

  std::string_view source_;
  std::vector<Step> steps_;
  std::vector<OpenSection> open_;
};

// One level of the data during a render. A scope only points at the page's data and at the scope
// around it, so both must stay in place until the render returns.
struct PageTemplate::Scope {
  // What a name stands for: nothing, a text, or the labels of a list page.
  using Found = std::variant<std::monostate, std::string_view, const std::vector<sdk::TpInfo>*>;

  std::variant<std::string_view, const ListPageData*, const sdk::TpInfo*> value;
  const Scope* outer = nullptr;

  // Looked up from this scope outwards; "." is this scope's own text.
  Found find(Step::Name name) const {
    using Name = Step::Name;
    // No search outwards for ".": directly in a label's section, or at the top of a list page, it
    // finds nothing.
    if (name == Name::dot) {
      if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
      return {};
    }
    // A scope without the name passes the search on, so "host" works inside a label's section.
    // "Name" outside any label compiles, but finds nothing here.
    for (const Scope* scope = this; scope != nullptr; scope = scope->outer) {
      if (const auto* page = std::get_if<const ListPageData*>(&scope->value)) {
        if (name == Name::host) return std::string_view((*page)->host);
        if (name == Name::list) return &(*page)->list;
      } else if (const auto* label = std::get_if<const sdk::TpInfo*>(&scope->value)) {
        if (name == Name::labelName) return std::string_view((*label)->Name);
        if (name == Name::labelSubclass) return std::string_view((*label)->Subclass);
        if (name == Name::labelId) return std::string_view((*label)->Id);
      }
    }
    return {};
  }
};

// These are defined here because a vector of Step can be copied or destroyed only where Step is
// complete.
PageTemplate::PageTemplate() = default;
PageTemplate::~PageTemplate() = default;
PageTemplate::PageTemplate(PageTemplate&&) noexcept = default;
PageTemplate& PageTemplate::operator=(PageTemplate&&) noexcept = default;
PageTemplate::PageTemplate(const PageTemplate&) = default;
PageTemplate& PageTemplate::operator=(const PageTemplate&) = default;

std::variant<PageTemplate, std::string> PageTemplate::compile(std::string source) {
  // The compiler only views `source` and is gone after this statement. Its result holds offsets,
  // or an error with its own text, so `source` can be moved into the page below.
  auto compiled = Compiler(source).run();
  if (auto* error = std::get_if<std::string>(&compiled)) return std::move(*error);
  PageTemplate page;
  page.steps_ = std::get<std::vector<Step>>(std::move(compiled));
  page.source_ = std::move(source);
  return page;
}

bool PageTemplate::render(std::string& out, PageValue value, std::size_t maxBytes,
                          const SizeAhead& sizeAhead) const {
  Scope page;
  if (const auto* text = std::get_if<const std::string*>(&value)) {
    // Dereferenced at once, so a text pointer must not be null.
    page.value = std::string_view(**text);
  } else {
    page.value = std::get<const ListPageData*>(value);
  }
  return renderSteps(out, 0, steps_.size(), page, Limits{maxBytes, sizeAhead});
}

namespace {

// The most an escaper makes of one byte ("&" as "&amp;" in a URL), and of a whole value
// ("#ZgotmplZ" for a URL of a refused scheme).
constexpr std::size_t kMostEscapedPerByte = 5;
constexpr std::size_t kMostEscapedExtra = 16;

}  // namespace

// Runs the steps in [from, to). With text, a section ending at 3, a value and text, two labels
// give the order 0, 1, 2, 2, 3. A false passes up through every level at once, and what was
// appended stays.
bool PageTemplate::renderSteps(std::string& out, std::size_t from, std::size_t to,
                               const Scope& scope, const Limits& limits) const {
  for (std::size_t i = from; i < to;) {
    const Step& step = steps_[i];
    if (step.kind == Step::Kind::text) {
      // Text is checked at its exact size and may fill the buffer to the limit. Whatever `out`
      // held before the render counts too.
      if (out.size() + step.textSize > limits.maxBytes) return false;
      out.append(source_, step.textBegin, step.textSize);
      ++i;
      continue;
    }
    const Scope::Found found = scope.find(step.name);
    const auto* text = std::get_if<std::string_view>(&found);
    if (step.kind == Step::Kind::value) {
      if (text != nullptr) {
        // Checked for the worst case: a 10-byte value needs 66 bytes of room (10 * 5 + 16),
        // however few it turns out to write.
        if (out.size() + text->size() * kMostEscapedPerByte + kMostEscapedExtra > limits.maxBytes) {
          return false;
        }
        switch (step.escape) {
          case Step::Escape::htmlText:
            appendHtmlText(out, *text);
            break;
          case Step::Escape::url:
            appendUrl(out, *text);
            break;
          case Step::Escape::queryComponent:
            appendQueryComponent(out, *text);
            break;
        }
      }
      ++i;
      continue;
    }
    if (const auto* labels = std::get_if<const std::vector<sdk::TpInfo>*>(&found)) {
      bool sized = false;
      for (const sdk::TpInfo& label : **labels) {
        const std::size_t before = out.size();
        if (!renderSteps(out, i + 1, step.sectionEnd, Scope{&label, &scope}, limits)) {
          return false;
        }
        if (!sized) {
          // Room for the rest at the first label's size and a quarter more, so that a long
          // list is not copied over and over as the page grows; never beyond the limit.
          const std::size_t rest = (out.size() - before) * ((*labels)->size() - 1);
          // If `out` holds 1,000 bytes after the first of 101 labels and that label made 400, this
          // is 1,000 + 40,000 + 10,000 plus the source's size. It is an estimate: later labels are
          // still checked as they are written.
          const std::size_t expected =
              std::min(out.size() + rest + rest / 4 + source_.size(), limits.maxBytes);
          // Asked before the reserve, so a refusal comes before the memory is taken.
          if (limits.sizeAhead && !limits.sizeAhead(expected)) return false;
          out.reserve(expected);
          sized = true;
        }
      }
    } else if (text != nullptr && !text->empty()) {
      // The text becomes the innermost scope, so "{{.}}" inside the section prints it.
      if (!renderSteps(out, i + 1, step.sectionEnd, Scope{*text, &scope}, limits)) return false;
    }
    // Steps over the body whether it was rendered or not; the loop would otherwise run it again in
    // the outer scope.
    i = step.sectionEnd;
  }
  return true;
}

}  // namespace server
