// Tool activity in the transcript: results find their calls by call id.
#include <gtest/gtest.h>

#include "ui_extras/model_fixture.h"

namespace skarnolith::ui {
namespace {

using model::EntryKind;

model::ToolCall call(std::string id, std::string name, platform::Json args) {
  return model::ToolCall{std::move(id), std::move(name), std::move(args)};
}

class ActivityModelTest : public extras::ModelFixture {
 protected:
  std::vector<std::string> Tools() {
    std::vector<std::string> out;
    for (const auto& e : P().entries())
      if (e.Kind == EntryKind::Tool) out.push_back(e.Text);
    return out;
  }
};

TEST_F(ActivityModelTest, ResultsMatchTheirCallsById) {
  // Two reads answered in the other order: the group stays "Exploring" until both are in.
  m->Update(ToolCallMsg{call("r1", "read_file", {{"path", "a.txt"}})});
  m->Update(ToolCallMsg{call("r2", "read_file", {{"path", "b.txt"}})});
  m->Update(ToolResultMsg{call("r2", "read_file", {{"path", "b.txt"}}), "ok"});
  EXPECT_EQ(Tools(), std::vector<std::string>{"• Exploring\n  └ Read a.txt, b.txt"});
  m->Update(ToolResultMsg{call("r1", "read_file", {{"path", "a.txt"}}), "read a.txt (120 bytes)"});
  EXPECT_EQ(Tools(), std::vector<std::string>{"• Explored\n  └ Read a.txt, b.txt\n  └ read a.txt (120 bytes)"});

  // An exploring call that never reports (interrupted) does not swallow the result of the next call.
  m->Update(ToolCallMsg{call("r3", "read_file", {{"path", "c.txt"}})});
  m->Update(ToolCallMsg{call("w1", "write_file", {{"path", "d.txt"}})});
  m->Update(ToolResultMsg{call("w1", "write_file", {{"path", "d.txt"}}), "error: denied"});
  EXPECT_EQ(Tools().back(), "← write_file error: denied");
  // The read's group was ended by the write's line: its late result shows nothing.
  size_t before = P().entries().size();
  m->Update(ToolResultMsg{call("r3", "read_file", {{"path", "c.txt"}}), "read c.txt (1 bytes)"});
  EXPECT_EQ(P().entries().size(), before);
}

}  // namespace
}  // namespace skarnolith::ui
