// Drawing a Markdown tree as terminal rows with a style sheet (package-internal).
#pragma once

#include <string>
#include <vector>

#include "ui/markdown/md_tree.h"
#include "ui/markdown/theme.h"

namespace skarnolith::ui::markdown {

// The document's rows at width cells (blank rows between blocks included).
std::vector<std::string> RenderDocument(const Node& doc, const StyleSheet& sheet, int width);

}  // namespace skarnolith::ui::markdown
