// Decoding of the bytes a terminal sends into key and paste messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/term/program.h"

namespace skarnolith::ui::term {

class KeyDecoder {
 public:
  // Decodes what can be decoded of the bytes so far. A sequence cut off at the end of bytes (an escape sequence,
  // a character, a paste without its end marker) waits for the next call.
  std::vector<Msg> Feed(std::string_view bytes);
  // True when bytes wait for more (see Flush).
  bool Pending() const { return !buf_.empty() || in_paste_; }
  // True when what waits is only ESC bytes (esc keys, or the start of a sequence that is late).
  bool PendingEscape() const {
    return !in_paste_ && !buf_.empty() && buf_.find_first_not_of('\x1b') == std::string::npos;
  }
  bool InPaste() const { return in_paste_; }
  // No more bytes came soon: what waits outside a paste is taken as typed (a lone ESC is the esc key).
  std::vector<Msg> Flush();

 private:
  void Decode(std::vector<Msg>& out, bool final);
  // Length consumed by the input at buf_[pos], or 0 when more bytes are needed.
  size_t DecodeOne(size_t pos, std::vector<Msg>& out, bool final);
  size_t DecodeEscape(size_t pos, std::vector<Msg>& out, bool final);
  size_t DecodeCSI(size_t pos, std::vector<Msg>& out, bool final, bool alt);
  size_t DecodeString(size_t pos, bool final);
  size_t TakePaste(size_t pos, std::vector<Msg>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace skarnolith::ui::term
