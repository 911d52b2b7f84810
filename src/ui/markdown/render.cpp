/*
 * Draws a parsed Markdown tree as styled terminal rows. RenderDocument makes one Renderer, whose
 * Blocks walks the nodes and appends to a shared row list; quotes and list items call Blocks again
 * with a smaller width and put their token or marker before the rows that come back. Inline
 * content is gathered in a Styled, which joins text runs with their escape sequences, and is then
 * wrapped. Styles pass downwards by value, each level laying its own settings over those it was
 * given.
 */
#include "ui/markdown/render.h"

#include <algorithm>

#include "platform/strings.h"

namespace skarnolith::ui::markdown {

namespace {

using term::Style;

// Indentation gives way when less than this is left beside it: the widest character needs two cells.
constexpr int kRoom = 2;

// Later settings win; attributes add up.
Style over(const Style& base, const Style& top) {
  // An attribute can be switched on by top but not off, so a caller that needs it off has to clear
  // it afterwards, as headings do with bold.
  Style s = base;
  if (top.Fg) s.Fg = top.Fg;
  if (top.Bg) s.Bg = top.Bg;
  s.Bold |= top.Bold;
  s.Italic |= top.Italic;
  s.Underline |= top.Underline;
  s.Faint |= top.Faint;
  s.Strikethrough |= top.Strikethrough;
  return s;
}

// Compares the same settings that over() merges. If one more is merged there, it has to be
// compared here too, otherwise the cache returns the sequence of a style that differs in it.
bool sameStyle(const Style& a, const Style& b) {
  return a.Fg == b.Fg && a.Bg == b.Bg && a.Bold == b.Bold && a.Italic == b.Italic && a.Underline == b.Underline &&
         a.Faint == b.Faint && a.Strikethrough == b.Strikethrough;
}


// The SGR sequences of the few styles a document uses, made once each.
class SequenceCache {
 public:
  // The reference holds only until the next call that adds an entry, since the vector may then
  // move its strings; callers copy the text at once.
  const std::string& Get(const Style& style) {
    for (const auto& [st, seq] : entries_) {
      if (sameStyle(st, style)) return seq;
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
  // Meant for one piece of text: Take hands the string over but leaves the width and the line flag
  // as they were.
  explicit Styled(SequenceCache& cache) : cache_(cache) {}
  void Add(std::string_view text, const Style& style) {
    // Empty text leaves before the style is looked at, so an empty prefix or suffix writes no
    // sequence.
    if (text.empty()) return;
    if (!started_ || !sameStyle(style, current_)) {
      // Always from a reset: the colours in force stay one sequence, which wrapped rows repeat at their start.
      out_ += "\x1b[0m";
      out_ += cache_.Get(style);
      current_ = style;
      started_ = true;
    }
    out_.append(text);
    if (text.find('\n') != std::string_view::npos) multiline_ = true;
    // Widths are summed from the bare text, before escape sequences are mixed in. Once a line
    // break has been seen the sum is no longer used.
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
  // The sheet is kept by reference and has to outlive the Renderer.
  explicit Renderer(const StyleSheet& sheet) : s_(sheet), base_(sheet.Document.Style) {}

  void Blocks(const std::vector<Node>& nodes, int width, std::vector<std::string>& rows) {
    for (size_t i = 0; i < nodes.size();) {
      if (nodes[i].IsInline()) {
        // Tight list items hold their text without a paragraph.
        size_t j = i;
        while (j < nodes.size() && nodes[j].IsInline()) ++j;
        // A run of neighbouring inline nodes is one text and wraps as a whole; drawn singly, each
        // word in bold would start a row of its own.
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
    // Text with a hard break reports -1 and goes to Wrap even when it is short, because a row must
    // not contain a line break.
    if (w >= 0 && w <= width) {
      rows.push_back(st.Take());
      return;
    }
    for (auto& r : term::Wrap(st.Take(), width)) rows.push_back(std::move(r));
  }

  void Block(const Node& n, int width, std::vector<std::string>& rows) {
    switch (n.Kind) {
      case NodeKind::Paragraph:
      case NodeKind::Html: {
        Styled st(cache_);
        Children(n, base_, st);
        AddWrapped(st, width, rows);
        // The blank row sets the paragraph apart from what follows. List strips such rows from the
        // end of an item.
        rows.emplace_back();
        break;
      }
      case NodeKind::Heading: {
        // The level is forced into 1 to 6 before it becomes an index, so level 2 reads entry 1.
        const BlockStyle& h = s_.Headings[static_cast<size_t>(std::clamp(n.Level, 1, 6) - 1)];
        Style style = over(base_, h.Style);
        // over() can only add bold, so a heading style without it has to take away what the base
        // brought in.
        if (!h.Style.Bold) style.Bold = false;
        Styled st(cache_);
        st.Add(h.Prefix, style);
        for (const auto& c : n.Children) Inline(c, style, st);
        st.Add(h.Suffix, style);
        AddWrapped(st, width, rows);
        AddLines(h.BlockSuffix, rows);
        break;
      }
      case NodeKind::Quote: {
        std::string token = s_.BlockQuote.IndentToken;
        int tokenWidth = term::Width(token);
        // With a token two cells wide, a width of 4 still gets the token and leaves 2 for the
        // text; at 3 the token is dropped.
        if (tokenWidth + kRoom > width) {  // no room left for nesting: the text keeps what there is
          Blocks(n.Children, width, rows);
          break;
        }
        std::vector<std::string> inner;
        Blocks(n.Children, std::max(1, width - tokenWidth), inner);
        std::string styledToken = cache_.Get(over(base_, s_.BlockQuote.Style)) + token + "\x1b[0m";
        // Blank rows get no token and stay empty, so they still count as blank for whoever handles
        // the rows later.
        for (auto& r : inner) rows.push_back(r.empty() ? r : styledToken + r);
        break;
      }
      case NodeKind::BulletList:
      case NodeKind::OrderedList:
        List(n, width, rows);
        rows.emplace_back();
        break;
      case NodeKind::Rule:
        for (const auto& line : platform::Split(s_.RuleFormat, "\n")) {
          rows.push_back(line.empty() ? line : over(base_, s_.Rule.Style).Render(term::Truncate(line, width)));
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
        Blocks(n.Children, width, rows);
        break;
    }
  }

  void AddLines(const std::string& text, std::vector<std::string>& rows) {
    if (text.empty()) return;
    // Each piece after the first gives one blank row; text beside the line breaks is not drawn.
    for (size_t i = 1; i < platform::Split(text, "\n").size(); ++i) rows.emplace_back();
  }

  void List(const Node& n, int width, std::vector<std::string>& rows) {
    // Counting begins at the list's own start number and goes on over task items too, although
    // they show a box in place of the number.
    int number = n.Level;
    for (const auto& item : n.Children) {
      std::string marker;
      if (item.Task) {
        marker = item.Checked ? s_.TaskTicked : s_.TaskUnticked;
      } else if (n.Kind == NodeKind::OrderedList) {
        marker = std::to_string(number) + s_.EnumerationPrefix;
      } else {
        marker = s_.ItemPrefix;
      }
      ++number;
      // Measured for each item, so the text after "10" may be indented one cell further than the
      // text after "9".
      int markerWidth = term::Width(marker);
      if (markerWidth + kRoom > width) {
        marker.clear();
        markerWidth = 0;
      }
      std::vector<std::string> inner;
      Blocks(item.Children, std::max(1, width - markerWidth), inner);
      // Paragraph spacing inside an item stays out of the list.
      while (!inner.empty() && inner.back().empty()) inner.pop_back();
      // An item without content still needs one row to carry its marker.
      if (inner.empty()) inner.emplace_back();
      std::string styledMarker = base_.Render(marker);
      std::string pad(static_cast<size_t>(markerWidth), ' ');
      for (size_t i = 0; i < inner.size(); ++i) {
        // The marker stands on the first row only; later rows are indented by its width to line up
        // with the text, and blank ones stay empty.
        rows.push_back((i == 0 ? styledMarker : (inner[i].empty() ? std::string() : pad)) + inner[i]);
      }
    }
  }

  void Code(const Node& n, int width, std::vector<std::string>& rows) {
    std::string_view body = n.Text;
    // The last line's own line break would otherwise count as one more, empty line.
    if (body.ends_with('\n')) body.remove_suffix(1);
    std::string lang = n.Target;
    const Highlighter* h = Highlighter::For(lang);
    const Style blockStyle = over(base_, s_.CodeBlock.Style);
    // The margin shrinks before the code does: at width 3 a margin of 2 becomes 1, which leaves
    // two cells for the code.
    int marginWidth = std::clamp(width - kRoom, 0, s_.CodeBlock.Margin);
    std::string margin(static_cast<size_t>(marginWidth), ' ');
    int inner = std::max(1, width - marginWidth);
    int state = 0;
    size_t start = 0;
    // With "<=" an empty block still gives one row, and so does an empty last line.
    while (start <= body.size()) {
      size_t nl = body.find('\n', start);
      std::string line(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      line = platform::ReplaceAll(line, "\t", "    ");
      Styled st(cache_);
      if (h) {
        // The tokens are views into line, which lives until the end of this pass. Whole lines are
        // lexed before any wrapping, so state moves on once per source line. Syntax is indexed by
        // the value of TokenClass, so its entries must keep the enum's order.
        for (const Token& t : h->Line(line, state)) st.Add(t.Text, over(blockStyle, s_.Syntax[static_cast<size_t>(t.Cls)]));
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
    const Style style = over(base_, s_.Table.Style);
    struct Row {
      std::vector<std::string> cells;
      std::vector<int> aligns;
      bool header = false;
    };
    // Cells are drawn to styled strings first, because column widths can only be set once each row
    // has been measured.
    std::vector<Row> table;
    size_t cols = 0;
    for (const auto& part : n.Children) {
      for (const auto& tr : part.Children) {
        Row r;
        r.header = part.Kind == NodeKind::TableHead;
        for (const auto& cell : tr.Children) {
          Styled st(cache_);
          Style cs = r.header ? over(style, Style{.Bold = true}) : style;
          for (const auto& c : cell.Children) Inline(c, cs, st);
          r.cells.push_back(st.Take());
          r.aligns.push_back(cell.Align);
        }
        cols = std::max(cols, r.cells.size());
        table.push_back(std::move(r));
      }
    }
    // Without columns the unsigned cols - 1 below would wrap around.
    if (cols == 0) return;
    std::vector<int> widths(cols, 1);
    for (auto& r : table) {
      // Short rows are filled up with empty, default-aligned cells, so the loops below can index
      // each column.
      r.cells.resize(cols);
      r.aligns.resize(cols);
      for (size_t c = 0; c < cols; ++c) widths[c] = std::max(widths[c], term::Width(r.cells[c]));
    }
    // Columns share the width; the widest give up cells first.
    const int sep = 3;  // " │ "
    // Three columns at width 40 lose 6 cells to separators and share 34. The lower bound leaves
    // one cell per column however narrow the terminal is.
    int available = std::max(static_cast<int>(cols), width - sep * static_cast<int>(cols - 1));
    int total = 0;
    for (int w : widths) total += w;
    while (total > available) {
      // Widths 20, 10 and 10 with 34 available become 14, 10 and 10. Among equally wide columns
      // the leftmost gives up a cell first.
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
          // A wide character in a one-cell column can exceed the column, hence the floor at 0.
          int gap = std::max(0, widths[c] - term::Width(cell));
          // Centred text with an odd gap has the extra cell on its right: a gap of 5 is split into
          // 2 and 3.
          int left = r.aligns[c] == 3 ? gap : r.aligns[c] == 2 ? gap / 2 : 0;
          out += style.Render(std::string(static_cast<size_t>(left), ' ')) + cell +
                 style.Render(std::string(static_cast<size_t>(gap - left), ' '));
        }
        // Rows can still be too long: ten columns at width 20 need 10 cells plus 27 for
        // separators, so the rest is cut off.
        rows.push_back(term::Truncate(out, width));
      }
      if (r.header) {
        std::string rule;
        for (size_t c = 0; c < cols; ++c) {
          // Three cells like the separator, so the crossings stand under the bars.
          if (c) rule += "─┼─";
          for (int k = 0; k < widths[c]; ++k) rule += "─";
        }
        rows.push_back(term::Truncate(style.Render(rule), width));
      }
    }
  }

  void Inline(const Node& n, const Style& style, Styled& out) {
    switch (n.Kind) {
      case NodeKind::Text:
        out.Add(n.Text, style);
        break;
      case NodeKind::SoftBreak:
        out.Add(" ", style);
        break;
      case NodeKind::HardBreak:
        out.Add("\n", style);
        break;
      case NodeKind::Emphasis:
        Children(n, over(style, s_.Emphasis), out);
        break;
      case NodeKind::Strong:
        Children(n, over(style, s_.Strong), out);
        break;
      case NodeKind::Strike:
        Children(n, over(style, s_.Strikethrough), out);
        break;
      case NodeKind::Underline:
        Children(n, over(style, Style{.Underline = true}), out);
        break;
      case NodeKind::InlineCode: {
        Style cs = over(style, s_.InlineCode.Style);
        out.Add(s_.InlineCode.Prefix, cs);
        // The parser collects inline code in the node's own Text, so there are no children to
        // draw.
        out.Add(n.Text, cs);
        out.Add(s_.InlineCode.Suffix, cs);
        break;
      }
      case NodeKind::Link: {
        Children(n, over(style, s_.LinkText), out);
        // The destination follows unless the text already shows it (autolinks).
        if (!n.Target.empty() && !LinkTextIs(n, n.Target)) {
          out.Add(" ", style);
          out.Add(n.Target, over(style, s_.LinkTarget));
        }
        break;
      }
      case NodeKind::Image: {
        Style ts = over(style, s_.ImageText);
        out.Add(s_.ImageTextPrefix, ts);
        Children(n, ts, out);
        out.Add(s_.ImageTextSuffix, ts);
        if (!n.Target.empty()) {
          out.Add(" ", style);
          out.Add(n.Target, over(style, s_.ImageTarget));
        }
        break;
      }
      default:
        Children(n, style, out);
        break;
    }
  }

  void Children(const Node& n, const Style& style, Styled& out) {
    // A soft break followed by text starting with ": " is replaced by the definition prefix, and
    // the text goes on without those two characters. The extra step of i skips the text node just
    // used. Headings and loose inline runs call Inline directly, so this form is not looked for at
    // their top level.
    for (size_t i = 0; i < n.Children.size(); ++i) {
      const Node& c = n.Children[i];
      // "Term\n: description" is a definition: the description on its own row after the marker.
      if (c.Kind == NodeKind::SoftBreak && i + 1 < n.Children.size() && n.Children[i + 1].Kind == NodeKind::Text &&
          n.Children[i + 1].Text.starts_with(": ")) {
        out.Add(s_.DefinitionPrefix, style);
        out.Add(std::string_view(n.Children[i + 1].Text).substr(2), style);
        ++i;
        continue;
      }
      Inline(c, style, out);
    }
  }

  static bool LinkTextIs(const Node& link, const std::string& target) {
    if (link.Children.size() != 1 || link.Children[0].Kind != NodeKind::Text) return false;
    const std::string& t = link.Children[0].Text;
    return t == target || "mailto:" + t == target || "http://" + t == target;
  }

  const StyleSheet& s_;
  Style base_;
  SequenceCache cache_;
};

}  // namespace

std::vector<std::string> RenderDocument(const Node& doc, const StyleSheet& sheet, int width) {
  std::vector<std::string> rows;
  int margin = sheet.Document.Margin;
  // The margin is taken off before drawing and put back as padding below, so padded rows keep
  // within width as long as it is larger than the margin.
  int inner = std::max(1, width - margin);
  Renderer r(sheet);
  r.Blocks(doc.Children, inner, rows);
  std::vector<std::string> out;
  out.reserve(rows.size() + 2);
  auto addLines = [&](const std::string& text) {
    for (size_t i = 1; i < platform::Split(text, "\n").size(); ++i) out.emplace_back();
  };
  addLines(sheet.Document.BlockPrefix);
  std::string pad(static_cast<size_t>(margin), ' ');
  // Blank rows are not padded, so they stay empty strings.
  for (auto& row : rows) out.push_back(margin > 0 && !row.empty() ? pad + row : std::move(row));
  addLines(sheet.Document.BlockSuffix);
  return out;
}

}  // namespace skarnolith::ui::markdown
