/*
 * Builds a tree of Node values from Markdown text by giving md4c a set of callbacks. The parser
 * reports blocks, spans and text in document order: an opening pushes a node onto the Builder's
 * stack, a closing pops one, and text lands in the node on top. The Builder, handed through the
 * user pointer, is the state the callbacks share. Pushes and pops must pair up, otherwise later
 * content ends up under the wrong parent.
 */
#include "ui/markdown/md_tree.h"

#include <md4c.h>

#include <cstdlib>

#include "platform/utf8.h"

namespace skarnolith::ui::markdown {

namespace {

// Deeper nesting than this (quotes in quotes, emphasis in emphasis, ...) adds no more levels: the content stays in
// the deepest one kept, so that drawing, which recurses per level, cannot run out of stack.
constexpr size_t kMaxDepth = 48;

// The stack runs from the root down to the node now open. Its pointers stay valid because only the
// top node's Children grows, and a reallocation there moves closed siblings that no entry points
// to. The first entry points into the Builder itself, so it must not be copied or moved while it
// is being filled.
struct Builder {
  Node root;
  std::vector<Node*> stack{&root};
  Node scratch;  // takes the settings of levels that are not kept

  Node& Push(NodeKind kind) {
    // The root takes one entry, so 48 levels below it are kept. For a deeper one the top pointer
    // is pushed again: the matching Pop then has an entry to remove, and what the caller sets on
    // the returned node goes no further than scratch.
    if (stack.size() > kMaxDepth) {
      stack.push_back(stack.back());
      scratch = Node{.Kind = kind};
      return scratch;
    }
    Node& parent = *stack.back();
    parent.Children.push_back(Node{.Kind = kind});
    stack.push_back(&parent.Children.back());
    return parent.Children.back();
  }
  void Pop() {
    if (stack.size() > 1) stack.pop_back();
  }
  void AddText(std::string_view text) {
    Node& top = *stack.back();
    if (top.Kind == NodeKind::Code || top.Kind == NodeKind::InlineCode) {
      top.Text.append(text);
      return;
    }
    // Neighbouring pieces join into one Text node, since md4c reports an entity apart from the
    // text around it. The renderer's checks for autolinks and definitions look at a single node
    // and rely on this.
    if (!top.Children.empty() && top.Children.back().Kind == NodeKind::Text) {
      top.Children.back().Text.append(text);
      return;
    }
    top.Children.push_back(Node{.Kind = NodeKind::Text, .Text = std::string(text)});
  }
};

std::string attribute(const MD_ATTRIBUTE& a) { return a.text ? std::string(a.text, a.size) : std::string(); }

// "&amp;", "&#39;", "&#x1F600;" and the few named entities answers use; others stay as written.
std::string decodeEntity(std::string_view e) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},  {"&lt;", "<"},      {"&gt;", ">"},       {"&quot;", "\""},    {"&apos;", "'"},
      {"&nbsp;", " "}, {"&copy;", "©"},    {"&mdash;", "—"},    {"&ndash;", "–"},     {"&hellip;", "…"},
      {"&rarr;", "→"}, {"&larr;", "←"},    {"&times;", "×"},    {"&middot;", "·"},    {"&trade;", "™"},
  };
  for (auto [name, value] : kNamed) {
    if (e == name) return std::string(value);
  }
  // "&#39;" has five characters, of which two digits are taken from position 2; "&#x1F600;" has
  // nine, of which five are taken from position 3.
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // "&#x;" leaves no digits and is returned as written, as is a number followed by anything
    // strtoul does not accept.
    if (end && *end == '\0' && !digits.empty()) {
      // Controls would reach the terminal: they stay written out.
      if (v < 0x20 || (v >= 0x7F && v < 0xA0) || v > 0x10FFFF) return std::string(e);
      std::string out;
      platform::AppendRune(out, static_cast<char32_t>(v));
      return out;
    }
  }
  return std::string(e);
}

int enterBlock(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    // The root already stands for the document, so nothing is pushed; leaveBlock skips its pop for
    // the same type.
    case MD_BLOCK_DOC: return 0;
    case MD_BLOCK_QUOTE: b.Push(NodeKind::Quote); break;
    case MD_BLOCK_UL: b.Push(NodeKind::BulletList); break;
    case MD_BLOCK_OL: b.Push(NodeKind::OrderedList).Level = static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start); break;
    case MD_BLOCK_LI: {
      auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      Node& n = b.Push(NodeKind::Item);
      n.Task = d->is_task != 0;
      n.Checked = d->is_task && (d->task_mark == 'x' || d->task_mark == 'X');
      break;
    }
    case MD_BLOCK_HR: b.Push(NodeKind::Rule); break;
    case MD_BLOCK_H: b.Push(NodeKind::Heading).Level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level); break;
    case MD_BLOCK_CODE: b.Push(NodeKind::Code).Target = attribute(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->lang); break;
    case MD_BLOCK_HTML: b.Push(NodeKind::Html); break;
    case MD_BLOCK_P: b.Push(NodeKind::Paragraph); break;
    case MD_BLOCK_TABLE: b.Push(NodeKind::Table); break;
    case MD_BLOCK_THEAD: b.Push(NodeKind::TableHead); break;
    case MD_BLOCK_TBODY: b.Push(NodeKind::TableBody); break;
    case MD_BLOCK_TR: b.Push(NodeKind::TableRow); break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: {
      Node& n = b.Push(type == MD_BLOCK_TH ? NodeKind::HeaderCell : NodeKind::Cell);
      // Header cells carry the same detail struct as body cells, and md4c numbers the alignments
      // in the order Node::Align uses.
      n.Align = static_cast<int>(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
      break;
    }
  }
  return 0;
}

int leaveBlock(MD_BLOCKTYPE type, void*, void* user) {
  if (type != MD_BLOCK_DOC) static_cast<Builder*>(user)->Pop();
  return 0;
}

int enterSpan(MD_SPANTYPE type, void* detail, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_SPAN_EM: b.Push(NodeKind::Emphasis); break;
    case MD_SPAN_STRONG: b.Push(NodeKind::Strong); break;
    case MD_SPAN_DEL: b.Push(NodeKind::Strike); break;
    case MD_SPAN_U: b.Push(NodeKind::Underline); break;
    case MD_SPAN_A: b.Push(NodeKind::Link).Target = attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href); break;
    case MD_SPAN_IMG: b.Push(NodeKind::Image).Target = attribute(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src); break;
    case MD_SPAN_CODE: b.Push(NodeKind::InlineCode); break;
    default: b.Push(NodeKind::Emphasis); break;  // spans of extensions that are off: shown as emphasis
  }
  return 0;
}

int leaveSpan(MD_SPANTYPE, void*, void* user) {
  static_cast<Builder*>(user)->Pop();
  return 0;
}

int Text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& b = *static_cast<Builder*>(user);
  std::string_view t(text, size);
  switch (type) {
    case MD_TEXT_NULLCHAR: b.AddText("\xEF\xBF\xBD"); break;
    case MD_TEXT_BR: b.stack.back()->Children.push_back(Node{.Kind = NodeKind::HardBreak}); break;
    case MD_TEXT_SOFTBR:
      // Inline code is drawn from its Text alone, so a break stored as a child would not show.
      if (b.stack.back()->Kind == NodeKind::InlineCode) {
        b.AddText(" ");
      } else {
        b.stack.back()->Children.push_back(Node{.Kind = NodeKind::SoftBreak});
      }
      break;
    case MD_TEXT_ENTITY: b.AddText(decodeEntity(t)); break;
    default: b.AddText(t); break;
  }
  return 0;
}

}  // namespace

std::optional<Node> ParseMarkdown(std::string_view text) {
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_DIALECT_GITHUB;
  parser.enter_block = enterBlock;
  parser.leave_block = leaveBlock;
  parser.enter_span = enterSpan;
  parser.leave_span = leaveSpan;
  parser.text = Text;
  Builder b;
  // A result other than 0 means the parse was given up; the half-built tree is dropped with the
  // Builder.
  if (md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &b) != 0) return std::nullopt;
  // A member is not moved on return by itself, and without the move the whole tree would be
  // copied.
  return std::move(b.root);
}

}  // namespace skarnolith::ui::markdown
