// A small reader for the XML answers of AWS services (STS, S3): the document as a tree of elements with their text.
// Names lose any namespace prefix; attributes are not kept. No entity is loaded from outside the document.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace skarnolith::platform {

struct XmlElement {
  std::string Name;  // local name, without a namespace prefix
  std::string Text;  // character data directly inside the element, concatenated
  std::vector<XmlElement> Children;

  // The first child of that name; null when there is none.
  const XmlElement* Child(std::string_view name) const;
  // The element at a path of names below this one (first match at each step); null when absent.
  const XmlElement* Find(std::initializer_list<std::string_view> path) const;
  // The text of the element at a path; empty when absent.
  std::string_view TextAt(std::initializer_list<std::string_view> path) const;
};

inline constexpr size_t kXmlMaxDepth = 64;

// Parses a whole document into its root element. Errors: "xml: <what> at line N", "xml: nesting deeper than 64".
Result<XmlElement> ParseXml(std::string_view document);

}  // namespace skarnolith::platform
