/*
 * Checks how Python files in a workspace's tools directory become tools a model can call.
 * Discovery runs each file's skarnolith_tool function to learn its name, description and
 * parameters, the catalogue turns the result into declarations, and the executor passes the
 * arguments to the file's run function and shapes what it returns. The first tests work on plain
 * definitions; the later ones write real files into a temporary workspace and go through
 * discovery, catalogue and executor. A trust decision stands before discovery, because reading the
 * metadata already executes code from the checkout. Tests set cfg and `answer` before the calls
 * that depend on them.
 */
#include "tools/python_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/strings.h"
#include "process/confine.h"
#include "support/confine_support.h"
#include "tools/catalogue.h"
#include "tools/workspace_trust.h"
#include "tools_fixture.h"

namespace skarnolith::tools {
namespace {

using platform::Json;

// Returns the source of a marker function. `returned` is pasted in as a Python expression, so a
// JSON object of strings works as a dict, while "[1, 2]" or "{'set'}" deliberately gives a value
// of the wrong kind.
std::string Marker(const std::string& returned) { return "def skarnolith_tool():\n    return " + returned + "\n"; }

// Keeps the order of the definitions, so comparing the names also checks the order of discovery.
std::vector<std::string> DefinitionNames(const std::vector<PythonDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

TEST(PythonDeclarations, SchemaRules) {
  Json reason = ReasonSchema();
  // `parameters` is the schema as a tool file declares it, `want` the one offered to the model.
  struct Case {
    const char* name;
    Json parameters;
    Json want;
  } cases[] = {
      {"required_gets_reason_last",
       Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
       Json{{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}, {"reason", reason}}},
            {"required", {"path", "reason"}},
            {"additionalProperties", false}}},
      {"listed_reason_keeps_the_list",
       Json::parse(R"({"type":"object","properties":{},"required":["reason","x"]})"),
       Json{{"type", "object"},
            {"properties", {{"reason", reason}}},
            {"required", {"reason", "x"}},
            {"additionalProperties", false}}},
      {"additional_properties_true_stays",
       Json::parse(R"({"type":"object","additionalProperties":true})"),
       Json{{"type", "object"},
            {"properties", {{"reason", reason}}},
            {"required", {"reason"}},
            {"additionalProperties", true}}},
      {"own_reason_replaced_odd_members_repaired",
       Json::parse(R"({"type":"array","properties":[1],"required":"path","title":"t"})"),
       Json{{"type", "object"},
            {"properties", {{"reason", reason}}},
            {"required", {"reason"}},
            {"title", "t"},
            {"additionalProperties", false}}},
      {"own_reason_property_replaced",
       Json::parse(R"({"properties":{"reason":{"type":"integer"}}})"),
       Json{{"type", "object"},
            {"properties", {{"reason", reason}}},
            {"required", {"reason"}},
            {"additionalProperties", false}}},
  };
  // "reason" is appended to the required list only when it is not there yet: ["path"] becomes
  // ["path","reason"], while ["reason","x"] keeps its order. Members of the wrong kind, such as a
  // string for "required", are replaced, and an unrelated one like "title" is kept. A "reason"
  // property the tool declares itself gives way to the shared one.
  for (const auto& c : cases) {
    PythonDefinition def{c.name, "d", "/w/tools/x.py", c.parameters};
    Json decl = PythonDeclarations({def});
    ASSERT_EQ(decl.size(), 1u);
    EXPECT_EQ(decl[0], (Json{{"type", "function"}, {"name", c.name}, {"description", "d"}, {"parameters", c.want}}))
        << c.name;
    // The reason is added to a copy, so the same definition can be declared again without piling
    // up changes.
    EXPECT_EQ(def.Parameters, c.parameters) << "the definition itself is untouched";
  }
}

// exec_command clashes with a built-in tool and the second `twin` with the first. In both cases
// the earlier owner of the name wins.
TEST(PythonDeclarations, TakenNamesAreLeftOutWithADebugLine) {
  std::vector<PythonDefinition> defs = {{"exec_command", "d", "/w/tools/a.py", Json::object()},
                                        {"aws_tool", "d", "/w/tools/b.py", Json::object()},
                                        {"twin", "first", "/w/tools/c.py", Json::object()},
                                        {"twin", "second", "/w/tools/d.py", Json::object()}};
  std::vector<std::string> lines;
  Json decl = PythonDeclarations(defs, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(Names(decl), (std::vector<std::string>{"aws_tool", "twin"}));
  EXPECT_EQ(decl[1]["description"], "first");
  // One line for each definition left out, in the order of the definitions.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("`exec_command`"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/w/tools/d.py"), std::string::npos) << lines[1];
}

TEST(PythonNames, Validity) {
  // The last name here has 64 characters and is accepted; the last one in the list of bad names
  // has 65 and is refused.
  for (const char* ok : {"a", "_x", "Tool_9", "x123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(ValidLocalToolName(ok)) << ok;
  }
  // "ä" is a letter but not an ASCII one, so it is refused as well.
  for (const char* bad : {"", "9lives", "a-b", "a b", "ä", "x1234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(ValidLocalToolName(bad)) << bad;
  }
}

class PythonToolsTest : public ToolsTest {
 protected:
  // Writes into the directory that discovery reads and returns the full path, which tests need for
  // error texts and file times. Writing the same name again replaces the tool.
  std::string Tool(const std::string& file, const std::string& body) { return work.Write("tools/" + file, body); }
};

TEST_F(PythonToolsTest, DiscoveryFindsDeclaredToolsOnly) {
  // With no tool file written yet, the result is an empty list and not an error.
  auto none = DiscoverPythonTools(ctx, work.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Having a run function is not enough: without the marker the file is passed over and causes no
  // error.
  Tool("a.py", "def run(args):\n    return 'a'\n");
  Tool("b.py", Marker(R"({"name": "beta", "description": "B", "parameters": {"type": "object"}})"));
  Tool("c.txt", Marker(R"({"name": "gamma", "description": "C"})"));
  // No name is given, so the file name without its extension becomes the tool name. The list given
  // as parameters is replaced by an empty object schema, checked at the end of this test.
  Tool("report.py", Marker(R"({"description": "R", "parameters": [1]})"));
  // Only the marker runs: the module's failing import and its other code never do.
  Tool("imports.py", "import no_such_module\nraise SystemExit(9)\n" +
                         Marker(R"({"name": "imports", "description": "I"})"));
  // A marker inside a class does not count; it has to be defined at the top level of the module.
  Tool("nested.py", "class K:\n" + std::string("    def skarnolith_tool():\n        return {}\n"));
  // The extension is compared with its case, so .PY is not picked up.
  Tool("upper.PY", Marker(R"({"name": "upper", "description": "U"})"));
  // A directory whose name ends in .py is neither read as a file nor searched for files.
  Tool("dir.py/inner.py", Marker(R"({"name": "inner", "description": "X"})"));

  auto defs = DiscoverPythonTools(ctx, work.path());
  ASSERT_TRUE(defs) << defs.error().message();
  // The order does not follow creation: report.py was written before imports.py and comes after
  // it.
  EXPECT_EQ(DefinitionNames(*defs), (std::vector<std::string>{"beta", "imports", "report"}));
  EXPECT_EQ((*defs)[0].Path, work.Join("tools/b.py"));
  EXPECT_EQ((*defs)[0].Description, "B");
  EXPECT_EQ((*defs)[2].Parameters, (Json{{"type", "object"}, {"properties", Json::object()}}));
}

TEST_F(PythonToolsTest, OneBrokenFileFailsTheWholeDiscovery) {
  // `error` is a part of the expected message; {path} in it stands for the full path of the broken
  // file, known only once the file is written.
  struct Case {
    std::string file, body, error;
  } cases[] = {
      {"9lives.py", Marker(R"({"description": "d"})"),
       "invalid Python tool name `9lives`; use ASCII letters, numbers, and underscores"},
      {"named.py", Marker(R"({"name": "bad-name", "description": "d"})"),
       "invalid Python tool name `bad-name`; use ASCII letters, numbers, and underscores"},
      {"nodesc.py", Marker(R"({"name": "nodesc", "description": ""})"), "Python tool `nodesc` missing description"},
      {"list.py", Marker("[1, 2]"), "cannot decode array into an object"},
      {"syntax.py", "def skarnolith_tool(:\n", "parse Python tool metadata in {path}: exit status 1"},
      {"raises.py", "def skarnolith_tool():\n    raise ValueError('no')\n",
       "parse Python tool metadata in {path}: exit status 1"},
      {"notjson.py", Marker("{'set'}"), "parse Python tool metadata in {path}: exit status 1"},
      // Megabytes of output are cut while read and then fail to parse.
      {"noisy.py", "def skarnolith_tool():\n    print('x' * 5000000)\n    return {'description': 'd'}\n", "invalid"},
  };
  // The rows fail at different stages: a bad name (taken from the file name or declared), an empty
  // description, metadata that is valid JSON but no object, and a Python process that exits with
  // status 1. A set belongs to the last group because Python cannot write it as JSON.
  for (const auto& c : cases) {
    // Each row gets its own workspace, since a broken file left over from the row before would
    // fail discovery by itself.
    testing::TempDir ws;
    // A working tool lies beside the broken one, which shows that discovery gives up as a whole
    // and does not return the good part.
    ws.Write("tools/a_good.py", Marker(R"({"name": "good", "description": "d"})"));
    std::string path = ws.Write("tools/" + c.file, c.body);
    auto defs = DiscoverPythonTools(ctx, ws.path());
    ASSERT_FALSE(defs) << c.file;
    std::string want = platform::ReplaceAll(c.error, "{path}", path);
    EXPECT_NE(defs.error().message().find(want), std::string::npos) << c.file << ": " << defs.error().message();
  }
}

TEST_F(PythonToolsTest, ALoopingMarkerEndsAtItsDeadline) {
  std::string path = Tool("loop.py", "def skarnolith_tool():\n    while True:\n        pass\n");
  // The loop never ends by itself, so only the 300 ms limit passed here can stop it.
  auto defs = DiscoverPythonTools(ctx, work.path(), std::chrono::milliseconds(300));
  ASSERT_FALSE(defs);
  // The message names the file and reports the deadline, not an exit status as for a marker that
  // fails.
  EXPECT_EQ(defs.error().message(), "parse Python tool metadata in " + path + ": context deadline exceeded");
}

// The marker appends one "x" to a file each time it runs, so the length of that file counts the
// executions.
TEST_F(PythonToolsTest, UnchangedFilesAreReadOnceAndChangesAreSeen) {
  std::string runs = work.Join("runs");
  // "one" and "two" have the same length, so both versions of the tool have the same size.
  auto body = [&](const std::string& description) {
    return "def skarnolith_tool():\n    open(" + platform::Quote(runs) + ", 'a').write('x')\n    return {'description': " +
           platform::Quote(description) + "}\n";
  };
  std::string path = Tool("counted.py", body("one"));
  for (int i = 0; i < 3; ++i) {
    auto defs = DiscoverPythonTools(ctx, work.path());
    ASSERT_TRUE(defs) << defs.error().message();
    ASSERT_EQ(defs->size(), 1u);
    EXPECT_EQ((*defs)[0].Description, "one");
  }
  // Three discoveries and a single run: the other two took the metadata from the first.
  EXPECT_EQ(testing::ReadFileOrEmpty(runs), "x");

  // Same size, same modification time: the change time still tells the new version apart.
  struct stat before {};
  // The times must be read before the file is rewritten, because they are put back afterwards.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Tool("counted.py", body("two"));
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Restores the modification time. The system updates the change time by itself on this call and
  // offers no way to set it here, so it remains as the sign of a new version.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto defs = DiscoverPythonTools(ctx, work.path());
  ASSERT_TRUE(defs) << defs.error().message();
  EXPECT_EQ((*defs)[0].Description, "two");
  // Exactly one more run, for the new version.
  EXPECT_EQ(testing::ReadFileOrEmpty(runs), "xx");
}

// zeta.py is written first but listed after alpha.py, so the Python tools come in name order,
// between aws_cli and the goal tools.
TEST_F(PythonToolsTest, CatalogueOrderAndPlanMode) {
  Tool("zeta.py", Marker(R"({"description": "Z"})"));
  Tool("alpha.py", Marker(R"({"description": "A", "parameters": {"properties": {"q": {"type": "string"}}}})"));
  testing::TempDir bin;
  std::string aws = bin.Write("aws", "#!/bin/sh\nexit 0\n");
  ::chmod(aws.c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));

  // Plan mode drops write_file and replace_in_file but keeps the Python tools.
  EXPECT_EQ(Names(Specs(ctx, model::kModePlan, &cfg, work.path())),
            (std::vector<std::string>{"exec_command", "write_stdin", "read_file", "list_files", "aws_cli", "alpha",
                                      "zeta", "get_goal", "create_goal", "update_goal"}));
  // Without a configuration nothing says the tools are trusted.
  EXPECT_EQ(Names(Specs(ctx, model::kModeDefault, nullptr, work.path())),
            (std::vector<std::string>{"exec_command", "write_stdin", "read_file", "write_file", "replace_in_file",
                                      "list_files", "get_goal", "create_goal", "update_goal"}));
  // In the default mode six built-in tools come first, so index 6 is aws_cli and index 7 is alpha.
  auto specs = Specs(ctx, model::kModeDefault, &cfg, work.path());
  EXPECT_EQ(specs[6]["parameters"]["required"], Json({"reason", "use_case", "args"}));
  EXPECT_EQ(specs[6]["parameters"]["properties"]["args"],
            (Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}}));
  EXPECT_EQ(specs[7]["parameters"]["properties"]["q"], Json({{"type", "string"}}));

  // A broken file hides every Python tool, silently.
  Tool("broken.py", Marker("[]"));
  // Ten are left: six built-in tools, aws_cli and three goal tools. The valid alpha and zeta
  // disappear along with the broken file.
  EXPECT_EQ(Names(Specs(ctx, model::kModeDefault, &cfg, work.path())).size(), 10u);
}

TEST_F(PythonToolsTest, ACheckoutsToolsRunOnlyOnceTrustedAsTheyStand) {
  // Turns off the general trust, so that the tools depend on the answer given for this workspace.
  cfg.TrustWorkspaceTools = false;
  // The marker leaves a trace: any discovery of this file runs the checkout's code.
  std::string trace = outside.Join("ran");
  // The path is written as a JSON string, which Python reads as a string literal.
  std::string marker = "def skarnolith_tool():\n    open(" + platform::WriteJSON(Json(trace)) +
                       ", 'a').write('x')\n    return {'description': 'Probe'}\n";
  Tool("probe.py", marker);
  // Asks through the catalogue, the way a model would get the tools. If the trust check came after
  // discovery, this call would already leave the trace.
  auto offered = [&] {
    auto names = Names(Specs(ctx, model::kModeDefault, &cfg, work.path()));
    return std::find(names.begin(), names.end(), "probe") != names.end();
  };
  // A failed ASSERT inside a lambda ends only the lambda, so the test itself would go on.
  auto confirm = [&](Executor& ex) { ASSERT_TRUE(ex.ConfirmWorkspaceTools(ctx)); };

  EXPECT_FALSE(offered());
  Executor ex = Make();
  // Knowing the name does not help: a direct call is refused as well while the tools are not
  // trusted.
  EXPECT_EQ(Call(ex, "probe", Json::object())["ok"], false);
  Executor silent = Make("", false);
  confirm(silent);  // no one to ask (the one-shot run): nothing asked, nothing trusted
  EXPECT_FALSE(offered());
  // Covers all the steps so far: listing, calling by name and confirming with no one to ask ran
  // none of the checkout's code.
  EXPECT_FALSE(std::filesystem::exists(trace));

  answer = ApprovalDecision::AllowAlways;
  confirm(ex);
  // The count of one also shows that neither the refused call nor the silent executor raised a
  // request.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, kKindWorkspaceTools);
  EXPECT_EQ(asked[0].Command, "This workspace provides 1 Python tool: run them?\ntools/probe.py");
  EXPECT_TRUE(cfg.ProjectProfiles[work.path()].PythonTools->starts_with("trusted "));
  EXPECT_TRUE(offered());
  confirm(ex);
  EXPECT_EQ(asked.size(), 1u);  // answered for these files

  // An edited file, or a new one, is a different checkout: asked again, and off until then.
  Tool("probe.py", marker + "# changed\n");
  // The added comment changes nothing in what the tool does. The new content alone is enough to
  // withdraw the trust.
  EXPECT_FALSE(offered());
  answer = ApprovalDecision::DenyOnce;
  confirm(ex);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(offered());
  confirm(ex);
  EXPECT_EQ(asked.size(), 2u);  // a refusal holds for this process
  // A new file makes a different set of tools, so the refusal above no longer applies and the
  // question is put again.
  Tool("other.py", Marker("{'description': 'Other'}"));
  answer = ApprovalDecision::AllowOnce;
  confirm(ex);
  ASSERT_EQ(asked.size(), 3u);
  // The files are listed by name and relative to the workspace, and the request covers all of
  // them, not just the new one.
  EXPECT_EQ(asked[2].Command, "This workspace provides 2 Python tools: run them?\ntools/other.py\ntools/probe.py");
  EXPECT_TRUE(offered());

  // "Allow Always" was stored in the profile; "Allow Once" and "Deny Once" were not.
  auto saved = config::LoadOrBootstrap();
  ASSERT_TRUE(saved) << saved.error().message();
  model::Config fresh = *saved;
  // The stored value is still the grant for the first version of probe.py. The files have changed
  // since, so a freshly loaded configuration does not trust them, although cfg offers them after
  // "Allow Once".
  EXPECT_EQ(fresh.ProjectProfiles[work.path()].PythonTools, cfg.ProjectProfiles[work.path()].PythonTools);
  EXPECT_FALSE(WorkspaceToolsTrusted(&fresh, work.path()));
}

TEST_F(PythonToolsTest, CallsAndAnswerShaping) {
  // One tool with many ways to answer, picked by `kind`. Its declared name `shape` is used for the
  // calls, not the file name.
  Tool("tools.py", R"(import json, os, sys

def skarnolith_tool():
    return {"name": "shape", "description": "answers as asked"}

def run(args):
    kind = args.get("kind")
    if kind == "word":
        return "done"
    if kind == "failed":
        return {"ok": False, "error": "nope", "tool": "other"}
    if kind == "list":
        return [1, "two"]
    if kind == "noise":
        sys.stderr.write("warming up\n")
        sys.stderr.flush()
        return {"ok": True}
    if kind == "raise":
        raise RuntimeError("tool broke")
    if kind == "exit":
        print("partial")
        sys.stdout.flush()
        os._exit(4)
    if kind == "flood":
        sys.stdout.write("x" * 5000000)
        return ""
    if kind == "where":
        return {"cwd": os.getcwd(), "stdin": sys.stdin.read(), "region": os.environ.get("AWS_REGION"),
                "size": len(args.get("big", ""))}
    return args
)");
  // Set before the executor is made; the "where" case expects the tool to see it as AWS_REGION.
  cfg.AWSRegion = "eu-west-3";
  Executor ex = Make();
  struct Case {
    Json args;
    Json want;
  } cases[] = {
      {{{"kind", "word"}}, {{"ok", true}, {"output", "done"}, {"tool", "shape"}}},
      {{{"kind", "failed"}}, {{"ok", false}, {"error", "nope"}, {"tool", "shape"}}},
      {{{"kind", "list"}}, Json::array({1, "two"})},
      {{{"kind", "noise"}}, {{"ok", true}, {"output", "warming up\n{\"ok\": true}"}, {"tool", "shape"}}},
      {{{"kind", "exit"}}, {{"ok", false}, {"error", "Python tool failed: partial"}}},
      {{{"kind", "where"}, {"big", std::string(300000, 'b')}},
       {{"ok", true}, {"cwd", work.path()}, {"stdin", ""}, {"region", "eu-west-3"}, {"size", 300000}, {"tool", "shape"}}},
      {{{"kind", "echo"}, {"n", 1}}, {{"kind", "echo"}, {"n", 1}, {"ok", true}, {"tool", "shape"}}},
  };
  // A returned string becomes "output". An object keeps its own "ok" or gets true, and "tool" is
  // always overwritten with the real name, so "other" turns into "shape". A list passes unchanged.
  // Text on stderr precedes the result, so the two together no longer form JSON and become plain
  // output. The 300000 characters of "big" arrive whole while the tool finds its stdin empty.
  for (const auto& c : cases) EXPECT_EQ(Call(ex, "shape", c.args), c.want) << c.args.dump().substr(0, 80);

  // Megabytes of output are cut while they are read, then bounded like every answer.
  Json flood = Call(ex, "shape", {{"kind", "flood"}});
  EXPECT_EQ(flood["truncated"], true);
  // The tool writes 5000000 bytes, but fewer than 2 MiB (2097152) are counted. The rest was
  // dropped while reading, so memory use does not grow with the output.
  EXPECT_LT(flood["original_bytes"].get<int64_t>(), 2 * (1 << 20)) << flood["original_bytes"];

  Json raised = Call(ex, "shape", {{"kind", "raise"}});
  std::string error = raised["error"];
  // The middle of a traceback holds paths that differ between machines, so only its start and its
  // end are compared.
  EXPECT_TRUE(error.starts_with("Python tool failed: Traceback (most recent call last):")) << error;
  EXPECT_TRUE(error.ends_with("RuntimeError: tool broke")) << error;

  EXPECT_EQ(Call(ex, "missing", Json::object()), (Json{{"ok", false}, {"error", "unknown local tool `missing`"}}));
  Tool("zz.py", Marker(R"({"description": ""})"));
  // The call goes through discovery again, so a broken zz.py added in between also stops the
  // healthy `shape`, which worked a moment ago.
  EXPECT_EQ(Call(ex, "shape", {{"kind", "word"}}),
            (Json{{"ok", false}, {"error", "Python tool `zz` missing description"}}));
}

TEST_F(PythonToolsTest, WhereTheNetworkNeedsApprovalEachConnectionIsDecided) {
  if (!process::NetworkIsolationAvailable()) GTEST_SKIP() << "no network namespaces here";
  // Counts the connections that really arrive, so the test does not rely on the tool's own report.
  testing::Listener trap;
  // The tool tries two ways out: a direct socket and an HTTP request through the proxy. With
  // no_proxy still set, the second could skip the proxy and would test nothing new.
  Tool("net.py", R"(import os, socket, urllib.request

def skarnolith_tool():
    return {"name": "net", "description": "connects"}

def run(args):
    out = {}
    # Ask the proxy for this machine's loopback, which stands in for an outside host here.
    os.environ.pop("no_proxy", None)
    os.environ.pop("NO_PROXY", None)
    try:
        socket.create_connection(("127.0.0.1", args["port"]), timeout=5)
        out["socket"] = "connected"
    except OSError as e:
        out["socket"] = "refused"
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/" % args["port"], timeout=5)
        out["proxy"] = "connected"
    except Exception as e:
        out["proxy"] = str(e)
    return out
)");
  answer = ApprovalDecision::DenyOnce;
  Executor ex = Make("gapped");
  Json r = Call(ex, "net", {{"port", trap.port()}});
  // The direct socket fails without a question, as the single request below shows.
  EXPECT_EQ(r["socket"], "refused") << r;
  // The proxy passes the user's denial on to the tool as HTTP status 403.
  EXPECT_NE(r.value("proxy", "").find("403"), std::string::npos) << r;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Command, "workspace Python tool `net`");
  EXPECT_EQ(trap.Accepted(), 0);
}

TEST_F(PythonToolsTest, CallEndsWithItsContext) {
  Tool("slow.py", Marker(R"({"description": "sleeps"})") + "def run(args):\n    import time\n    time.sleep(300)\n");
  Executor ex = Make();
  // With the metadata unread, the 500 ms could run out during discovery and give its error instead
  // of the one for the call.
  ASSERT_TRUE(DiscoverPythonTools(ctx, work.path()));  // the metadata is known before the short call starts
  auto short_ctx = platform::Context::WithTimeout(ctx, std::chrono::milliseconds(500));
  // Calls Execute directly, because the context with the short deadline has to be passed in.
  auto r = platform::ParseJSON(ex.Execute(short_ctx, model::ToolCall{"c1", "slow", Json::object()}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"ok", false}, {"error", "context deadline exceeded"}}));
}


TEST_F(PythonToolsTest, AToolThatWritesChangesNothingInPlanMode) {
  Tool("scribble.py", Marker(R"({"name": "scribble", "description": "writes"})") +
                          "def run(args):\n    open('made.txt', 'w').write('x')\n    return 'wrote'\n");
  ExecutorOptions plan = Options();
  plan.Mode = model::kModePlan;
  Executor ex(std::move(plan));
  Json r = Call(ex, "scribble", Json::object());
  // Plan mode offers Python tools, so leaving them out of the list would not protect the
  // workspace; the write itself must fail.
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_FALSE(std::filesystem::exists(work.Join("made.txt")));
  // Outside Plan mode the same tool writes.
  Executor open = Make();
  // The counter-check: the script does work, so the failure above comes from Plan mode and not
  // from the tool.
  EXPECT_EQ(Call(open, "scribble", Json::object())["output"], "wrote");
  EXPECT_TRUE(std::filesystem::exists(work.Join("made.txt")));
}

}  // namespace
}  // namespace skarnolith::tools
