// A headless terminal (libvterm) that the tests feed with program output and then read back cell by cell.
#pragma once

#include <vterm.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace skarnolith::ui::term::vterm_testing {

// Owns the VTerm; screen_ belongs to it and goes with it. Copying is forbidden because two objects
// would free the same VTerm and the callbacks point to one particular object.
class VScreen {
 public:
  VScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    // libvterm keeps the pointer to this struct, not a copy, so it is a member. The callbacks left
    // null are not called.
    callbacks_.settermprop = &VScreen::OnProp;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~VScreen() { vterm_free(vt_); }
  VScreen(const VScreen&) = delete;
  VScreen& operator=(const VScreen&) = delete;

  // Input may be split anywhere, even inside an escape sequence, because the parser keeps its
  // state between calls.
  void Feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
  }
  // rows_ and cols_ must follow the VTerm's size, as the loops below rely on them to stay inside
  // the screen.
  void Resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }

  // The visible text of one row, trailing blanks removed.
  std::string Row(int row) const {
    std::string out;
    for (int col = 0; col < cols_; ++col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, {row, col}, &cell);
      // A cell never written has no character; it becomes a blank so that later text keeps its
      // column.
      if (cell.chars[0] == 0) {
        if (cell.width == 0) continue;  // right half of a wide character... or nothing
        out += ' ';
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) platform::AppendRune(out, cell.chars[k]);
      if (cell.width == 2) ++col;
    }
    size_t end = out.find_last_not_of(' ');
    return out.substr(0, end == std::string::npos ? 0 : end + 1);
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(Row(r));
    return out;
  }
  // Every cell's characters and looks, to compare two screens exactly.
  std::string Cells() const {
    // A bold "a" in 200,0,0 on the default background gives "a|1bf200,0,0;".
    std::string out;
    for (int row = 0; row < rows_; ++row) {
      for (int col = 0; col < cols_; ++col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, {row, col}, &cell);
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) platform::AppendRune(out, cell.chars[k]);
        VTermColor fg = cell.fg, bg = cell.bg;
        vterm_screen_convert_color_to_rgb(screen_, &fg);
        vterm_screen_convert_color_to_rgb(screen_, &bg);
        out += '|';
        out += std::to_string(cell.width) + (cell.attrs.bold ? "b" : "") + (cell.attrs.italic ? "i" : "") +
               (cell.attrs.underline ? "u" : "") + (cell.attrs.strike ? "s" : "");
        // The default test uses the unconverted cell colour, so a default colour stays distinct
        // from an explicit colour with the same RGB value.
        if (!VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) out += "f" + Rgb(fg);
        if (!VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) out += "g" + Rgb(bg);
        out += ';';
        if (cell.width == 2) ++col;  // the right half of a wide character is no cell of its own
      }
      out += '\n';
    }
    return out;
  }
  // Row and column count from zero, unlike the positions in escape sequences.
  VTermPos Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  bool cursorVisible = true;
  bool altScreen = false;
  std::string title;

 private:
  static std::string Rgb(const VTermColor& c) {
    return std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," + std::to_string(c.rgb.blue);
  }
  // Static because libvterm is a C library; user is the this pointer given at registration.
  // Returning 1 reports the property as handled.
  static int OnProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VScreen*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible = val->boolean;
    if (prop == VTERM_PROP_ALTSCREEN) self->altScreen = val->boolean;
    if (prop == VTERM_PROP_TITLE) self->title = val->string ? val->string : "";
    return 1;
  }

  int rows_, cols_;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
};

}  // namespace skarnolith::ui::term::vterm_testing
