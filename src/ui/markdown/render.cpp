#include "ui/markdown/render.h"

#include <algorithm>

#include "platform/strings.h"

namespace skarnolith::ui::markdown {

namespace {

using term::Style;

// Indentation gives way when less than this is left beside it: the widest character needs two cells.
constexpr int kRoom = 2;

// Later settings win; attributes add up.
Style Over(const Style& base, const Style& top) {
  Style s = base;
  if (top.fg) s.fg = top.fg;
  if (top.bg) s.bg = top.bg;
  s.bold |= top.bold;
  s.italic |= top.italic;
  s.underline |= top.underline;
  s.faint |= top.faint;
  s.strikethrough |= top.strikethrough;
  return s;
}

bool SameStyle(const Style& a, const Style& b) {
  return a.fg == b.fg && a.bg == b.bg && a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
         a.faint == b.faint && a.strikethrough == b.strikethrough;
}


// The SGR sequences of the few styles a document uses, made once each.
class SequenceCache {
 public:
  const std::string& Get(const Style& style) {
    for (const auto& [st, seq] : entries_) {
      if (SameStyle(st, style)) return seq;
    }
    entries_.emplace_back(style, style.Sequence());
    return entries_.back().second;
  }

 private:
  std::vector<std::pair<Style, std::string>> entries_;
};

// Styled text built run by run; a style sequence is written only where the style changes. It also keeps the
// text's width, so that text that fits needs no wrapping.
class Styled {
 public:
  explicit Styled(SequenceCache& cache) : cache_(cache) {}
  void Add(std::string_view text, const Style& style) {
    if (text.empty()) return;
    if (!started_ || !SameStyle(style, current_)) {
      // Always from a reset: the colours in force stay one sequence, which wrapped rows repeat at their start.
      out_ += "\x1b[0m";
      out_ += cache_.Get(style);
      current_ = style;
      started_ = true;
    }
    out_.append(text);
    if (text.find('\n') != std::string_view::npos) multiline_ = true;
    if (!multiline_) width_ += term::Width(text);
  }
  std::string Take() {
    if (started_) out_ += "\x1b[0m";
    started_ = false;
    return std::move(out_);
  }
  // The width of the text when it is one line, else -1.
  int SingleLineWidth() const { return multiline_ ? -1 : width_; }

 private:
  SequenceCache& cache_;
  std::string out_;
  Style current_;
  bool started_ = false;
  bool multiline_ = false;
  int width_ = 0;
};

class Renderer {
 public:
  explicit Renderer(const StyleSheet& sheet) : s_(sheet), base_(sheet.document.style) {}

  void Blocks(const std::vector<Node>& nodes, int width, std::vector<std::string>& rows) {
    for (size_t i = 0; i < nodes.size();) {
      if (nodes[i].IsInline()) {
        // Tight list items hold their text without a paragraph.
        size_t j = i;
        while (j < nodes.size() && nodes[j].IsInline()) ++j;
        Styled st(cache_);
        for (size_t k = i; k < j; ++k) Inline(nodes[k], base_, st);
        AddWrapped(st, width, rows);
        i = j;
        continue;
      }
      Block(nodes[i], width, rows);
      ++i;
    }
  }

 private:
  void AddWrapped(Styled& st, int width, std::vector<std::string>& rows) {
    int w = st.SingleLineWidth();
    if (w >= 0 && w <= width) {
      rows.push_back(st.Take());
      return;
    }
    for (auto& r : term::Wrap(st.Take(), width)) rows.push_back(std::move(r));
  }

  void Block(const Node& n, int width, std::vector<std::string>& rows) {
    switch (n.kind) {
      case NodeKind::Paragraph:
      case NodeKind::Html: {
        Styled st(cache_);
        Children(n, base_, st);
        AddWrapped(st, width, rows);
        rows.emplace_back();
        break;
      }
      case NodeKind::Heading: {
        const BlockStyle& h = s_.headings[static_cast<size_t>(std::clamp(n.level, 1, 6) - 1)];
        Style style = Over(base_, h.style);
        if (!h.style.bold) style.bold = false;
        Styled st(cache_);
        st.Add(h.prefix, style);
        for (const auto& c : n.children) Inline(c, style, st);
        st.Add(h.suffix, style);
        AddWrapped(st, width, rows);
        AddLines(h.blockSuffix, rows);
        break;
      }
      case NodeKind::Quote: {
        std::string token = s_.blockQuote.indentToken;
        int tokenWidth = term::Width(token);
        if (tokenWidth + kRoom > width) {  // no room left for nesting: the text keeps what there is
          Blocks(n.children, width, rows);
          break;
        }
        std::vector<std::string> inner;
        Blocks(n.children, std::max(1, width - tokenWidth), inner);
        std::string styledToken = cache_.Get(Over(base_, s_.blockQuote.style)) + token + "\x1b[0m";
        for (auto& r : inner) rows.push_back(r.empty() ? r : styledToken + r);
        break;
      }
      case NodeKind::BulletList:
      case NodeKind::OrderedList:
        List(n, width, rows);
        rows.emplace_back();
        break;
      case NodeKind::Rule:
        for (const auto& line : platform::Split(s_.ruleFormat, "\n")) {
          rows.push_back(line.empty() ? line : Over(base_, s_.rule.style).Render(term::Truncate(line, width)));
        }
        break;
      case NodeKind::Code:
        Code(n, width, rows);
        rows.emplace_back();
        break;
      case NodeKind::Table:
        Table(n, width, rows);
        rows.emplace_back();
        break;
      default:
        Blocks(n.children, width, rows);
        break;
    }
  }

  void AddLines(const std::string& text, std::vector<std::string>& rows) {
    if (text.empty()) return;
    for (size_t i = 1; i < platform::Split(text, "\n").size(); ++i) rows.emplace_back();
  }

  void List(const Node& n, int width, std::vector<std::string>& rows) {
    int number = n.level;
    for (const auto& item : n.children) {
      std::string marker;
      if (item.task) {
        marker = item.checked ? s_.taskTicked : s_.taskUnticked;
      } else if (n.kind == NodeKind::OrderedList) {
        marker = std::to_string(number) + s_.enumerationPrefix;
      } else {
        marker = s_.itemPrefix;
      }
      ++number;
      int markerWidth = term::Width(marker);
      if (markerWidth + kRoom > width) {
        marker.clear();
        markerWidth = 0;
      }
      std::vector<std::string> inner;
      Blocks(item.children, std::max(1, width - markerWidth), inner);
      // Paragraph spacing inside an item stays out of the list.
      while (!inner.empty() && inner.back().empty()) inner.pop_back();
      if (inner.empty()) inner.emplace_back();
      std::string styledMarker = base_.Render(marker);
      std::string pad(static_cast<size_t>(markerWidth), ' ');
      for (size_t i = 0; i < inner.size(); ++i) {
        rows.push_back((i == 0 ? styledMarker : (inner[i].empty() ? std::string() : pad)) + inner[i]);
      }
    }
  }

  void Code(const Node& n, int width, std::vector<std::string>& rows) {
    std::string_view body = n.text;
    if (body.ends_with('\n')) body.remove_suffix(1);
    std::string lang = n.target;
    const Highlighter* h = Highlighter::For(lang);
    const Style blockStyle = Over(base_, s_.codeBlock.style);
    int marginWidth = std::clamp(width - kRoom, 0, s_.codeBlock.margin);
    std::string margin(static_cast<size_t>(marginWidth), ' ');
    int inner = std::max(1, width - marginWidth);
    int state = 0;
    size_t start = 0;
    while (start <= body.size()) {
      size_t nl = body.find('\n', start);
      std::string line(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      line = platform::ReplaceAll(line, "\t", "    ");
      Styled st(cache_);
      if (h) {
        for (const Token& t : h->Line(line, state)) st.Add(t.text, Over(blockStyle, s_.syntax[static_cast<size_t>(t.cls)]));
      } else {
        st.Add(line, blockStyle);
      }
      if (term::Width(line) <= inner) {
        rows.push_back(margin + st.Take());
      } else {
        for (auto& piece : term::HardWrap(st.Take(), inner)) rows.push_back(margin + piece);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  void Table(const Node& n, int width, std::vector<std::string>& rows) {
    const Style style = Over(base_, s_.table.style);
    struct Row {
      std::vector<std::string> cells;
      std::vector<int> aligns;
      bool header = false;
    };
    std::vector<Row> table;
    size_t cols = 0;
    for (const auto& part : n.children) {
      for (const auto& tr : part.children) {
        Row r;
        r.header = part.kind == NodeKind::TableHead;
        for (const auto& cell : tr.children) {
          Styled st(cache_);
          Style cs = r.header ? Over(style, Style{.bold = true}) : style;
          for (const auto& c : cell.children) Inline(c, cs, st);
          r.cells.push_back(st.Take());
          r.aligns.push_back(cell.align);
        }
        cols = std::max(cols, r.cells.size());
        table.push_back(std::move(r));
      }
    }
    if (cols == 0) return;
    std::vector<int> widths(cols, 1);
    for (auto& r : table) {
      r.cells.resize(cols);
      r.aligns.resize(cols);
      for (size_t c = 0; c < cols; ++c) widths[c] = std::max(widths[c], term::Width(r.cells[c]));
    }
    // Columns share the width; the widest give up cells first.
    const int sep = 3;  // " │ "
    int available = std::max(static_cast<int>(cols), width - sep * static_cast<int>(cols - 1));
    int total = 0;
    for (int w : widths) total += w;
    while (total > available) {
      auto widest = std::max_element(widths.begin(), widths.end());
      if (*widest <= 1) break;
      --*widest;
      --total;
    }
    std::string bar = style.Render(" │ ");
    for (const auto& r : table) {
      std::vector<std::vector<std::string>> wrapped(cols);
      size_t height = 1;
      for (size_t c = 0; c < cols; ++c) {
        wrapped[c] = term::Wrap(r.cells[c], widths[c]);
        height = std::max(height, wrapped[c].size());
      }
      for (size_t line = 0; line < height; ++line) {
        std::string out;
        for (size_t c = 0; c < cols; ++c) {
          if (c) out += bar;
          std::string cell = line < wrapped[c].size() ? wrapped[c][line] : std::string();
          int gap = std::max(0, widths[c] - term::Width(cell));
          int left = r.aligns[c] == 3 ? gap : r.aligns[c] == 2 ? gap / 2 : 0;
          out += style.Render(std::string(static_cast<size_t>(left), ' ')) + cell +
                 style.Render(std::string(static_cast<size_t>(gap - left), ' '));
        }
        rows.push_back(term::Truncate(out, width));
      }
      if (r.header) {
        std::string rule;
        for (size_t c = 0; c < cols; ++c) {
          if (c) rule += "─┼─";
          for (int k = 0; k < widths[c]; ++k) rule += "─";
        }
        rows.push_back(term::Truncate(style.Render(rule), width));
      }
    }
  }

  void Inline(const Node& n, const Style& style, Styled& out) {
    switch (n.kind) {
      case NodeKind::Text:
        out.Add(n.text, style);
        break;
      case NodeKind::SoftBreak:
        out.Add(" ", style);
        break;
      case NodeKind::HardBreak:
        out.Add("\n", style);
        break;
      case NodeKind::Emphasis:
        Children(n, Over(style, s_.emphasis), out);
        break;
      case NodeKind::Strong:
        Children(n, Over(style, s_.strong), out);
        break;
      case NodeKind::Strike:
        Children(n, Over(style, s_.strikethrough), out);
        break;
      case NodeKind::Underline:
        Children(n, Over(style, Style{.underline = true}), out);
        break;
      case NodeKind::InlineCode: {
        Style cs = Over(style, s_.inlineCode.style);
        out.Add(s_.inlineCode.prefix, cs);
        out.Add(n.text, cs);
        out.Add(s_.inlineCode.suffix, cs);
        break;
      }
      case NodeKind::Link: {
        Children(n, Over(style, s_.linkText), out);
        // The destination follows unless the text already shows it (autolinks).
        if (!n.target.empty() && !LinkTextIs(n, n.target)) {
          out.Add(" ", style);
          out.Add(n.target, Over(style, s_.linkTarget));
        }
        break;
      }
      case NodeKind::Image: {
        Style ts = Over(style, s_.imageText);
        out.Add(s_.imageTextPrefix, ts);
        Children(n, ts, out);
        out.Add(s_.imageTextSuffix, ts);
        if (!n.target.empty()) {
          out.Add(" ", style);
          out.Add(n.target, Over(style, s_.imageTarget));
        }
        break;
      }
      default:
        Children(n, style, out);
        break;
    }
  }

  void Children(const Node& n, const Style& style, Styled& out) {
    for (size_t i = 0; i < n.children.size(); ++i) {
      const Node& c = n.children[i];
      // "Term\n: description" is a definition: the description on its own row after the marker.
      if (c.kind == NodeKind::SoftBreak && i + 1 < n.children.size() && n.children[i + 1].kind == NodeKind::Text &&
          n.children[i + 1].text.starts_with(": ")) {
        out.Add(s_.definitionPrefix, style);
        out.Add(std::string_view(n.children[i + 1].text).substr(2), style);
        ++i;
        continue;
      }
      Inline(c, style, out);
    }
  }

  static bool LinkTextIs(const Node& link, const std::string& target) {
    if (link.children.size() != 1 || link.children[0].kind != NodeKind::Text) return false;
    const std::string& t = link.children[0].text;
    return t == target || "mailto:" + t == target || "http://" + t == target;
  }

  const StyleSheet& s_;
  Style base_;
  SequenceCache cache_;
};

}  // namespace

std::vector<std::string> RenderDocument(const Node& doc, const StyleSheet& sheet, int width) {
  std::vector<std::string> rows;
  int margin = sheet.document.margin;
  int inner = std::max(1, width - margin);
  Renderer r(sheet);
  r.Blocks(doc.children, inner, rows);
  std::vector<std::string> out;
  out.reserve(rows.size() + 2);
  auto addLines = [&](const std::string& text) {
    for (size_t i = 1; i < platform::Split(text, "\n").size(); ++i) out.emplace_back();
  };
  addLines(sheet.document.blockPrefix);
  std::string pad(static_cast<size_t>(margin), ' ');
  for (auto& row : rows) out.push_back(margin > 0 && !row.empty() ? pad + row : std::move(row));
  addLines(sheet.document.blockSuffix);
  return out;
}

}  // namespace skarnolith::ui::markdown
