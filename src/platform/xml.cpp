/*
 * Turns an XML document into a tree of elements and looks elements up in it by name. ParseXml
 * hands the whole text to expat, whose callbacks grow the tree inside a TreeBuilder on the stack;
 * its stack of open elements decides where new children and text go. Lookups return pointers and
 * views into the tree, so the tree must outlive them.
 */
#include "platform/xml.h"

#include <expat.h>

#include <climits>
#include <memory>

namespace skarnolith::platform {

namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

struct TreeBuilder {
  XML_Parser parser = nullptr;
  XmlElement root;
  // The pointers stay valid while Children vectors grow: a child is only added to the innermost
  // open element, whose earlier children are already closed and no longer listed here.
  std::vector<XmlElement*> open;  // the path from the root to the element being read
  bool tooDeep = false;

  static void Start(void* data, const char* name, const char**) {
    auto* b = static_cast<TreeBuilder*>(data);
    if (b->open.size() >= kXmlMaxDepth) {
      b->tooDeep = true;
      // XML_FALSE makes the stop final, so XML_Parse reports an error; tooDeep then selects the
      // message.
      XML_StopParser(b->parser, XML_FALSE);
      return;
    }
    XmlElement* e = nullptr;
    if (b->open.empty()) {
      e = &b->root;
    } else {
      e = &b->open.back()->Children.emplace_back();
    }
    e->Name = localName(name);
    b->open.push_back(e);
  }
  static void End(void* data, const char*) {
    auto* b = static_cast<TreeBuilder*>(data);
    if (!b->open.empty()) b->open.pop_back();
  }
  static void Chars(void* data, const char* s, int len) {
    auto* b = static_cast<TreeBuilder*>(data);
    // Expat may deliver one run of text in several pieces, not null-terminated, so they are
    // appended by length.
    if (!b->open.empty()) b->open.back()->Text.append(s, static_cast<size_t>(len));
  }
};

}  // namespace

const XmlElement* XmlElement::Child(std::string_view name) const {
  for (const auto& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const XmlElement* XmlElement::Find(std::initializer_list<std::string_view> path) const {
  const XmlElement* e = this;
  // An empty path yields this element itself.
  for (auto name : path) {
    e = e->Child(name);
    if (e == nullptr) return nullptr;
  }
  return e;
}

std::string_view XmlElement::TextAt(std::initializer_list<std::string_view> path) const {
  const XmlElement* e = Find(path);
  return e == nullptr ? std::string_view() : std::string_view(e->Text);
}

Result<XmlElement> ParseXml(std::string_view document) {
  // XML_Parse takes the length as an int.
  if (document.size() > static_cast<size_t>(INT_MAX)) return Fail(Error("xml: document too large"));
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return Fail(Error("xml: out of memory"));
  TreeBuilder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), &TreeBuilder::Start, &TreeBuilder::End);
  XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::Chars);
  // XML_TRUE marks the input as complete, so an empty document or an unclosed element is an error.
  if (XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) != XML_STATUS_OK) {
    if (b.tooDeep) return Fail(Errorf("xml: nesting deeper than {}", kXmlMaxDepth));
    return Fail(Errorf("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                       XML_GetCurrentLineNumber(parser.get())));
  }
  return std::move(b.root);
}

}  // namespace skarnolith::platform
