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
  bool Pending() const { return !buf_.empty() || inPaste_; }
  // True when what waits is only ESC bytes (esc keys, or the start of a sequence that is late).
  bool PendingEscape() const {
    return !inPaste_ && !buf_.empty() && buf_.find_first_not_of('\x1b') == std::string::npos;
  }
  bool InPaste() const { return inPaste_; }
  // No more bytes came soon: what waits outside a paste is taken as typed (a lone ESC is the esc key).
  std::vector<Msg> Flush();

 private:
  void decode(std::vector<Msg>& out, bool final);
  // Length consumed by the input at buf_[pos], or 0 when more bytes are needed.
  size_t decodeOne(size_t pos, std::vector<Msg>& out, bool final);
  size_t decodeEscape(size_t pos, std::vector<Msg>& out, bool final);
  size_t decodeCSI(size_t pos, std::vector<Msg>& out, bool final, bool alt);
  size_t decodeString(size_t pos, bool final);
  size_t takePaste(size_t pos, std::vector<Msg>& out);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace skarnolith::ui::term
