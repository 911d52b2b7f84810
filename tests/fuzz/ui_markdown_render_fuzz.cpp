// Any answer text renders without a crash, every row within the width (of at least two cells), and nothing but the renderer's own colour
// sequences reaches the terminal.
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/markdown/markdown.h"
#include "ui/term/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 20000) return 0;
  int width = 2 + data[0] % 64;  // one cell cannot hold a wide character
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out = skarnolith::ui::markdown::RenderMarkdownAtWidth(text, width);
  size_t start = 0;
  while (true) {
    size_t nl = out.find('\n', start);
    std::string_view row = std::string_view(out).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    Check(skarnolith::ui::term::Width(row) <= width);
    for (size_t i = 0; i < row.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(row[i]);
      if (c == 0x1b) {
        size_t len = skarnolith::ui::term::EscapeLength(row, i);
        std::string_view seq = row.substr(i, len);
        Check(seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm');
        Check(seq.substr(2, seq.size() - 3).find_first_not_of("0123456789;") == std::string_view::npos);
        i += len - 1;
      } else {
        Check(c >= 0x20 && c != 0x7F);
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return 0;
}
