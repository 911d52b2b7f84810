/*
 * Parses XML into a tree of named elements and looks values up by path from the root. Good input
 * must come back with entities and CDATA decoded and white space kept. Bad input must yield an
 * error, whether it is malformed, nested too deeply or built to expand without limit.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>

namespace skarnolith::platform {
namespace {

TEST(XmlTest, ReadsAwsAnswers) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<IsTruncated>true</IsTruncated>"
      "<Contents><Key>a&amp;b</Key><Size>3</Size></Contents>"
      "<Contents><Key><![CDATA[c<d]]></Key></Contents>"
      "<s3:Extra xmlns:s3=\"urn:x\">  spaced  </s3:Extra>"
      "</ListBucketResult>");
  ASSERT_TRUE(doc) << doc.error().message();
  // Names are compared without their namespace: the root's xmlns does not show, and "s3:Extra" is
  // found below as "Extra".
  EXPECT_EQ(doc->Name, "ListBucketResult");
  EXPECT_EQ(doc->TextAt({"IsTruncated"}), "true");
  // Repeated elements stay separate children in document order, so the two Contents are at 1 and
  // 2, after IsTruncated.
  ASSERT_EQ(doc->Children.size(), 4u);
  EXPECT_EQ(doc->Children[1].TextAt({"Key"}), "a&b");
  EXPECT_EQ(doc->Children[2].TextAt({"Key"}), "c<d");
  EXPECT_EQ(doc->TextAt({"Extra"}), "  spaced  ");
  // Every step of the path has to match: Contents exists, but it has no child Missing. TextAt
  // turns such a miss into an empty string.
  EXPECT_EQ(doc->Find({"Contents", "Missing"}), nullptr);
  EXPECT_EQ(doc->TextAt({"Nothing", "Here"}), "");
}

TEST(XmlTest, RefusesBrokenAndHostileDocuments) {
  std::string deep;
  // None of the 100 elements is closed, yet the expected error is the depth limit of 64, which is
  // reached before the end of the text.
  for (int i = 0; i < 100; i++) deep += "<a>";
  // Each entity repeats the one before it many times, so the size multiplies from level to level.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "]><r>&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;</r>";
  struct Case {
    std::string doc;
    std::string message;
  } cases[] = {
      {"", "xml: no element found at line 1"},
      {"<a><b></a>", "xml: mismatched tag at line 1"},
      {"not xml", "xml: syntax error at line 1"},
      {deep, "xml: nesting deeper than 64"},
  };
  for (const auto& c : cases) {
    auto doc = ParseXml(c.doc);
    ASSERT_FALSE(doc) << c.doc;
    EXPECT_EQ(doc.error().message(), c.message) << c.doc;
  }
  // Entity expansion is bounded by the parser: the document is refused instead of growing to gigabytes.
  auto doc = ParseXml(laughs);
  EXPECT_FALSE(doc);
}

}  // namespace
}  // namespace skarnolith::platform
