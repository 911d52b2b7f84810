// aws_tool, aws_cli and the Python tools' skarnolith_aws module with the real AWS command-line interface against
// moto on loopback, and their signed requests through this program against the fixture's signature-checking server.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "security/policy.h"
#include "support/aws_fixture.h"
#include "support/test_support.h"
#include "tools/executor.h"

namespace skarnolith {
namespace {

using platform::Json;

// Environment, workspace and configuration are new for each test, but the fixture comes from a
// shared accessor and is held by a plain pointer that the test does not free. Resources left in
// moto by one test can therefore show up in another, which is why the tests use random names and
// look for their own entry in a list instead of counting.
class AwsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    fixture = testing::SharedAwsFixture(&error);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with a null fixture.
    ASSERT_NE(fixture, nullptr) << error;
    fixture->Apply(env);
    // Every service the command-line interface calls goes to moto.
    env.Set("AWS_ENDPOINT_URL", fixture->StsURL());
    cfg.AWSAccessKeyID = "AKIDCLI";
    cfg.AWSSecretAccessKey = "cli-secret";
    cfg.AWSRegion = "us-east-1";
  }

  // The options point at the fixture's cfg, while the policy is built from the values cfg has at
  // this moment. A test that needs other credentials or another region must change cfg before it
  // calls Make.
  tools::Executor Make() {
    tools::ExecutorOptions o;
    o.Config = &cfg;
    o.Policy = security::BuildPolicy(cfg, work.path());
    o.Program = testing::ProgramPath();
    // Each approval request that gets here is answered with AllowOnce, so a call that needs
    // approval goes on without a person.
    o.AutoReview = [](const platform::Context&, const tools::ApprovalRequest&) {
      return platform::Result<tools::ApprovalDecision>(tools::ApprovalDecision::AllowOnce);
    };
    return tools::Executor(std::move(o));
  }

  // Runs one tool call and parses its text answer. Text that is not JSON records a failure and
  // gives a null value, so the empty result is never dereferenced.
  static Json Call(tools::Executor& ex, const std::string& name, Json args) {
    std::string text = ex.Execute(platform::Context::Background(), model::ToolCall{"c", name, std::move(args)});
    auto j = platform::ParseJSON(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
  }

  // Wraps the arguments the way aws_tool takes them and expects success. It returns the whole
  // answer, so callers pick out "data" themselves. A call that is meant to fail has to go through
  // Call instead.
  static Json Action(tools::Executor& ex, const std::string& action, Json args = Json::object()) {
    Json got = Call(ex, "aws_tool", {{"action", action}, {"arguments", std::move(args)}});
    EXPECT_EQ(got["ok"], true) << action << ": " << got;
    return got;
  }

  // The random suffix keeps names apart between tests and runs that meet in the same moto account.
  static std::string Unique(const std::string& prefix) { return prefix + platform::RandomHex(6); }

  testing::IsolatedAwsEnv env;
  testing::AwsFixture* fixture = nullptr;
  testing::TempDir work;
  // Set member by member: a designated initializer leaves the others to a warning that stops the build.
  model::Config cfg = [] {
    model::Config c;
    c.TrustWorkspaceTools = true;
    return c;
  }();
};

TEST_F(AwsToolsTest, ActionsAgainstMotoAnswerNormalised) {
  tools::Executor ex = Make();
  // The action name is in snake case, while aws_operation gives the AWS spelling:
  // sts.get_caller_identity becomes sts:GetCallerIdentity. The members of the data are in snake
  // case too, unlike the AWS names that the bridge module returns further down.
  Json who = Action(ex, "sts.get_caller_identity");
  EXPECT_EQ(who["aws_operation"], "sts:GetCallerIdentity");
  EXPECT_EQ(who["assumed_role"], false);
  EXPECT_TRUE(who["account"].is_string()) << who;

  std::string bucket = Unique("pytools-");
  Json created = Action(ex, "s3.create_bucket", {{"bucket", bucket}});
  EXPECT_EQ(created["permission_scope"], "write");
  // Comparing the whole object also shows that no other member of the AWS answer comes through.
  EXPECT_EQ(created["data"], (Json{{"bucket", bucket}, {"location", "/" + bucket}}));

  // aws_cli puts a file there, from the workspace.
  work.Write("data/report.txt", "twelve bytes");
  Json copied = Call(ex, "aws_cli", {{"use_case", "upload"}, {"args", {"s3", "cp", "data/report.txt", "s3://" + bucket + "/p/report.txt"}}});
  EXPECT_EQ(copied["ok"], true) << copied;
  // cfg holds a key pair and no session token, and the answer names that pair as the source of the
  // credentials.
  EXPECT_EQ(copied["credential_source"], "access_keys");

  Json listed = Action(ex, "s3.list_objects", {{"bucket", bucket}, {"prefix", "p/"}})["data"];
  ASSERT_EQ(listed["objects"].size(), 1u) << listed;
  EXPECT_EQ(listed["objects"][0]["key"], "p/report.txt");
  // "twelve bytes" is 12 characters long, so the size shows that the whole file arrived.
  EXPECT_EQ(listed["objects"][0]["size"], 12);
  bool found = false;
  Json buckets = Action(ex, "s3.list_buckets")["data"]["buckets"];
  // Looks for the one bucket made here, because other tests may have left theirs in the list.
  for (const auto& b : buckets) found = found || b["name"] == bucket;
  EXPECT_TRUE(found);

  // The order matters: the bucket still holds p/report.txt, so this delete must fail with the AWS
  // error code in its message. Once aws_cli has removed the object, the same action succeeds.
  Json failed = Call(ex, "aws_tool", {{"action", "s3.delete_bucket"}, {"arguments", {{"bucket", bucket}}}});
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("AWS operation s3.delete_bucket failed: ")) << failed;
  EXPECT_NE(failed["error"].get<std::string>().find("BucketNotEmpty"), std::string::npos) << failed;
  EXPECT_EQ(Call(ex, "aws_cli", {{"use_case", "clean"}, {"args", {"s3", "rm", "s3://" + bucket + "/p/report.txt"}}})["ok"], true);
  EXPECT_EQ(Action(ex, "s3.delete_bucket", {{"bucket", bucket}})["data"], (Json{{"bucket", bucket}}));

  std::string user = Unique("user");
  EXPECT_EQ(Call(ex, "aws_cli", {{"use_case", "user"}, {"args", {"iam", "create-user", "--user-name", user}}})["ok"], true);
  // The user was made through aws_cli and is read through aws_tool, so both must reach the same
  // moto account.
  Json got_user = Action(ex, "iam.get_user", {{"user_name", user}})["data"]["user"];
  EXPECT_EQ(got_user["user_name"], user);
  // Only the end of the ARN is compared, which leaves the account number in front of it open.
  EXPECT_TRUE(got_user["arn"].get<std::string>().ends_with(":user/" + user)) << got_user;
  found = false;
  Json users = Action(ex, "iam.list_users")["data"]["users"];
  for (const auto& u : users) found = found || u["user_name"] == user;
  EXPECT_TRUE(found);

  std::string table = Unique("table");
  // Only the table name is passed. DynamoDB also requires a key schema, so the tool has to supply
  // one itself.
  Json made = Action(ex, "dynamodb.create_table", {{"table_name", table}})["data"]["table"];
  EXPECT_EQ(made["table_name"], table);
  Json described = Action(ex, "dynamodb.describe_table", {{"table_name", table}})["data"]["table"];
  EXPECT_EQ(described["table_status"], "ACTIVE");
  EXPECT_EQ(described["item_count"], 0);
  Json names = Action(ex, "dynamodb.list_tables")["data"]["table_names"];
  // The name is wrapped in Json because the elements of the list are JSON values.
  EXPECT_NE(std::find(names.begin(), names.end(), Json(table)), names.end()) << names;
  EXPECT_EQ(Action(ex, "dynamodb.delete_table", {{"table_name", table}})["data"]["table"]["table_name"], table);

  // Nothing here creates a VPC, so the list has to hold one that moto provides from the start.
  Json vpcs = Action(ex, "ec2.describe_vpcs")["data"]["vpcs"];
  ASSERT_FALSE(vpcs.empty());
  EXPECT_TRUE(vpcs[0].contains("is_default")) << vpcs;

  std::string stack = Unique("stack");
  // The template travels as a string that itself contains JSON, while the inner braces around
  // CAPABILITY_IAM make a JSON array with one element.
  Json stack_made = Action(ex, "cloudformation.create_stack",
                           {{"stack_name", stack},
                            {"template_body", R"({"Resources":{"Topic":{"Type":"AWS::SNS::Topic"}}})"},
                            {"capabilities", {"CAPABILITY_IAM"}}})["data"];
  EXPECT_TRUE(stack_made["stack_id"].is_string()) << stack_made;
  Json stacks = Action(ex, "cloudformation.describe_stacks", {{"stack_name", stack}})["data"]["stacks"];
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0]["stack_name"], stack);
  // The template has no description, yet the member must still be present in the answer.
  EXPECT_TRUE(stacks[0].contains("description"));
  EXPECT_FALSE(Action(ex, "cloudformation.list_stacks")["data"]["stacks"].empty());
  EXPECT_EQ(Action(ex, "cloudformation.delete_stack", {{"stack_name", stack}})["data"], (Json{{"stack_name", stack}}));
  EXPECT_TRUE(Action(ex, "route53.list_hosted_zones")["data"]["hosted_zones"].is_array());
}

TEST_F(AwsToolsTest, AnAssumedRoleSessionIsRecognised) {
  // Runs the real command directly to get temporary credentials. Just the keys and the region are
  // passed here; the endpoint is the one SetUp put into the environment.
  auto role = testing::RunCommand({"aws", "sts", "assume-role", "--role-arn", "arn:aws:iam::123456789012:role/tester",
                                   "--role-session-name", "s1", "--output", "json"},
                                  {"AWS_ACCESS_KEY_ID=AKIDCLI", "AWS_SECRET_ACCESS_KEY=cli-secret", "AWS_DEFAULT_REGION=us-east-1"});
  ASSERT_EQ(role.status, 0) << role.err;
  Json creds = Json::parse(role.out)["Credentials"];
  // The three values belong together: AWS does not accept a temporary key pair without its session
  // token. They are set before Make so that the executor works with the session and not with the
  // keys from SetUp.
  cfg.AWSAccessKeyID = creds["AccessKeyId"];
  cfg.AWSSecretAccessKey = creds["SecretAccessKey"];
  cfg.AWSSessionToken = creds["SessionToken"];
  tools::Executor ex = Make();
  Json who = Action(ex, "sts.get_caller_identity");
  // The same action answered false in the test above, where the configured keys were used
  // directly.
  EXPECT_EQ(who["assumed_role"], true) << who;
}

TEST_F(AwsToolsTest, SignedRequestsFromAwsToolAndTheBridge) {
  // Replaces the key pair from SetUp. The configured region, eu-west-2, differs on purpose from
  // the eu-west-1 in the arguments below, so the recorded requests show which of the two was used
  // for signing.
  cfg.AWSAccessKeyID = "AKIDSTATIC";
  cfg.AWSSecretAccessKey = "static-secret";
  cfg.AWSRegion = "eu-west-2";
  tools::Executor ex = Make();
  // Comes before the first request because the count further down is exact: one request from
  // aws_tool and one from the bridge.
  fixture->Reset();
  std::string url = fixture->HttpsURL() + "/echo";
  Json arguments = {{"service", "execute-api"}, {"method", "POST"}, {"url", url}, {"body", {{"a", 1}}},
                    {"headers", {{"x-n", 5}}}, {"region", "eu-west-1"}};
  Json direct = Call(ex, "aws_tool", {{"action", "request"}, {"arguments", arguments}});
  EXPECT_EQ(direct["ok"], true) << direct;
  EXPECT_EQ(direct["status"], 200);

  // The description gives no name, so the tool is called by its file name without the extension:
  // tools/signed.py becomes "signed".
  work.Write("tools/signed.py", R"(import skarnolith_aws

def skarnolith_tool():
    return {"description": "signed request"}

def run(args):
    answer = skarnolith_aws.request("execute-api", "PUT", args["url"], {"b": 2})
    return {"status": answer["status"], "operation": answer["aws_operation"], "scope": answer["permission_scope"]}
)");
  Json bridged = Call(ex, "signed", {{"url", url}});
  // The members that run returns stand at the top level of the answer, next to the "ok" and "tool"
  // that were added to them.
  EXPECT_EQ(bridged, (Json{{"ok", true}, {"status", 200}, {"operation", "aws:SignedRequest"}, {"scope", "unknown"},
                           {"tool", "signed"}}));

  Json recorded = fixture->Requests();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(recorded.size(), 2u) << recorded;
  for (const auto& r : recorded) EXPECT_EQ(r["verdict"], "ok") << r;
  EXPECT_EQ(recorded[0]["region"], "eu-west-1");
  EXPECT_EQ(recorded[0]["body_size"], 7);  // {"a":1}
  // Without a region of its own the bridge's request takes the configured one.
  EXPECT_EQ(recorded[1]["region"], "eu-west-2");
  bool typed = false;
  // Each recorded header is a pair of name and value. Names are compared in lower case, since HTTP
  // ignores their case. The script passed a dict as body and no headers, so the JSON content type
  // was added on the way.
  for (const auto& h : recorded[1]["headers"]) typed = typed || (platform::AsciiLower(h[0].get<std::string>()) == "content-type" && h[1] == "application/json");
  EXPECT_TRUE(typed) << recorded[1];
}

// Calls the bridge's functions from one Python tool, which boils the answers down to a small
// dictionary that can be compared in one go. The module hands back AWS's own member names, such as
// KeyCount and HostedZones.
TEST_F(AwsToolsTest, BridgeModuleFunctionsAgainstMoto) {
  tools::Executor ex = Make();
  work.Write("tools/everything.py", R"(import skarnolith_aws as aws

def skarnolith_tool():
    return {"name": "everything", "description": "calls every bridge function"}

def run(args):
    b, t, s, u = args["bucket"], args["table"], args["stack"], args["user"]
    out = {}
    out["caller"] = aws.get_caller_identity()["Account"] == aws.sts.get_caller_identity()["Account"]
    aws.s3.create_bucket(b)
    out["buckets"] = b in [x["Name"] for x in aws.s3.list_buckets()["Buckets"]]
    out["objects"] = aws.s3.list_objects(b).get("KeyCount", 0)
    out["prefixed"] = aws.s3.list_objects(b, "none/").get("Prefix")
    aws.s3.delete_bucket(b)
    aws.iam.list_users()
    try:
        aws.iam.get_user(u)
    except RuntimeError as e:
        out["no_user"] = "NoSuchEntity" in str(e)
    aws.dynamodb.create_table(t, "pk")
    key = aws.dynamodb.describe_table(t)["Table"]["KeySchema"][0]["AttributeName"]
    out["table"] = [key, t in aws.dynamodb.list_tables()["TableNames"]]
    aws.dynamodb.delete_table(t)
    out["vpcs"] = len(aws.ec2.describe_vpcs()["Vpcs"]) > 0
    template = '{"Resources":{"Topic":{"Type":"AWS::SNS::Topic"}}}'
    aws.cloudformation.create_stack(s, template, ["CAPABILITY_IAM"])
    out["stack"] = aws.cloudformation.describe_stacks(s)["Stacks"][0]["StackName"]
    out["stacks"] = len(aws.cloudformation.list_stacks()["StackSummaries"]) > 0
    aws.cloudformation.delete_stack(s)
    out["zones"] = aws.route53.list_hosted_zones()["HostedZones"]
    return out
)");
  // The user is never created: the script needs the lookup to fail and to raise a RuntimeError
  // that carries NoSuchEntity.
  std::string bucket = Unique("bridge-"), table = Unique("t"), stack = Unique("s"), user = Unique("nobody");
  Json got = Call(ex, "everything", {{"bucket", bucket}, {"table", table}, {"stack", stack}, {"user", user}});
  // The comparison is exact, so an empty "zones" also means that a test leaving a hosted zone in
  // the shared fixture would break this one. {"pk", true} becomes a two-element array, like the
  // Python list it is compared with.
  EXPECT_EQ(got, (Json{{"ok", true},
                       {"tool", "everything"},
                       {"caller", true},
                       {"buckets", true},
                       {"objects", 0},
                       {"prefixed", "none/"},
                       {"no_user", true},
                       {"table", {"pk", true}},
                       {"vpcs", true},
                       {"stack", stack},
                       {"stacks", true},
                       {"zones", Json::array()}}));
}

}  // namespace
}  // namespace skarnolith
