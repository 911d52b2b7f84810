// A Markdown document as a tree, parsed by md4c (package-internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::ui::markdown {

enum class NodeKind {
  Document, Quote, BulletList, OrderedList, Item, Rule, Heading, Code, Html, Paragraph, Table, TableHead, TableBody,
  TableRow, HeaderCell, Cell,
  // inline
  Text, SoftBreak, HardBreak, Emphasis, Strong, Strike, Link, Image, InlineCode, Underline,
};

struct Node {
  NodeKind Kind = NodeKind::Document;
  std::string Text = {};  // Text, Code (the whole block), InlineCode collects its text children here
  std::string Target = {};  // Link and Image destination; Code language
  int Level = 0;       // Heading level; OrderedList start number
  int Align = 0;       // cells: 0 default, 1 left, 2 center, 3 right
  bool Task = false, Checked = false;
  std::vector<Node> Children = {};

  bool IsInline() const { return Kind >= NodeKind::Text; }
};

// The tree of text (GitHub-flavoured Markdown); nullopt when the parser fails.
std::optional<Node> ParseMarkdown(std::string_view text);

}  // namespace skarnolith::ui::markdown
