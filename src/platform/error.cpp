/*
 * Builds errors from system error numbers and links them into chains. Wrapping makes a new outer
 * Error that holds a copy of the current one as its cause, and the lookups walk from the outermost
 * layer inward.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace skarnolith::platform {

Error Error::Sys(int errnum, std::string_view op) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // System messages read in lower case like every other message of the program.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    // "No such file" becomes "no such file", while a text that opens with two capitals, such as an
    // acronym, stays as it is.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  if (!op.empty()) text = fmt::format("{}: {}", op, text);
  return Error(std::move(text), nullptr, errnum);
}

Error Error::Wrap(std::string_view context) const {
  Error out(fmt::format("{}: {}", context, message_));
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

Error Error::WithMessage(std::string message) const {
  Error out(std::move(message));
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

bool Error::Is(const ErrorId& id) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == &id) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The outermost non-zero number wins over those of deeper causes.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace skarnolith::platform
