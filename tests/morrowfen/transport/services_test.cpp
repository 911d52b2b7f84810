// The services on hand-made requests: the cases real git never sends.
#include <gtest/gtest.h>

#include <atomic>

#include "morrowfen/repository/repository.h"
#include "morrowfen/store/dir_store.h"
#include "morrowfen/transport/git_repo.h"
#include "morrowfen/transport/pack.h"
#include "morrowfen/transport/pktline.h"
#include "morrowfen/transport/ref_updates.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport {
namespace {

using repository::HashObject;
using skarnolith::testing::TempDir;

// Dereferences the result unchecked, so the payload has to fit into one packet.
std::string pkt(const std::string& payload) { return *EncodePacket(payload); }

// Builds a pack in memory. The writer needs the object count up front, then Start, the objects and
// Finish in that order. An empty list still gives a valid pack of 32 bytes, which the tests send
// when the request needs a pack but no new objects.
std::string packOf(const std::vector<std::pair<ObjectType, std::string>>& objects) {
  StringWriter out;
  PackWriter w(out, objects.size());
  EXPECT_TRUE(w.Start());
  for (const auto& [t, d] : objects) EXPECT_TRUE(w.Add(t, d));
  EXPECT_TRUE(w.Finish());
  return out.data();
}

// As the old id it means that the ref is to be created, as the new id that it is to be deleted.
const std::string kZero(40, '0');

// A store whose ref listing fails.
class ListFailingStore : public store::DirStore {
 public:
  using DirStore::DirStore;
  // The error text matters: the tests expect it word for word as the reason for refusing the
  // commands.
  Result<store::RefMap> ListRefs(const Context&) override { return std::unexpected(Error("listing refused")); }
};

// Gives each test an empty store in its own temporary directory and one small history: a commit,
// its tree and a blob. Members are initialised in the order they are declared, and each step uses
// the one before (tmp, store, repo; blob, blobID, tree, treeID, commit, commitID), so they must
// not be reordered.
class ReceivePack : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<store::DirStore> store = std::make_shared<store::DirStore>(tmp.path());
  std::shared_ptr<repository::Repository> repo = repository::Repository::Open(store, store);

  std::string blob = "hello\n";
  std::string blobID = HashObject(ObjectType::Blob, blob).Hex();
  // A tree entry is the mode, a space, the name, a NUL and then the 20 raw bytes of the id, not
  // its 40 hex digits. The NUL is added as a char since a literal would stop at it.
  std::string tree = std::string("100644 f") + '\0' + hexToRaw(blobID);
  std::string treeID = HashObject(ObjectType::Tree, tree).Hex();
  std::string commit = "tree " + treeID + "\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\n\nfirst\n";
  std::string commitID = HashObject(ObjectType::Commit, commit).Hex();

  // Turns two hex digits at a time into one byte, so "ff" becomes the byte 255. The input needs an
  // even number of digits.
  static std::string hexToRaw(const std::string& hex) {
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
  }
  // Runs one receive-pack request from start to end. A store passed as s takes the place of the
  // fixture's for the service, while repo keeps using the fixture's own; the special stores below
  // are therefore opened on the same directory. The output is handed back on failure too, because
  // a refused push still sends its report.
  Status serve(const std::string& input, std::string& output, store::ReceiveStore* s = nullptr) {
    StringReader r(input);
    BufferedReader in(r);
    StringWriter out;
    auto st = ServeReceivePack(Context::Background(), *repo, s ? *s : *store, in, out);
    output = out.data();
    return st;
  }
  // Builds the first command of a request, the one that carries the capabilities after a NUL.
  // Further commands in the same request are built with pkt and carry none. Without side-band
  // among the capabilities the report comes back as plain packets, which makes it easy to compare.
  std::string command(const std::string& oldID, const std::string& newID, const std::string& ref,
                      const std::string& caps = "report-status") {
    return pkt(oldID + " " + newID + " " + ref + '\0' + caps + "\n");
  }
  // Reads the ref's file directly instead of asking the code under test. A ref that is not there
  // gives an empty string, and a stored one ends in a newline.
  std::string ref(const std::string& name) { return skarnolith::testing::ReadFileOrEmpty(tmp.Join(name)); }
};

TEST_F(ReceivePack, StoresObjectsAndReports) {
  std::string out;
  auto st = serve(command(kZero, commitID, "refs/heads/main", "report-status side-band-64k") + "0000" +
                      packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}, {ObjectType::Blob, blob}}),
                  out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ref("refs/heads/main"), commitID + "\n");
  // Progress rides on side-band channel 2, the report on channel 1.
  std::string report = pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000";
  // There are two levels of framing. The report is a packet stream with its own flush, that stream
  // is wrapped whole in one channel 1 packet, and a second flush then ends the side-band.
  EXPECT_TRUE(out.ends_with(pkt("\x01" + report) + "0000")) << ::testing::PrintToString(out);
  // The literal is split because C is a hex digit: "\x02C" would be read as the single character
  // 0x2C. The S of "Storing" is no hex digit, so the next check needs no split.
  EXPECT_NE(out.find("\x02" "Checking objects: 100% (3/3), done.\n"), std::string::npos) << ::testing::PrintToString(out);
  EXPECT_NE(out.find("\x02Storing pack: 3 objects\n"), std::string::npos) << out;
  // One pack and its index, nothing loose.
  auto stored = store->List(Context::Background(), "objects");
  ASSERT_TRUE(stored);
  // Three objects were sent and two files exist, so the objects went into one pack with its index.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_TRUE((*stored)[0].starts_with("objects/pack/pack-") && (*stored)[0].ends_with(".idx"));
  EXPECT_TRUE(repo->ReloadPacks(Context::Background()));
  EXPECT_TRUE(repo->Object(Context::Background(), *ObjectId::Parse(blobID)));
}

TEST_F(ReceivePack, RefusesWhatWouldBreakTheRepository) {
  struct Case {
    std::string name;
    std::string input;
    std::string report;  // expected report without side-band
  };
  std::string full = packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}, {ObjectType::Blob, blob}});
  std::string badSum = full;
  // Flips one bit of the trailing checksum and leaves the objects intact, so nothing but the
  // checksum comparison can refuse this pack.
  badSum.back() ^= 1;
  std::string noTree = packOf({{ObjectType::Commit, commit}});
  const std::string race = kAnotherPushFirst;
  // A pack that cannot be read fails at "unpack", and its command gets the general "unpacker
  // error". In the other cases "unpack ok" is followed by a reason for the single ref. The
  // "outside" and "bad name" cases do send the blob they name, so the ref name is the sole ground
  // for refusal. The deletion carries no pack at all.
  const Case cases[] = {
      {"bad checksum", command(kZero, commitID, "refs/heads/main") + "0000" + badSum,
       pkt("unpack pack checksum mismatch\n") + pkt("ng refs/heads/main unpacker error\n") + "0000"},
      {"truncated", command(kZero, commitID, "refs/heads/main") + "0000" + full.substr(0, 40),
       pkt("unpack pack checksum mismatch\n") + pkt("ng refs/heads/main unpacker error\n") + "0000"},
      {"missing tree", command(kZero, commitID, "refs/heads/main") + "0000" + noTree,
       pkt("unpack ok\n") + pkt("ng refs/heads/main missing object " + treeID + "\n") + "0000"},
      {"missing new", command(kZero, blobID, "refs/tags/t") + "0000" + packOf({}),
       pkt("unpack ok\n") + pkt("ng refs/tags/t missing object " + blobID + "\n") + "0000"},
      {"outside", command(kZero, blobID, "refs/notes/x") + "0000" + packOf({{ObjectType::Blob, blob}}),
       pkt("unpack ok\n") + pkt("ng refs/notes/x ref is outside refs/heads/ and refs/tags/\n") + "0000"},
      {"bad name", command(kZero, blobID, "refs/tags/a..b") + "0000" + packOf({{ObjectType::Blob, blob}}),
       pkt("unpack ok\n") + pkt("ng refs/tags/a..b invalid ref name\n") + "0000"},
      {"delete missing", command(blobID, kZero, "refs/heads/gone") + "0000",
       pkt("unpack ok\n") + pkt("ng refs/heads/gone " + race + "\n") + "0000"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto st = serve(c.input, out);
    // The call fails although the client receives a full report, so a caller cannot take a written
    // report as success.
    EXPECT_FALSE(st) << c.name;
    EXPECT_EQ(out, c.report) << c.name;
    // The cases share one store. These checks also make sure that a refused push leaves nothing
    // behind that could change the outcome of the next case.
    EXPECT_EQ(ref("refs/heads/main"), "") << c.name;
    auto stored = store->List(Context::Background(), "objects");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty()) << c.name << ": a refused push stores nothing";
  }
}

TEST_F(ReceivePack, ValidatesCommandsAgainstTheRefs) {
  std::string out;
  std::string pack = packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}, {ObjectType::Blob, blob}});
  ASSERT_TRUE(serve(command(kZero, commitID, "refs/heads/main") + "0000" + pack, out));
  // This commit has no parent line, so main at the first commit cannot be fast-forwarded to it. It
  // reuses the stored tree, which lets secondPack hold the commit alone.
  std::string second = "tree " + treeID + "\nauthor A <a@b> 2 +0000\ncommitter A <a@b> 2 +0000\n\nunrelated\n";
  std::string secondID = HashObject(ObjectType::Commit, second).Hex();
  std::string secondPack = packOf({{ObjectType::Commit, second}});

  // Creating an existing branch, a non-fast-forward update and a free tag in one push.
  auto st = serve(command(kZero, commitID, "refs/heads/main") + pkt(commitID + " " + secondID + " refs/heads/main\n") +
                      pkt(kZero + " " + secondID + " refs/tags/t\n") + "0000" + secondPack,
                  out);
  // One refused command is enough to fail the call, even though the tag in the same push was
  // written.
  EXPECT_FALSE(st);
  const std::string race = kAnotherPushFirst;
  // Without atomic, commands are judged one by one and reported in the order they were sent. The
  // accepted tag keeps the second commit in the store, and the requests below rely on that when
  // they send an empty pack.
  EXPECT_EQ(out, pkt("unpack ok\n") + pkt("ng refs/heads/main " + race + "\n") +
                     pkt("ng refs/heads/main non-fast-forward update\n") + pkt("ok refs/tags/t\n") + "0000");

  // Atomic: one failure keeps the other command from applying.
  st = serve(command(kZero, secondID, "refs/heads/x", "report-status atomic") + pkt(kZero + " " + commitID + " refs/heads/main\n") +
                 "0000" + packOf({}),
             out);
  EXPECT_FALSE(st);
  // refs/heads/x would have been fine by itself, so it gets the general atomic message, while
  // main, which already exists, keeps its own reason.
  EXPECT_EQ(out, pkt("unpack ok\n") + pkt("ng refs/heads/x atomic push failed\n") + pkt("ng refs/heads/main " + race + "\n") + "0000");
  EXPECT_EQ(ref("refs/heads/x"), "");

  // A push of deletions only reads no pack: what follows the commands is never looked at.
  ASSERT_TRUE(serve(command(secondID, kZero, "refs/tags/t") + "0000" + "not a pack", out));
  EXPECT_EQ(ref("refs/tags/t"), "");

  // A failed ref listing fails every command.
  auto failing = std::make_shared<ListFailingStore>(tmp.path());
  st = serve(command(commitID, kZero, "refs/heads/main") + pkt(kZero + " " + commitID + " refs/heads/y\n") + "0000" + packOf({}),
             out, failing.get());
  EXPECT_FALSE(st);
  // The pack was read without trouble, so "unpack ok" stays. The deletion and the creation both
  // get the text of the listing error.
  EXPECT_EQ(out, pkt("unpack ok\n") + pkt("ng refs/heads/main listing refused\n") + pkt("ng refs/heads/y listing refused\n") + "0000");
}

// Objects no ref reaches (loose objects an older push or an abandoned one left behind) are no history the refs
// reach: a push that names them, or builds on them, is refused while anything below them is missing.
TEST_F(ReceivePack, StoredObjectsNoRefReachesAreCheckedToTheBottom) {
  std::string out;
  // A refused push stores nothing.
  EXPECT_FALSE(serve(command(kZero, commitID, "refs/heads/main") + "0000" +
                         packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}}),
                     out));
  EXPECT_EQ(out, pkt("unpack ok\n") + pkt("ng refs/heads/main missing object " + blobID + "\n") + "0000");
  auto listed = store->List(Context::Background(), "objects");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The commit and its tree lie loose in the store, the blob does not.
  for (const auto& [type, data] : {std::pair{ObjectType::Commit, commit}, std::pair{ObjectType::Tree, tree}}) {
    // Written straight to the store, past receive-pack, since a push without the blob is refused
    // and would leave neither object there.
    ASSERT_TRUE(store->Write(Context::Background(), repository::LooseObjectPath(HashObject(type, data)),
                             repository::EncodeLooseObject(type, data)));
  }

  // The child brings a tree and blob of its own, so it is complete except for its parent. A check
  // that stopped at objects already in the store would accept it.
  std::string blob2 = "other\n";
  std::string tree2 = std::string("100644 g") + '\0' + hexToRaw(HashObject(ObjectType::Blob, blob2).Hex());
  std::string child = "tree " + HashObject(ObjectType::Tree, tree2).Hex() + "\nparent " + commitID +
                      "\nauthor A <a@b> 2 +0000\ncommitter A <a@b> 2 +0000\n\nchild\n";
  std::string childID = HashObject(ObjectType::Commit, child).Hex();
  const std::pair<std::string, std::string> cases[] = {
      // The leftover commit, named with an empty pack.
      {command(kZero, commitID, "refs/heads/main") + "0000" + packOf({}), "refs/heads/main"},
      // A complete commit of its own whose parent is the leftover.
      {command(kZero, childID, "refs/heads/child") + "0000" +
           packOf({{ObjectType::Commit, child}, {ObjectType::Tree, tree2}, {ObjectType::Blob, blob2}}),
       "refs/heads/child"},
      // A tag on the leftover commit.
      {command(kZero, commitID, "refs/tags/v1") + "0000" + packOf({}), "refs/tags/v1"},
  };
  for (const auto& [input, name] : cases) {
    EXPECT_FALSE(serve(input, out)) << name;
    // The missing id is the same in all three cases: the walk goes from the commit to its tree to
    // the absent blob, and for the child it first goes through the parent.
    EXPECT_EQ(out, pkt("unpack ok\n") + pkt("ng " + name + " missing object " + blobID + "\n") + "0000");
    EXPECT_EQ(ref(name), "") << name;
  }
  // Once the blob arrives, the same commit is whole.
  ASSERT_TRUE(serve(command(kZero, childID, "refs/heads/main") + "0000" +
                        packOf({{ObjectType::Commit, child}, {ObjectType::Tree, tree2}, {ObjectType::Blob, blob2},
                                {ObjectType::Blob, blob}}),
                    out))
      << out;
  // The pack held the missing blob but neither the old commit nor its tree. Those were taken from
  // the loose objects in the store.
  EXPECT_EQ(ref("refs/heads/main"), childID + "\n");
}

// Names only this store can hold, as S3 limits the length of a key.
class ShortKeyStore : public store::DirStore {
 public:
  using DirStore::DirStore;
  // Small enough for a test name to pass it by one byte: "refs/heads/" has 11 bytes, and 30 more
  // make 41.
  size_t MaxRefNameBytes() const override { return 40; }
};

TEST_F(ReceivePack, KeepsTheHeadBranchAndRefusesRefsGitWouldNotCreate) {
  std::string out;
  // Two branches on the same commit: main is the current one and must stay, master is there to be
  // deleted at the end. The push also stores the commit and tree that the cases below name with
  // empty packs.
  ASSERT_TRUE(serve(command(kZero, commitID, "refs/heads/main") + pkt(kZero + " " + commitID + " refs/heads/master\n") +
                        "0000" + packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}, {ObjectType::Blob, blob}}),
                    out));
  // Opened on the fixture's directory, so it sees the same refs and objects and differs in the
  // length limit alone.
  ShortKeyStore shortKeys(tmp.path());
  struct Case {
    std::string ref, input, failure;
    // Null means the fixture's own store, as in serve.
    store::ReceiveStore* store = nullptr;
  };
  const std::string longName = "refs/heads/" + std::string(30, 'n');
  // The commit and tree named here are already stored, so no case fails for a missing object. The
  // tree is refused because a branch has to name a commit; the same tree is accepted as a tag
  // further down.
  const Case cases[] = {
      {"refs/heads/main", command(commitID, kZero, "refs/heads/main") + "0000",
       "deletion of the current branch prohibited"},
      {"refs/heads/HEAD", command(kZero, commitID, "refs/heads/HEAD") + "0000" + packOf({}),
       "invalid ref name: a branch cannot be called HEAD"},
      {"refs/heads/t", command(kZero, treeID, "refs/heads/t") + "0000" + packOf({}),
       "trying to write non-commit object " + treeID + " to branch refs/heads/t"},
      {longName, command(kZero, commitID, longName) + "0000" + packOf({}),
       "ref name too long: 41 bytes where this repository allows 40", &shortKeys},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(serve(c.input, out, c.store)) << c.ref;
    EXPECT_EQ(out, pkt("unpack ok\n") + pkt("ng " + c.ref + " " + c.failure + "\n") + "0000");
  }
  EXPECT_EQ(ref("refs/heads/main"), commitID + "\n");
  // Tags may name any object; a branch other than HEAD's may go.
  ASSERT_TRUE(serve(command(kZero, treeID, "refs/tags/t") + "0000" + packOf({}), out)) << out;
  ASSERT_TRUE(serve(command(commitID, kZero, "refs/heads/master") + "0000", out)) << out;
  EXPECT_EQ(ref("refs/heads/master"), "");
}

// Another push creates refs/heads/feature/x just as this one writes refs/heads/feature.
class RacingStore : public store::DirStore {
 public:
  using DirStore::DirStore;
  // The real swap runs first, and the race is armed once refs/heads/feature has been written. An
  // empty newID is not a creation, so taking the ref back does not arm it.
  Status CompareAndSwapRef(const Context& ctx, std::string_view ref, std::string_view oldID,
                           std::string_view newID) override {
    auto st = DirStore::CompareAndSwapRef(ctx, ref, oldID, newID);
    if (st && ref == "refs/heads/feature" && !newID.empty()) raced = true;
    return st;
  }
  // From then on the listing of refs/heads/ also shows the clashing name. Nothing is written to
  // disk for it, so the rival branch exists in this answer alone.
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view dir) override {
    auto names = DirStore::List(ctx, dir);
    if (names && raced && dir == "refs/heads/") names->push_back("refs/heads/feature/x");
    return names;
  }
  bool raced = false;
};

TEST_F(ReceivePack, ACreationThatMeetsAClashingNameWrittenMeanwhileIsTakenBack) {
  std::string out;
  RacingStore racing(tmp.path());
  EXPECT_FALSE(serve(command(kZero, commitID, "refs/heads/feature") + "0000" +
                         packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}, {ObjectType::Blob, blob}}),
                     out, &racing));
  // Shows that the ref really was written. Without this check the empty ref at the end could also
  // mean that the push was refused before it wrote anything.
  ASSERT_TRUE(racing.raced);
  EXPECT_EQ(out, pkt("unpack ok\n") +
                     pkt("ng refs/heads/feature failed to update ref: another push created refs/heads/feature/x at "
                         "the same time; fetch and try again\n") +
                     "0000");
  // The two names cannot live side by side, as refs/heads/feature would have to be both a file and
  // a directory. The later check therefore has to undo the write.
  EXPECT_EQ(ref("refs/heads/feature"), "");
}

TEST_F(ReceivePack, RefusesMalformedRequests) {
  // In order: a ref that does not begin with refs/, a command without its new id, an id that is
  // not hex, a broken packet length, and push options closed by the delimiter 0001 where a flush
  // belongs.
  const std::pair<std::string, std::string> cases[] = {
      {pkt(kZero + " " + commitID + " HEAD\n") + "0000", "invalid receive-pack command \"" + kZero + " " + commitID + " HEAD\""},
      {pkt(kZero + " refs/heads/main\n") + "0000", "invalid receive-pack command \"" + kZero + " refs/heads/main\""},
      {pkt(kZero + " xyz refs/heads/main\n") + "0000", "invalid SHA-1 object id \"xyz\""},
      {"00zz", "invalid pkt-line length \"00zz\""},
      {command(kZero, commitID, "refs/heads/main", "push-options") + "0000" + pkt("opt") + "0001", "invalid push-options packet"},
  };
  for (const auto& [input, want] : cases) {
    std::string out;
    auto st = serve(input, out);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().message(), want);
    // A request that cannot be parsed gets no report at all, unlike a well-formed push that is
    // refused. The reason is found in the status alone.
    EXPECT_EQ(out, "");
  }
  std::string out;
  EXPECT_TRUE(serve("0000", out));  // only a flush: nothing to do
  EXPECT_EQ(out, "");
}

// Counts reads of stored objects.
class CountingStore : public store::DirStore {
 public:
  using DirStore::DirStore;
  // Counts paths under objects/ alone, so reading refs does not add to the total.
  Result<std::string> Read(const Context& ctx, std::string_view path) override {
    if (path.starts_with("objects/")) ++objectReads;
    return DirStore::Read(ctx, path);
  }
  // Atomic, so the count stays right even if reads come from several threads.
  std::atomic<int> objectReads{0};
};

// A push that changes one file of a wide tree checks the kept entries through the parent's tree, not one by one;
// an entry that nothing holds is still found missing.
TEST(ReceivePackConnectivity, KeptEntriesAreKnownFromTheParentTree) {
  // Uses the git program to build a history of 300 files with one change on top, so the packs are
  // ones that real git writes.
  TempDir tmp;
  std::string src = tmp.Join("src");
  testing::GitOut(tmp.path(), {"init", "-q", "-b", "main", "src"});
  for (int i = 0; i < 300; ++i) tmp.Write("src/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  testing::GitOut(src, {"add", "-A"});
  testing::GitOut(src, {"commit", "-q", "-m", "wide"});
  tmp.Write("src/f7", "changed\n");
  testing::GitOut(src, {"commit", "-q", "-am", "one change"});
  auto store = std::make_shared<CountingStore>(tmp.Join("store"));
  auto repo = repository::Repository::Open(store, store);
  // Sends the commands, a flush and the pack, and returns whether the push succeeded together with
  // its output. The error text is appended to that output, so a failed assertion shows both.
  auto push = [&](const std::string& cmds, const std::string& pack) {
    StringReader r(cmds + "0000" + pack);
    BufferedReader in(r);
    StringWriter out;
    auto st = ServeReceivePack(Context::Background(), *repo, *store, in, out);
    return std::make_pair(st.has_value(), out.data() + (st ? "" : "\nerror: " + st.error().message()));
  };
  // Cuts the id to its 40 digits, which drops the newline that git prints after it.
  std::string first = testing::GitOut(src, {"rev-parse", "main~1"}).substr(0, 40);
  std::string second = testing::GitOut(src, {"rev-parse", "main"}).substr(0, 40);
  // With --revs, git packs everything reachable from the revision on its input, so this first push
  // is complete. The NUL is made as a one-character string because a literal would end at it.
  auto created = push(pkt(kZero + " " + first + " refs/heads/main" + std::string(1, '\0') + "report-status\n"),
                      testing::GitOut(src, {"pack-objects", "--stdout", "--revs", "-q"}, first + "\n"));
  ASSERT_TRUE(created.first) << created.second;
  // Reset after the first push, so that the limit below covers the update alone.
  store->objectReads = 0;
  // Leaves out what main~1 already holds. A thin pack may contain deltas against objects it does
  // not include, so the receiver has to take those bases from its own store.
  std::string thin = testing::GitOut(src, {"pack-objects", "--stdout", "--revs", "--thin", "-q"}, "main\n^main~1\n");
  auto updated = push(pkt(first + " " + second + " refs/heads/main" + std::string(1, '\0') + "report-status\n"), thin);
  ASSERT_TRUE(updated.first) << updated.second;
  // The update keeps 299 of the 300 files. One read for each of them would go far past this limit.
  EXPECT_LT(store->objectReads.load(), 20);

  // The new tree without its new blob: nothing holds that entry, so the branch does not move to it.
  tmp.Write("src/f9", "changed too\n");
  testing::GitOut(src, {"commit", "-q", "-am", "another change"});
  std::string third = testing::GitOut(src, {"rev-parse", "main"}).substr(0, 40);
  std::string lost = testing::GitOut(src, {"rev-parse", "main:f9"}).substr(0, 40);
  // Without --revs, git packs exactly the ids on its input: here the commit and its root tree. The
  // new blob of f9 is left out on purpose.
  std::string partial = testing::GitOut(src, {"pack-objects", "--stdout", "-q"},
                                        third + "\n" + testing::GitOut(src, {"rev-parse", "main^{tree}"}));
  auto refused = push(pkt(second + " " + third + " refs/heads/main" + std::string(1, '\0') + "report-status\n"), partial);
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("ng refs/heads/main missing object " + lost), std::string::npos) << refused.second;
  // The branch still points at the second commit, so the refusal came before the ref was moved.
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(tmp.Join("store/refs/heads/main")), second + "\n");
}

// Builds on the receive-pack fixture and fills the store by a push before each test, so
// upload-pack serves what receive-pack really stored. If that push fails, the test body does not
// run.
class UploadPack : public ReceivePack {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_TRUE(serve(command(kZero, commitID, "refs/heads/main") + "0000" +
                          packOf({{ObjectType::Commit, commit}, {ObjectType::Tree, tree}, {ObjectType::Blob, blob}}),
                      out));
  }
  // The counterpart of serve: one whole request from a string, with the output handed back whether
  // or not the call succeeds.
  Status upload(const std::string& input, std::string& output) {
    StringReader r(input);
    BufferedReader in(r);
    StringWriter out;
    auto st = ServeUploadPack(Context::Background(), *repo, in, out);
    output = out.data();
    return st;
  }
};

TEST_F(UploadPack, NegotiatesWithNAKsAndSendsThePack) {
  std::string out;
  ASSERT_TRUE(upload("0000", out));  // the client only listed the refs
  EXPECT_EQ(out, "");

  ASSERT_TRUE(upload(pkt("want " + commitID + "\n") + "0000" + pkt("done\n"), out));
  ASSERT_TRUE(out.starts_with(pkt("NAK\n") + "PACK"));
  // The first NAK packet is eight bytes long, four for the length and four for "NAK\n". The search
  // starts behind it and makes sure that no second one follows.
  EXPECT_EQ(out.find("NAK", 8), std::string::npos);
  std::string pack = out.substr(8);
  int objects = 0;
  ASSERT_TRUE(DecodeReceivedPack(pack, {}, [&](const PackedObject&) -> Status {
    ++objects;
    return {};
  }));
  // The commit, its tree and its blob, as the client named nothing it already has.
  EXPECT_EQ(objects, 3);

  // Without multi_ack: a NAK for a flush while nothing is common, the first common have acknowledged, nothing
  // after done; the client holds everything already.
  std::string unknown(40, 'e');
  ASSERT_TRUE(upload(pkt("want " + commitID + " side-band\n") + "0000" + pkt("have " + unknown + "\n") + "0000" +
                         pkt("have " + commitID + "\n") + "0000" + pkt("done\n"),
                     out));
  // The unknown id followed by a flush gives the NAK, and the stored commit gives the ACK. The
  // second flush and "done" add nothing, so the pack data follows directly.
  std::string answers = pkt("NAK\n") + pkt("ACK " + commitID + "\n");
  ASSERT_TRUE(out.starts_with(answers)) << out;
  StringReader r(out.substr(answers.size()));
  BufferedReader in(r);
  std::string data;
  // Takes the side-band apart until its flush, skipping progress and joining the channel 1 data.
  // Plain side-band limits a packet to 1000 bytes with its four length digits, which is why they
  // are added in the check.
  while (true) {
    auto p = ReadPacket(in);
    ASSERT_TRUE(p);
    if (p->Kind == PacketKind::kFlush) break;
    EXPECT_LE(p->Payload.size() + 4, 1000u);
    if (p->Payload[0] == 2) continue;  // progress
    EXPECT_EQ(p->Payload[0], 1);
    data += p->Payload.substr(1);
  }
  // 12 bytes of header and 20 of SHA-1.
  EXPECT_EQ(data.size(), 32u);  // an empty pack: header and checksum

  auto missing = upload(pkt("want " + std::string(40, 'd') + "\n") + "0000" + pkt("done\n"), out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(store::ErrNotFound)) << missing.error().message();
}

// multi_ack_detailed with no-done: common commits acknowledged, "ready" once the want reaches one, and the pack
// after the flush without waiting for "done"; only the new commit travels (its tree is the common commit's).
TEST_F(UploadPack, AcknowledgesCommonCommitsAndStopsWhenReady) {
  // The child points at the same tree as its parent, so the commit is the one object that is new.
  std::string child = "tree " + treeID + "\nparent " + commitID + "\nauthor A <a@b> 2 +0000\ncommitter A <a@b> 2 +0000\n\nsecond\n";
  std::string childID = HashObject(ObjectType::Commit, child).Hex();
  std::string out;
  ASSERT_TRUE(serve(pkt(commitID + " " + childID + " refs/heads/main\0report-status\n") + "0000" +
                        packOf({{ObjectType::Commit, child}}),
                    out));
  std::string unknown(40, 'e');
  ASSERT_TRUE(upload(pkt("want " + childID + " multi_ack_detailed no-done ofs-delta\n") + "0000" +
                         pkt("have " + commitID + "\n") + pkt("have " + unknown + "\n") + "0000",
                     out));
  // The first have is common. It is also the parent of the want, so the next have is answered with
  // "ready" although its id is unknown. The flush gives the NAK, and because of no-done the final
  // ACK and the pack follow at once.
  std::string answers = pkt("ACK " + commitID + " common\n") + pkt("ACK " + unknown + " ready\n") + pkt("NAK\n") +
                        pkt("ACK " + commitID + "\n");
  ASSERT_TRUE(out.starts_with(answers)) << out;
  int objects = 0;
  ASSERT_TRUE(DecodeReceivedPack(out.substr(answers.size()), {}, [&](const PackedObject& o) -> Status {
    // Checks which object travels and not just how many: the parent, tree and blob must not be
    // sent again.
    EXPECT_EQ(o.OID.Hex(), childID);
    ++objects;
    return {};
  }));
  EXPECT_EQ(objects, 1);
}

}  // namespace
}  // namespace morrowfen::transport
