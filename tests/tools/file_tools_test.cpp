/*
 * Runs the file reading, writing, replacing and listing tools through an executor against real
 * files, then checks the JSON reply and, for edits, what is left on disk. Tests work in one
 * directory, work, while a second one, outside, holds what the tools must not reach without
 * approval. A failed call comes back as a reply with ok false and an error text, and several of
 * those texts are compared word for word. Later steps in a test often use the file an earlier step
 * left, so their order matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "tools_fixture.h"

namespace skarnolith::tools {
namespace {

using platform::Json;

// Adds nothing of its own; the directories, the executor helpers and the approval answer used
// below are inherited.
class FileToolsTest : public ToolsTest {};

TEST_F(FileToolsTest, ReadFileCutsAtCharacters) {
  Executor ex = Make();
  work.Write("chars.txt", "\xe2\x82\xac\xc3\xa9rest");  // 3-byte then 2-byte character
  // Four bytes would end inside the second character, which spans bytes 3 and 4, so the cut moves
  // back to 3 and the next read can start on a whole character.
  auto r = Call(ex, "read_file", {{"path", "chars.txt"}, {"max_bytes", 4}});
  EXPECT_EQ(r["content"], "\xe2\x82\xac");
  EXPECT_EQ(r["next_offset_bytes"], 3);
  EXPECT_EQ(r["truncated"], true);
  work.Write("emoji.txt", "\xf0\x9f\x98\x80z");
  // The limit is smaller than the first character, yet all four of its bytes come back. An empty
  // result here would leave a caller who follows next_offset_bytes stuck at the same place.
  EXPECT_EQ(Call(ex, "read_file", {{"path", "emoji.txt"}, {"max_bytes", 1}})["content"], "\xf0\x9f\x98\x80");

  work.Write("ten.txt", "0123456789");
  auto whole = Call(ex, "read_file", {{"path", "ten.txt"}});
  // Comparing the whole object also proves that a complete read from the start carries no offset,
  // total or truncated fields.
  EXPECT_EQ(whole, Json({{"ok", true}, {"path", "ten.txt"}, {"resolved_path", work.Join("ten.txt")}, {"content", "0123456789"}}));
  auto tail = Call(ex, "read_file", {{"path", "ten.txt"}, {"offset_bytes", 2}});
  EXPECT_EQ(tail["offset_bytes"], 2);
  EXPECT_EQ(tail["next_offset_bytes"], 10);
  EXPECT_EQ(tail["total_bytes"], 10);
  EXPECT_EQ(tail["truncated"], false);
  auto past = Call(ex, "read_file", {{"path", "ten.txt"}, {"offset_bytes", 50}});
  EXPECT_EQ(past["content"], "");
  // An offset beyond the end is echoed, not pulled back to the file size of 10.
  EXPECT_EQ(past["next_offset_bytes"], 50);
  EXPECT_EQ(past["truncated"], false);

  EXPECT_EQ(Call(ex, "read_file", {{"path", "ten.txt"}, {"offset_bytes", -1}})["error"], "offset_bytes must be nonnegative");
  EXPECT_EQ(Call(ex, "read_file", {{"path", "."}})["error"], "read_file requires a regular file");
  EXPECT_EQ(Call(ex, "read_file", {{"path", 5}})["error"], "missing required string argument: path");
  // The explicit length is needed because the data starts with a NUL, which would otherwise end
  // the string at once. The bytes are not valid UTF-8 either, and the read must still succeed.
  work.Write("bin", std::string("\x00\xff\xfe\x01", 4));
  EXPECT_EQ(Call(ex, "read_file", {{"path", "bin"}})["ok"], true);
}

TEST_F(FileToolsTest, ReadFileShrinksEscapedResults) {
  Executor ex = Make();
  work.Write("lt.txt", std::string(32000, '<'));
  // Execute is called directly because the limit applies to the serialized text, whose length is
  // lost once it is parsed.
  std::string text = ex.Execute(ctx, {"c", "read_file", {{"path", "lt.txt"}}});
  EXPECT_LE(text.size(), 40000u);
  auto r = *platform::ParseJSON(text);
  // 32000 -> 24000 -> 18000 -> 13500 -> 10125 -> 7593 -> 5694 bytes, six characters each when written.
  EXPECT_EQ(r["content"].get<std::string>().size(), 5694u);
  EXPECT_EQ(r["next_offset_bytes"], 5694);
  EXPECT_EQ(r["truncated"], true);
}

TEST_F(FileToolsTest, WriteAndReplace) {
  Executor ex = Make();
  // Empty content is a valid value, distinct from a missing argument, and the absent parent
  // directories are created on the way.
  auto empty = Call(ex, "write_file", {{"path", "deep/new/dir/empty.txt"}, {"content", ""}});
  EXPECT_EQ(empty["edit"], Json({{"kind", "add"}, {"path", "deep/new/dir/empty.txt"}, {"added", 0}, {"removed", 0},
                                 {"diff", ""}, {"truncated", false}}));
  EXPECT_TRUE(std::filesystem::exists(work.Join("deep/new/dir/empty.txt")));
  struct stat st {};
  ASSERT_EQ(stat(work.Join("deep/new/dir/empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The content may also be passed as text, one of the three names listed in the error checked
  // next.
  EXPECT_EQ(Call(ex, "write_file", {{"path", "t.txt"}, {"text", "x x x"}})["ok"], true);
  auto missing = Call(ex, "write_file", {{"path", "t.txt"}});
  EXPECT_EQ(missing["error"], "missing required string argument: content or text or body");

  // Finding no match is not an error: the count is zero and the diff is empty.
  auto none = Call(ex, "replace_in_file", {{"path", "t.txt"}, {"find", "q"}, {"replace", "y"}});
  EXPECT_EQ(none["replacements"], 0);
  EXPECT_EQ(none["edit"]["kind"], "update");
  EXPECT_EQ(none["edit"]["diff"], "");
  auto first = Call(ex, "replace_in_file", {{"path", "t.txt"}, {"find", "x"}, {"replace", "y"}});
  EXPECT_EQ(first["replacements"], 1);
  EXPECT_EQ(*platform::ReadFile(work.Join("t.txt")), "y x x");
  EXPECT_EQ(first["edit"]["diff"], "@@\n1 -x x x\n1 +y x x");
  // The previous step left "y x x", so two matches remain for all to replace.
  auto all = Call(ex, "replace_in_file", {{"path", "t.txt"}, {"find", "x"}, {"replace", "zz"}, {"all", true}});
  EXPECT_EQ(all["replacements"], 2);
  EXPECT_EQ(*platform::ReadFile(work.Join("t.txt")), "y zz zz");
  // An empty search string is rejected with the same message as an absent one.
  EXPECT_EQ(Call(ex, "replace_in_file", {{"path", "t.txt"}, {"find", ""}})["error"], "missing required string argument: find");
  EXPECT_EQ(Call(ex, "replace_in_file", {{"path", "gone.txt"}, {"find", "a"}})["error"],
            "open " + work.Join("gone.txt") + ": no such file or directory");
}

TEST_F(FileToolsTest, WritesRefuseWhatIsNotARegularFile) {
  ExecutorOptions with_dev = Options();
  // With /dev writable, the root policy no longer rules out /dev/null, so its refusal has to come
  // from the kind of file it is.
  with_dev.Policy.WritableRoots.push_back("/dev");
  Executor ex(std::move(with_dev));
  // Opening a FIFO normally blocks until the other end is opened, and nothing here opens it, so a
  // tool that did so would hang the test.
  ASSERT_EQ(::mkfifo(work.Join("fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(work.Join("dir"));
  for (const auto& [tool, path] : std::initializer_list<std::pair<std::string, std::string>>{
           {"write_file", "fifo"}, {"replace_in_file", "fifo"}, {"write_file", "dir"}, {"replace_in_file", "dir"},
           {"write_file", "/dev/null"}}) {
    // One argument set serves both tools, each being handed some keys meant for the other.
    auto r = Call(ex, tool, {{"path", path}, {"content", "x"}, {"find", "a"}, {"replace", "b"}});
    EXPECT_EQ(r["ok"], false) << tool << " " << path << ": " << r;
  }
  EXPECT_EQ(Call(ex, "write_file", {{"path", "fifo"}, {"content", "x"}})["error"],
            "write " + work.Join("fifo") + ": not a regular file");
}

TEST_F(FileToolsTest, ASwappedDirectoryCannotRedirectAWrite) {
  // The tool is stalled on a FIFO in sub while sub is swapped for a link to a directory outside the roots; the bytes
  // must not land there.
  Executor ex = Make();
  std::filesystem::create_directory(work.Join("sub"));
  const std::string fifo = work.Join("sub/target");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::jthread swapper([&] {
    platform::UniqueFd w;
    for (int i = 0; i < 300 && !w; ++i) {
      // A nonblocking open for writing fails until some reader has the FIFO open, so success
      // signals that the tool has reached it. After 300 tries 10 ms apart, about three seconds,
      // the swap goes ahead regardless.
      w.Reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The directory must be moved away first, since the link takes over its name.
    std::filesystem::rename(work.Join("sub"), work.Join("sub.old"));
    std::filesystem::create_directory_symlink(outside.path(), work.Join("sub"));
  });
  auto r = Call(ex, "write_file", {{"path", "sub/target"}, {"content", "escaped"}});
  // Joining here, not at scope exit, guarantees the swap is finished before the checks and the
  // second call.
  swapper.join();
  EXPECT_FALSE(std::filesystem::exists(outside.Join("target"))) << r;
  EXPECT_EQ(r["ok"], false) << r;
  // After the swap, the path resolves outside the roots and needs an approval, which is refused.
  answer = ApprovalDecision::DenyOnce;
  auto again = Call(ex, "write_file", {{"path", "sub/target"}, {"content", "escaped"}});
  EXPECT_EQ(again["ok"], false) << again;
  EXPECT_FALSE(std::filesystem::exists(outside.Join("target")));
}

TEST_F(FileToolsTest, DeepPathsFailWithoutCrashing) {
  Executor ex = Make();
  std::string deep;
  // Builds 80,000 bytes of path in 40,000 components, far past the system's path limit.
  for (int i = 0; i < 40000; ++i) deep += "a/";
  auto r = Call(ex, "write_file", {{"path", deep + "f"}, {"content", "x"}});
  EXPECT_EQ(r["ok"], false);
  // The message is cut to 200 characters because the error may repeat the huge path.
  EXPECT_NE(r.value("error", "").find("file name too long"), std::string::npos) << r.value("error", "").substr(0, 200);
  // This path is short overall, but a single 300-byte component exceeds the usual 255-byte name
  // limit.
  std::string name(300, 'n');
  r = Call(ex, "write_file", {{"path", "x/" + name + "/f"}, {"content", "x"}});
  EXPECT_NE(r.value("error", "").find("file name too long"), std::string::npos) << r;
  // A deep path within the limits is created.
  std::string fine;
  for (int i = 0; i < 200; ++i) fine += "b/";
  EXPECT_EQ(Call(ex, "write_file", {{"path", fine + "f"}, {"content", "x"}})["ok"], true);
  EXPECT_EQ(testing::ReadFileOrEmpty(work.Join(fine + "f")), "x");
}

TEST_F(FileToolsTest, ListFiles) {
  Executor ex = Make();
  work.Write("b/z.txt", "");
  work.Write("b/a.txt", "");
  work.Write("a.txt", "");
  // The link itself is listed, but hidden.txt behind it must not appear, so the walk does not
  // follow directory links.
  std::filesystem::create_directory_symlink(outside.path(), work.Join("link"));
  outside.Write("hidden.txt", "");
  auto all = Call(ex, "list_files", Json::object());
  EXPECT_EQ(all["path"], ".");
  EXPECT_EQ(all["entries"], Json({work.Join("a.txt"), work.Join("b"), work.Join("b/a.txt"), work.Join("b/z.txt"),
                                   work.Join("link")}));
  auto limited = Call(ex, "list_files", {{"max_entries", 2}});
  // The limit keeps the first entries in sorted order, whatever order the files were created in.
  EXPECT_EQ(limited["entries"], Json({work.Join("a.txt"), work.Join("b")}));
  // A limit of zero acts as one: b holds two files and only the first is returned.
  auto flat = Call(ex, "list_files", {{"path", "b"}, {"recursive", false}, {"max_entries", 0}});
  EXPECT_EQ(flat["entries"], Json({work.Join("b/a.txt")}));
}


TEST_F(FileToolsTest, AHardLinkedFileIsReplacedNeverWrittenThrough) {
  Executor ex = Make();
  // A workspace entry that is a second link to a file outside the workspace: the edit must not reach that file.
  std::string target = outside.Write("shadow.txt", "outside a");
  // A mode other than the 0644 given to new files shows whether the replacement copies the old
  // one.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct Case {
    const char* tool;
    Json args;
    const char* want;
  } cases[] = {
      {"write_file", {{"path", "linked.txt"}, {"content", "inside"}}, "inside"},
      {"replace_in_file", {{"path", "linked.txt"}, {"find", "a"}, {"replace", "b"}}, "outside b"},
  };
  for (const auto& c : cases) {
    // The previous case left a separate file under this name, and link fails if the name exists.
    // On the first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(work.Join("linked.txt"));
    ASSERT_EQ(::link(target.c_str(), work.Join("linked.txt").c_str()), 0);
    Json r = Call(ex, c.tool, c.args);
    EXPECT_EQ(r["ok"], true) << c.tool << ": " << r;
    EXPECT_EQ(testing::ReadFileOrEmpty(target), "outside a") << c.tool;
    EXPECT_EQ(testing::ReadFileOrEmpty(work.Join("linked.txt")), c.want) << c.tool;
    struct stat st {};
    ASSERT_EQ(::stat(work.Join("linked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.tool;  // the mode is kept
    // A link count of one shows that the name now refers to a new file, no longer sharing storage
    // with the target.
    EXPECT_EQ(st.st_nlink, 1u) << c.tool;
  }
  // Nothing but the file itself is left in the directory.
  std::vector<std::string> names;
  // Runs after both cases, so a temporary file left behind by either tool would show up as an
  // extra name.
  for (const auto& e : std::filesystem::directory_iterator(work.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"linked.txt"});
}

}  // namespace
}  // namespace skarnolith::tools
