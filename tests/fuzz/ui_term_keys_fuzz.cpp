// Any bytes from the terminal, cut into reads anywhere, decode without a crash into well-formed messages, and the
// cuts change nothing: the first byte of the input chooses the cut points.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"
#include "ui/term/keys.h"

namespace {

using namespace skarnolith::ui::term;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> Decode(std::string_view bytes, size_t step) {
  KeyDecoder d;
  std::vector<Msg> msgs;
  for (size_t i = 0; i < bytes.size(); i += step) {
    auto part = d.Feed(bytes.substr(i, step));
    msgs.insert(msgs.end(), part.begin(), part.end());
  }
  auto rest = d.Flush();
  msgs.insert(msgs.end(), rest.begin(), rest.end());
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (const auto* k = std::any_cast<KeyMsg>(&m)) {
      Check(!k->Key.empty());
      Check(skarnolith::platform::ValidUTF8(k->Text));
      for (char c : k->Text) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);  // typed text is printable
      out.push_back("k" + k->Key + '\0' + k->Text);
    } else if (const auto* p = std::any_cast<PasteMsg>(&m)) {
      Check(p->Text.find('\r') == std::string::npos);
      out.push_back("p" + p->Text);
    } else {
      Check(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 7;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Check(Decode(bytes, bytes.size() + 1) == Decode(bytes, step));
  return 0;
}
