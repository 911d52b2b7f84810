// Turns frames into terminal output, rewriting only the rows (and of a row only the part from its first change on)
// that differ from the frame drawn before.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/term/program.h"

namespace skarnolith::ui::term {

class Renderer {
 public:
  // The bytes that turn the screen showing the previous frame into one showing frame, on a width x height
  // terminal. Empty when nothing changed. Rows beyond height are not drawn and rows are cut to width.
  std::string Render(const Frame& frame, int width, int height);
  // The next Render redraws the whole screen (after a resize, a resume, or anything else that garbled it).
  void Invalidate();
  // What resets the looks a frame set (default colours, cursor shape and colour) and shows the cursor.
  std::string ResetLooks() const;
  // The row just below the drawn frame (0-based), for leaving the cursor there.
  int RowsDrawn() const { return static_cast<int>(rows_.size()); }

 private:
  std::vector<std::string> rows_;
  int width_ = -1, height_ = -1;
  bool full_ = true;
  std::string title_;
  bool title_set_ = false;
  std::optional<Color> fg_, bg_, cursor_color_;
  int cursor_shape_ = 0;
  int cursor_row_ = -1, cursor_col_ = -1;
};

}  // namespace skarnolith::ui::term
