// Tool arguments against the declared schemas of the real catalogue.
#include <gtest/gtest.h>

#include "agentbridge/arguments.h"
#include "agentbridge/bridge_fixture.h"
#include "tools/catalogue.h"

namespace skarnolith::agentbridge {
namespace {

// Checks the problem lists that SchemaProblems returns, first for catalogue tools and then for a
// small handwritten schema. Whole lists are compared, so wording and order count as well as
// content. Schema looks a tool up by name; an unknown name records a failure and yields an empty
// object, so the remaining cases still run.
Json Schema(const std::string& name) {
  model::Config cfg;
  for (const Json& s : tools::Specs("Default", &cfg)) {
    if (s["name"] == name) return s["parameters"];
  }
  ADD_FAILURE() << "no tool " << name;
  return Json::object();
}

// A whole-valued 10.0 passes as an integer while 2.5 does not. The read_file case passes
// offset_bytes first but expects max_bytes first: problems follow the argument names, not the
// order in the text.
TEST(ArgumentsTest, CatalogueSchemas) {
  struct Case {
    const char* tool;
    const char* args;
    std::vector<std::string> problems;
  } cases[] = {
      {"exec_command", R"({"reason":"r","cmd":"ls","yield_time_ms":10.0,"tty":false})", {}},
      {"exec_command", R"({"cmd":"ls"})", {"missing required string argument: reason"}},
      {"exec_command", R"({"reason":"r","cmd":["ls"],"yield_time_ms":2.5})",
       {"argument `cmd` must be a string", "argument `yield_time_ms` must be an integer"}},
      {"write_stdin", R"({"reason":"r"})", {"missing required argument: session_id"}},
      {"write_file", R"({"reason":"r","path":"p","content":"c","mode":1})", {"unexpected argument `mode`"}},
      {"read_file", R"({"reason":"r","path":"p","offset_bytes":-1,"max_bytes":32001})",
       {"argument `max_bytes` must be at most 32000", "argument `offset_bytes` must be at least 0"}},
      {"update_goal", R"({"reason":"r","status":"paused"})",
       {R"(argument `status` must be one of "complete", "blocked")"}},
      {"create_goal", R"({"reason":"r","objective":"é","token_budget":1})", {}},
      {"create_goal", R"({"reason":"r","objective":5})", {"argument `objective` must be a string"}},
      {"list_files", R"([])", {"arguments must be an object"}},
  };
  for (const Case& c : cases) {
    // Names the tool and arguments in a failure, since all cases share one expectation.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_EQ(SchemaProblems(Schema(c.tool), J(c.args)), c.problems);
  }
}

TEST(ArgumentsTest, LengthsCountCharactersAndArraysTheirItems) {
  Json schema = J(R"({"type":"object","properties":{
      "name":{"type":"string","maxLength":3,"minLength":2},
      "args":{"type":"array","minItems":1,"maxItems":2,"items":{"type":"string"}},
      "sub":{"type":"object","required":["x"],"properties":{"x":{"type":"string"}},"additionalProperties":false}}})");
  // "äöü" is three characters but six bytes in UTF-8, so it fits maxLength 3 only when characters
  // are counted.
  EXPECT_TRUE(SchemaProblems(schema, J(R"({"name":"äöü","args":["a"],"sub":{"x":"y"}})")).empty());
  // Problems inside a nested object carry its path, as in sub.x.
  EXPECT_EQ(SchemaProblems(schema, J(R"({"name":"abcd","args":[],"sub":{"y":1}})")),
            (std::vector<std::string>{"argument `args` must have at least 1 items",
                                      "argument `name` must be at most 3 characters long",
                                      "missing required string argument: sub.x", "unexpected argument `sub.y`"}));
  // Too many items does not stop the check of each item; args[1], counted from zero, is the number
  // 2.
  EXPECT_EQ(SchemaProblems(schema, J(R"({"name":"a","args":["a",2,"c"]})")),
            (std::vector<std::string>{"argument `args` must have at most 2 items", "argument `args[1]` must be a string",
                                      "argument `name` must be at least 2 characters long"}));
}

}  // namespace
}  // namespace skarnolith::agentbridge
