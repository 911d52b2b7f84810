/*
 * Checks the way an AWS call takes through aws_tool and aws_cli. The first tests call the separate
 * steps directly: building a command line, reshaping the answer, screening arguments and finding
 * local paths. The fixture tests then run an Executor, mostly against a shell script named aws,
 * and compare three records: the script's log for what ran, reviewed for what the automatic
 * reviewer was shown, and asked for what was put to the user. The settings in cfg, verdict and
 * answer take effect at the next call, so a test may change them between calls.
 */
#include "tools/aws_tools.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/strings.h"
#include "process/confine.h"
#include "support/aws_fixture.h"
#include "support/confine_support.h"
#include "support/fixture_process.h"
#include "tools_fixture.h"

namespace skarnolith::tools {
namespace {

using platform::Json;
using Args = std::vector<std::string>;

TEST(AwsToolArgs, CommandLines) {
  // AWSCLIArgs turns an action name and its JSON arguments into the words that follow aws on the
  // command line. A required argument that is absent, empty or not a string is reported as
  // missing, as the bucket 7 shows, while an empty optional one is left out: the prefix "" yields
  // the same words as no prefix.
  struct Case {
    std::string action;
    Json args;
    // Order counts in the comparison. Required options come before --output json and optional ones
    // after it, so bucket b with prefix p/ gives --bucket b --output json --prefix p/. Each
    // capability gets a --capabilities flag of its own, and the number 3 among them is turned into
    // the text "3".
    Args want;
    // Empty when the row expects success. Otherwise it is the full message, and want is not looked
    // at.
    std::string error;
  } cases[] = {
      {"sts.get_caller_identity", Json::object(), {"sts", "get-caller-identity", "--output", "json"}, ""},
      {"s3.list_objects", {{"bucket", "b"}, {"prefix", "p/"}},
       {"s3api", "list-objects-v2", "--bucket", "b", "--output", "json", "--prefix", "p/"}, ""},
      {"s3.list_objects", {{"bucket", "b"}, {"prefix", ""}}, {"s3api", "list-objects-v2", "--bucket", "b", "--output", "json"}, ""},
      {"s3.list_objects", Json::object(), {}, "missing required string argument: bucket"},
      {"s3.list_objects", {{"bucket", ""}}, {}, "missing required string argument: bucket"},
      {"s3.delete_bucket", {{"bucket", 7}}, {}, "missing required string argument: bucket"},
      {"iam.get_user", {{"user_name", "u"}}, {"iam", "get-user", "--output", "json", "--user-name", "u"}, ""},
      {"dynamodb.create_table", {{"table_name", "t"}},
       {"dynamodb", "create-table", "--table-name", "t", "--attribute-definitions", "AttributeName=id,AttributeType=S",
        "--key-schema", "AttributeName=id,KeyType=HASH", "--billing-mode", "PAY_PER_REQUEST", "--output", "json"},
       ""},
      {"dynamodb.create_table", {{"table_name", "t"}, {"partition_key", "pk"}},
       {"dynamodb", "create-table", "--table-name", "t", "--attribute-definitions", "AttributeName=pk,AttributeType=S",
        "--key-schema", "AttributeName=pk,KeyType=HASH", "--billing-mode", "PAY_PER_REQUEST", "--output", "json"},
       ""},
      {"cloudformation.create_stack",
       {{"stack_name", "s"}, {"template_body", "{}"}, {"capabilities", {"CAPABILITY_IAM", "CAPABILITY_NAMED_IAM", 3}}},
       {"cloudformation", "create-stack", "--stack-name", "s", "--template-body", "{}", "--output", "json",
        "--capabilities", "CAPABILITY_IAM", "--capabilities", "CAPABILITY_NAMED_IAM", "--capabilities", "3"},
       ""},
      {"cloudformation.create_stack", {{"stack_name", "s"}}, {}, "missing required string argument: template_body"},
      {"cloudformation.describe_stacks", Json::object(), {"cloudformation", "describe-stacks", "--output", "json"}, ""},
      {"request", Json::object(), {}, "generic signed AWS request is not available through the AWS CLI bridge"},
      {"s3.put_object", Json::object(), {}, "unsupported AWS action: s3.put_object"},
  };
  for (const auto& c : cases) {
    auto got = AWSCLIArgs(c.action, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.action << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.action;
    } else {
      ASSERT_FALSE(got) << c.action;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The descriptor labels an action for the answer: operation, service and scope. There is no
  // failure to handle, since an unknown action also gets one, made of aws:Unknown, aws and
  // unknown.
  auto d = AWSDescriptorForAction("dynamodb.delete_table");
  EXPECT_EQ(std::tie(d.Operation, d.Service, d.Scope),
            std::make_tuple("dynamodb:DeleteTable", "dynamodb", "destructive"));
  d = AWSDescriptorForAction("nope");
  EXPECT_EQ(std::tie(d.Operation, d.Service, d.Scope), std::make_tuple("aws:Unknown", "aws", "unknown"));
}

TEST(AwsToolArgs, NormalisedAnswers) {
  // NormalizeAWSData reduces the command-line output to a fixed set of snake_case fields. Input
  // fields outside that set (X, Owner, ItemCount) disappear, list entries that are not objects
  // ("junk", 7) are skipped, and a missing field becomes null. The exception is private_zone,
  // which is left out for the zone z2 that has no Config. A missing list becomes an empty one, as
  // in the answer {} for s3.list_objects.
  struct Case {
    std::string action;
    // The arguments matter where the answer repeats what was asked for: bucket and stack_name are
    // taken from here, so cloudformation.delete_stack names its stack although its data is empty.
    Json args;
    const char* data;
    // Compared as text, with the keys in alphabetical order, so creation_date stands before name
    // whatever the order in the data.
    const char* want;
  } cases[] = {
      {"s3.list_buckets", Json::object(),
       R"({"Buckets":[{"Name":"a","CreationDate":"d1","X":1},"junk",{"Name":"b"}],"Owner":{}})",
       R"({"buckets":[{"creation_date":"d1","name":"a"},{"creation_date":null,"name":"b"}]})"},
      {"s3.list_objects", {{"bucket", "bk"}}, R"({"Contents":[{"Key":"k","Size":3,"LastModified":"t","ETag":"\"e\""}]})",
       R"({"bucket":"bk","objects":[{"etag":"\"e\"","key":"k","last_modified":"t","size":3}]})"},
      {"s3.list_objects", {{"bucket", "bk"}}, R"({})", R"({"bucket":"bk","objects":[]})"},
      {"s3.create_bucket", {{"bucket", "bk"}}, R"({"Location":"/bk"})", R"({"bucket":"bk","location":"/bk"})"},
      {"iam.get_user", Json::object(), R"({"User":{"UserName":"u","Arn":"a","UserId":"i","CreateDate":"c","Path":"/"}})",
       R"({"user":{"arn":"a","created":"c","user_id":"i","user_name":"u"}})"},
      {"iam.list_users", Json::object(), R"({"Users":[{"UserName":"u"}]})",
       R"({"users":[{"arn":null,"created":null,"user_id":null,"user_name":"u"}]})"},
      {"dynamodb.list_tables", Json::object(), R"({"TableNames":["a","b"]})", R"({"table_names":["a","b"]})"},
      {"dynamodb.create_table", Json::object(),
       R"({"TableDescription":{"TableName":"t","TableStatus":"ACTIVE","TableArn":"arn","ItemCount":0}})",
       R"({"table":{"table_arn":"arn","table_name":"t","table_status":"ACTIVE"}})"},
      {"route53.list_hosted_zones", Json::object(),
       R"({"HostedZones":[{"Id":"z1","Name":"a.","ResourceRecordSetCount":2,"Config":{"PrivateZone":true}},{"Id":"z2"}]})",
       R"({"hosted_zones":[{"id":"z1","name":"a.","private_zone":true,"resource_record_set_count":2},)"
       R"({"id":"z2","name":null,"resource_record_set_count":null}]})"},
      {"cloudformation.describe_stacks", Json::object(),
       R"({"Stacks":[7,{"StackName":"s","StackId":"id","StackStatus":"OK","CreationTime":"t","Description":"d"}]})",
       R"({"stacks":[{"creation_time":"t","description":"d","stack_id":"id","stack_name":"s","status":"OK"}]})"},
      {"cloudformation.delete_stack", {{"stack_name", "s"}}, R"({})", R"({"stack_name":"s"})"},
      {"account.list_regions", Json::object(), R"({"Regions":[{"RegionName":"r","RegionOptStatus":"ENABLED"}]})",
       R"({"regions":[{"opt_status":"ENABLED","region_name":"r"}]})"},
      {"ec2.describe_vpcs", Json::object(), R"({"Vpcs":[{"VpcId":"v","CidrBlock":"c","State":"s","IsDefault":true}]})",
       R"({"vpcs":[{"cidr_block":"c","is_default":true,"state":"s","vpc_id":"v"}]})"},
      {"sts.unknown", Json::object(), R"({"Any":1})", R"({"Any":1})"},
  };
  for (const auto& c : cases) {
    // An action without a mapping of its own, here sts.unknown, gets its data back unchanged.
    EXPECT_EQ(platform::WriteJSON(NormalizeAWSData(c.action, c.args, Json::parse(c.data))), c.want) << c.action;
  }
}

TEST(AwsCliScreening, Denials) {
  // The check looks at the first word, so an empty list and a blank word fail it just as a leading
  // --region does.
  const std::string global = "aws_cli args must start with an AWS service or command, not a global option";
  // The command-line interface accepts an option by any unambiguous prefix. The screening
  // therefore has to treat --prof, --deb and --no-sign like the full names, and to recognise the
  // forms with an equals sign, --profile=x and --debug=true.
  const std::string overrides = "aws_cli does not allow profile, debug, or unsigned-request overrides";
  // Both endings begin with the backquote that closes the command name; the rows put the service
  // and operation in front of it.
  const std::string material = "` because it returns credential material";
  const std::string files = "` because it can read or change local credential configuration";
  struct Case {
    // The operation is found behind global options too. In sts --region eu-west-1
    // get-session-token the option and its value are both stepped over, whereas --output=json is a
    // single word. The row with a NUL passes the length 3 to std::string, because a string made
    // from the bare literal would stop after the a.
    Args args;
    // An empty string means that the arguments are allowed, which is how AWSCLIArgsDenialReason
    // itself reports it.
    std::string want;
  } cases[] = {
      {{}, global},
      {{" "}, global},
      {{"--region", "us-east-1", "s3", "ls"}, global},
      {{"s3", "ls", std::string("a\0b", 3)}, "aws_cli args must not contain NUL bytes"},
      {{"s3", "ls", "--profile", "x"}, overrides},
      {{"s3", "ls", "--profile=x"}, overrides},
      {{"s3", "ls", "--prof", "x"}, overrides},
      {{"s3", "ls", "--deb"}, overrides},
      {{"s3", "ls", "--no-sign"}, overrides},
      {{"s3", "ls", "--debug=true"}, overrides},
      {{"configure", "list"}, "aws_cli does not allow `aws configure` because it can read or change local credential configuration"},
      {{"sts", "assume-role", "--role-arn", "r"}, "aws_cli does not allow `aws sts assume-role" + material},
      {{"sts", "--region", "eu-west-1", "get-session-token"}, "aws_cli does not allow `aws sts get-session-token" + material},
      {{"sts", "--output=json", "get-federation-token"}, "aws_cli does not allow `aws sts get-federation-token" + material},
      {{"sts", "assume-role-with-web-identity"}, "aws_cli does not allow `aws sts assume-role-with-web-identity" + material},
      {{"iam", "create-access-key"}, "aws_cli does not allow `aws iam create-access-key" + material},
      {{"ecr", "get-login-password"}, "aws_cli does not allow `aws ecr get-login-password" + material},
      {{"ecr-public", "get-authorization-token"}, "aws_cli does not allow `aws ecr-public get-authorization-token" + material},
      {{"eks", "get-token", "--cluster-name", "c"}, "aws_cli does not allow `aws eks get-token" + material},
      {{"rds", "generate-db-auth-token"}, "aws_cli does not allow `aws rds generate-db-auth-token" + material},
      {{"redshift", "get-cluster-credentials"}, "aws_cli does not allow `aws redshift get-cluster-credentials" + material},
      {{"sso", "get-role-credentials"}, "aws_cli does not allow `aws sso get-role-credentials" + material},
      {{"iam", "reset-service-specific-credential"}, "aws_cli does not allow `aws iam reset-service-specific-credential" + material},
      {{"sso", "login"}, "aws_cli does not allow `aws sso login" + files},
      {{"eks", "update-kubeconfig"}, "aws_cli does not allow `aws eks update-kubeconfig" + files},
      {{"codeartifact", "login", "--tool", "pip"}, "aws_cli does not allow `aws codeartifact login" + files},
      // Allowed:
      {{"sts", "get-caller-identity"}, ""},
      {{"sts", "--region", "us-east-1", "decode-authorization-message"}, ""},
      {{"s3", "ls", "--region", "us-east-1"}, ""},
      {{"s3api", "list-objects-v2", "--bucket", "b", "--prefix", "x"}, ""},
      {{"iam", "list-access-keys"}, ""},
      {{"s3", "ls", "--no"}, ""},  // ambiguous among the global options: the command-line interface refuses it
  };
  for (const auto& c : cases) EXPECT_EQ(AWSCLIArgsDenialReason(c.args), c.want) << platform::Join(c.args, " ");
}

TEST(AwsCliScreening, LocalPathCandidates) {
  struct Case {
    Args args;
    Args want;
  } cases[] = {
      {{"s3", "cp", "./out.txt", "s3://bucket/key"}, {"./out.txt"}},
      {{"s3", "mv", "s3://b/k", "/tmp/x", "--exclude", "*.tmp", "--recursive"}, {"/tmp/x"}},
      {{"s3", "--region", "eu-west-1", "sync", "dir", "s3://b"}, {"dir"}},
      {{"s3", "ls", "local"}, {}},
      {{"lambda", "update-function-code", "--zip-file", "fileb://fn.zip"}, {"fn.zip"}},
      {{"s3api", "put-object", "--bucket", "b", "--key", "k", "--body", "data.bin"}, {"data.bin"}},
      {{"s3api", "put-object", "--body=/etc/passwd"}, {"/etc/passwd"}},
      {{"s3api", "list-objects-v2", "--bucket", "file://~/.aws/credentials"}, {"~/.aws/credentials"}},
      {{"ec2", "run-instances", "--user-data", "file:///etc/shadow"}, {"/etc/shadow"}},
      {{"dynamodb", "put-item", "--item", "{\"a\":{\"S\":\"x\"}}", "--cli-input-json=file://in.json"}, {"in.json"}},
      {{"ec2", "create-tags", "--tags", "Key=a,Value=fileb://k.bin"}, {"Key=a,Value=fileb://k.bin", "k.bin"}},
      {{"x", "y", "--thing", "Key@=file://secret"}, {"secret"}},
      {{"x", "y", "--thing", "afile://not-a-prefix"}, {}},
      {{"cloudformation", "deploy", "--template-file", "t.yaml"}, {"t.yaml"}},
  };
  for (const auto& c : cases) {
    auto got = AWSLocalPathCandidates(c.args);
    // Candidates may repeat; what matters is which paths are checked.
    std::sort(got.begin(), got.end());
    // std::unique drops equal neighbours only, so it needs the sort before it.
    got.erase(std::unique(got.begin(), got.end()), got.end());
    Args want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << platform::Join(c.args, " ");
  }
}

// Puts a script in place of the aws program and a recording function in place of the automatic
// reviewer. Tests set up the script with StubAws, take an Executor from MakeReviewed, or from Make
// for one without a reviewer, and send aws_cli calls through Cli.
class AwsCliTest : public ToolsTest {
 protected:
  testing::TempDir bin;
  // Declared after bin and therefore destroyed before it, so PATH no longer points into the
  // directory when bin goes.
  std::unique_ptr<testing::ScopedEnv> path;
  std::vector<ApprovalRequest> reviewed;
  // The reviewer reads this at each request, so changing it affects the next call of an Executor
  // that already exists.
  ApprovalDecision verdict = ApprovalDecision::AllowOnce;

  // A stand-in "aws" on the search path, running the shell script.
  void StubAws(const std::string& script) {
    // Inside the script $0 is its own path, so a script that appends to "$0.log" leaves its record
    // in aws.log next to it.
    std::string p = bin.Write("aws", "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), 0755);
    // On a second call make_unique would run while the earlier object still held PATH; the
    // assignment would then destroy that object, and its restore would undo the value just set.
    path.reset();  // the old value comes back first
    path = std::make_unique<testing::ScopedEnv>("PATH", bin.path() + ":/usr/bin:/bin");
  }

  Executor MakeReviewed(const std::string& mode = "") {
    ExecutorOptions o = Options(mode);
    // The function captures this, so an Executor made here must not outlive the test object.
    o.AutoReview = [this](const platform::Context&, const ApprovalRequest& r) -> platform::Result<ApprovalDecision> {
      reviewed.push_back(r);
      return verdict;
    };
    return Executor(std::move(o));
  }

  // Takes extra by value and adds the two arguments the tests here have in common, so a caller
  // passes just what is special, such as timeout_sec.
  Json Cli(Executor& ex, Args args, Json extra = Json::object()) {
    extra["use_case"] = "testing";
    extra["args"] = args;
    return Call(ex, "aws_cli", extra);
  }
};

TEST_F(AwsCliTest, PathChecks) {
  // One line per run: the log counts how many commands really started.
  StubAws("echo ran >> \"$0.log\"");
  Executor ex = MakeReviewed();
  std::string outside_file = outside.Join("x");
  // Two refusals are told apart. Paths starting with ~ or $HOME, which a shell or program could
  // expand, are called outside the workspace; the others, including .git/config inside the
  // workspace, are refused by the sandbox rules. A lone dash means a standard stream and names no
  // file, and the ${AWS::Region} in a template body is not taken for a path.
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"s3", "cp", "./out.txt", "s3://bucket/key"}, ""},
      {{"s3", "cp", "-", "s3://bucket/key"}, ""},
      {{"s3", "cp", "~/x", "s3://b/k"}, "aws_cli local path `~/x` is outside the workspace"},
      {{"s3", "cp", "$HOME/x", "s3://b/k"}, "aws_cli local path `$HOME/x` is outside the workspace"},
      {{"s3api", "list-objects-v2", "--bucket", "file://~/.aws/credentials"},
       "aws_cli local path `~/.aws/credentials` is outside the workspace"},
      {{"lambda", "update-function-code", "--zip-file", "fileb://fn.zip"}, ""},
      {{"s3", "cp", "s3://b/k", outside_file},
       "aws_cli local path `" + outside_file + "` is not allowed by the workspace sandbox: "},
      {{"s3", "cp", "s3://b/k", "/workspace/x"}, "aws_cli local path `/workspace/x` is not allowed by the workspace sandbox: "},
      {{"s3", "cp", "s3://b/k", ".git/config"}, "aws_cli local path `.git/config` is not allowed by the workspace sandbox: "},
      {{"cloudformation", "create-stack", "--stack-name", "s", "--template-body", "{\"A\":\"${AWS::Region}\"}"}, ""},
  };
  for (const auto& c : cases) {
    Json got = Cli(ex, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(got["ok"], true) << got;
    } else {
      EXPECT_EQ(got["ok"], false);
      // Compared as a prefix, because the sandbox messages go on after the colon with a reason
      // that the table leaves out.
      EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.error)) << got;
    }
  }
  // Refused calls ran nothing and asked nobody.
  EXPECT_EQ(testing::ReadFileOrEmpty(bin.Join("aws.log")), "ran\nran\nran\nran\n");
  // Four rows expect success (./out.txt, the dash, fn.zip and the template body), hence four lines
  // in the log and four reviews.
  EXPECT_EQ(reviewed.size(), 4u);
  EXPECT_TRUE(asked.empty());
}

TEST_F(AwsCliTest, ReviewerDecidesUnlessYolo) {
  StubAws("echo ran >> \"$0.log\"; printf out; printf err >&2");
  {
    Executor ex = MakeReviewed();
    verdict = ApprovalDecision::DenyOnce;
    // The denial makes up the whole answer, without status or output, and the empty log below
    // shows that the script was not started.
    EXPECT_EQ(Cli(ex, {"s3", "ls", "two words", "line\nkind=fake"}),
              (Json{{"ok", false}, {"error", "aws_cli denied by internal arbitrage"}}));
    ASSERT_EQ(reviewed.size(), 1u);
    EXPECT_EQ(reviewed[0].Kind, "shell command");
    // Words are quoted for the reviewer. The one with a space gets quotes, and the newline is
    // shown as a backslash and an n, so kind=fake cannot pose as a separate line of the request.
    EXPECT_EQ(reviewed[0].Command, "aws s3 ls \"two words\" \"line\\nkind=fake\"");
    EXPECT_EQ(reviewed[0].Workdir, work.path());
    EXPECT_EQ(reviewed[0].Reason, "aws_cli fallback requested. Use case: testing");
    EXPECT_TRUE(reviewed[0].SuggestedPrefix.empty());
    EXPECT_EQ(testing::ReadFileOrEmpty(bin.Join("aws.log")), "");

    verdict = ApprovalDecision::AllowOnce;
    // Set after the Executor was built, yet visible in the next answer: the configuration is
    // consulted for each call. The region is reported without its blanks.
    cfg.AWSRegion = " eu-north-1 ";
    cfg.AWSAccessKeyID = "AKIDX";
    cfg.AWSSecretAccessKey = "secret";
    // The whole object is compared, so an additional field would fail the test. The keys are
    // described by credential_source alone, and neither the id nor the secret is in the answer.
    EXPECT_EQ(Cli(ex, {"s3", "ls"}),
              (Json{{"ok", true},
                    {"program", "aws"},
                    {"args", {"s3", "ls"}},
                    {"status", 0},
                    {"stdout", "out"},
                    {"stderr", "err"},
                    {"credential_source", "access_keys"},
                    {"region", "eu-north-1"},
                    {"use_case", "testing"},
                    {"arbiter", {{"allow", true}, {"rationale", "approved by internal automatic arbitrage"}}}}));
    // Never the user, even when the user could be asked.
    EXPECT_TRUE(asked.empty());
  }
  {
    // This Executor has no reviewer. aws_cli then refuses outright and does not turn to the user.
    Executor ex = Make();
    EXPECT_EQ(Cli(ex, {"s3", "ls"}), (Json{{"ok", false}, {"error", "aws_cli requires internal automatic arbitration"}}));
  }
  {
    reviewed.clear();
    Executor ex = MakeReviewed("yolo");
    Json got = Cli(ex, {"s3", "ls"});
    // Yolo mode skips the review but says so in the answer, so a reader can tell a skipped review
    // from an approval.
    EXPECT_EQ(got["arbiter"]["rationale"], "internal arbitrage skipped because Yolo mode is active");
    EXPECT_TRUE(reviewed.empty());
  }
}

TEST_F(AwsCliTest, StatusTimeOutBoundsAndNoTerminal) {
  // The first argument picks the behaviour. slow uses exec so that sleep replaces the shell and no
  // child is left behind it. prompt tries to open the controlling terminal and then reads standard
  // input: without a terminal it prints no-tty, and with empty input cat ends immediately and eof
  // follows.
  StubAws(R"(case "$1" in
  fail) echo nope >&2; exit 3 ;;
  slow) exec sleep 60 ;;
  big) head -c 100000 /dev/zero | tr '\0' m; printf END ;;
  prompt) if (: </dev/tty) 2>/dev/null; then echo has-tty; else echo no-tty; fi; cat; echo eof ;;
esac)");
  Executor ex = MakeReviewed();
  Json failed = Cli(ex, {"fail"});
  // A command that ran and failed keeps its status and error output, unlike one that was refused.
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["status"], 3);
  EXPECT_EQ(failed["stderr"], "nope\n");

  // A time-out of 0 is raised to one second, as the message shows. The answer keeps args but has
  // no output fields.
  EXPECT_EQ(Cli(ex, {"slow"}, {{"timeout_sec", 0}}),
            (Json{{"ok", false}, {"error", "aws cli timed out after 1s"}, {"args", {"slow"}}}));

  // Four characters a token, the middle cut out; small enough to stay inside the bound every tool answer gets.
  std::string big = Cli(ex, {"big"}, {{"max_output_tokens", 1000}})["stdout"];
  // 1000 tokens of four characters leave 4000 characters of output. The marker is added on top, so
  // the total is 4000 + 26 = 4026.
  EXPECT_EQ(big.size(), 4000 + std::string_view("\n... output truncated ...\n").size());
  // The cut leaves 2000 characters on either side. From position 1990 come the last 10 of the
  // first half, then the 26 of the marker, then 4 of the second half, 40 in all.
  EXPECT_EQ(big.substr(1990, 40), std::string(10, 'm') + "\n... output truncated ...\n" + std::string(4, 'm'));
  EXPECT_TRUE(big.ends_with("mmmEND"));

  // No terminal to prompt on and nothing to read: a prompt fails at once.
  EXPECT_EQ(Cli(ex, {"prompt"})["stdout"], "no-tty\neof\n");
}

TEST_F(AwsCliTest, WhereTheNetworkNeedsApprovalTheCliReachesOnlyItsEndpointThroughTheProxy) {
  // The test needs a network namespace and private temporary directories from the kernel, and is
  // skipped on machines that do not offer them.
  if (!process::NetworkIsolationAvailable() || !process::PrivateTempAvailable()) {
    GTEST_SKIP() << "no namespaces here";
  }
  auto endpoint = testing::FixtureProcess::Start({"python3", testing::FixturePath("loopback_server.py")});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
  testing::Listener trap;  // nothing may connect here
  testing::ScopedEnv url{"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string((*endpoint)->port())};
  // The stand-in lives in the workspace: the command's temporary directories are its own.
  std::filesystem::create_directory(work.Join("bin"));
  const std::string trap_port = std::to_string(trap.port());
  {
    // Three probes, each printing one line: a plain request to the configured endpoint, an HTTPS
    // request to another port, and a socket opened without the proxy. For the second, curl prints
    // http_connect, the status the proxy gave to the CONNECT request, so the 403 comes from the
    // proxy and not from a server behind it.
    std::ofstream(work.Join("bin/aws")) << "#!/bin/sh\n"
        "curl -s -o /dev/null -w 'endpoint %{http_code}\\n' --max-time 10 \"$AWS_ENDPOINT_URL/echo\"\n"
        "curl -s -o /dev/null -w 'other %{http_connect}\\n' --max-time 10 https://127.0.0.1:" + trap_port + "/\n"
        "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + trap_port + "), timeout=5)' "
        "2>/dev/null && echo direct connected || echo direct refused\n";
  }
  ::chmod(work.Join("bin/aws").c_str(), 0755);
  testing::ScopedEnv path_env{"PATH", work.Join("bin") + ":/usr/bin:/bin"};
  // This answer would refuse the endpoint as well if it were asked about, so the 200 below shows
  // that no question was needed for it.
  answer = ApprovalDecision::DenyOnce;
  Executor ex = MakeReviewed("gapped");
  Json got = Cli(ex, {"s3", "ls"}, {{"timeout_sec", 60}});
  // The configured endpoint is approved with the reviewed call; anything else (here the same machine asked for as
  // an HTTPS tunnel) is put to the user per connection, and a program that bypasses the proxy gets nowhere.
  EXPECT_EQ(got["stdout"], "endpoint 200\nother 403\ndirect refused\n") << got;
  // One review covers the command as a whole, and the single question to the user belongs to the
  // HTTPS tunnel.
  EXPECT_EQ(reviewed.size(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  // A target consists of scheme and host. The port is not part of it, so https on this host is
  // distinct from the endpoint's http.
  EXPECT_EQ(asked[0].NetworkTargets, (std::vector<security::NetworkTarget>{{"https", "127.0.0.1"}}));
  EXPECT_EQ(trap.Accepted(), 0);
}

TEST_F(AwsCliTest, AwsToolFailuresAndHelp) {
  // Logs its arguments and branches on the second one, the operation. Every operation other than
  // the two listed fails with status 255, as a refused AWS call would.
  StubAws(R"sh(echo "$@" >> "$0.log"
case "$2" in
  list-buckets) echo '{"Buckets":[{"Name":"a","CreationDate":"c"}]}' ;;
  list-users) echo 'plain words' ;;
  *) echo "An error occurred (AccessDenied)" >&2; exit 255 ;;
esac)sh");
  // Help comes from this Python tool in the workspace. Its run returns the arguments it was given,
  // which lets the test see what was passed on.
  work.Write("tools/aws_tool.py", R"(def skarnolith_tool():
    return {"name": "aws_tool", "description": "AWS actions", "parameters": {"properties": {"action": {"type": "string"}}}}

def run(args):
    return {"help": "actions: ...", "asked": args}
)");
  Executor ex = Make();  // no reviewer: aws_tool asks nobody
  // The script's output has been through NormalizeAWSData, which is why the fields read name and
  // creation_date. Operation, service and scope come from the descriptor.
  EXPECT_EQ(Call(ex, "aws_tool", {{"action", "s3.list_buckets"}}),
            (Json{{"ok", true},
                  {"permission_scope", "read"},
                  {"aws_operation", "s3:ListBuckets"},
                  {"aws_service", "s3"},
                  {"data", {{"buckets", {{{"name", "a"}, {"creation_date", "c"}}}}}}}));
  // Output that is not JSON does not fail the call; iam.list_users then reports an empty list.
  EXPECT_EQ(Call(ex, "aws_tool", {{"action", "iam.list_users"}})["data"], (Json{{"users", Json::array()}}));
  EXPECT_EQ(Call(ex, "aws_tool", {{"action", "s3.delete_bucket"}, {"arguments", {{"bucket", "b"}}}}),
            (Json{{"ok", false}, {"error", "AWS operation s3.delete_bucket failed: An error occurred (AccessDenied)"}}));
  EXPECT_EQ(Call(ex, "aws_tool", {{"action", "s3.list_objects"}, {"arguments", {{"prefix", "p"}}}}),
            (Json{{"ok", false}, {"error", "missing required string argument: bucket"}}));
  EXPECT_EQ(Call(ex, "aws_tool", {{"action", "s3.list_objects"}, {"arguments", {{"bucket", "file://~/.aws/credentials"}}}}),
            (Json{{"ok", false}, {"error", "aws_cli local path `~/.aws/credentials` is outside the workspace"}}));
  EXPECT_EQ(Call(ex, "aws_tool", {{"action", "ec2.terminate_instances"}}),
            (Json{{"ok", false}, {"error", "unsupported AWS action: ec2.terminate_instances"}}));
  // Three lines for six calls. The missing bucket, the local path and the unknown action were each
  // refused before the program was started.
  EXPECT_EQ(testing::ReadFileOrEmpty(bin.Join("aws.log")),
            "s3api list-buckets --output json\niam list-users --output json\n"
            "s3api delete-bucket --bucket b --output json\n");

  Json help = Call(ex, "aws_tool", {{"action", "help"}, {"topic", "s3"}});
  // The tool's own result is merged with ok and tool, and the arguments reached it unchanged.
  EXPECT_EQ(help, (Json{{"ok", true}, {"help", "actions: ..."}, {"asked", {{"action", "help"}, {"topic", "s3"}}}, {"tool", "aws_tool"}}));

  // Reset first for the same reason as in StubAws. The new PATH names a directory that was not
  // created, so no aws is found.
  path.reset();
  path = std::make_unique<testing::ScopedEnv>("PATH", bin.Join("none"));
  Json missing = Call(ex, "aws_tool", {{"action", "s3.list_buckets"}});
  EXPECT_EQ(missing["error"], "AWS CLI is required to run aws_tool: exec: \"aws\": executable file not found in $PATH");
}

TEST_F(AwsCliTest, SignedRequestsOutsideAwsTakeTheNetworkDecision) {
  testing::IsolatedAwsEnv aws_env;  // no credentials of the user's, no instance metadata
  ExecutorOptions approve = Options();
  approve.Policy.NetworkPolicy = "approve";
  Executor ex(std::move(approve));
  answer = ApprovalDecision::DenyOnce;
  Json request = {{"action", "request"},
                  {"arguments", {{"service", "execute-api"}, {"method", "GET"}, {"url", "https://127.0.0.1:9/x"}}}};
  Json denied = Call(ex, "aws_tool", request);
  // The wording is that of a refused shell command, although the question recorded below is of the
  // kind network access.
  EXPECT_TRUE(denied["error"].get<std::string>().starts_with("shell command denied once by local approval policy"))
      << denied;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "network access");
  // The command shown to the user is put together from the method and URL, since a signed request
  // has no command line.
  EXPECT_EQ(asked[0].Command, "aws_tool request GET https://127.0.0.1:9/x");
  EXPECT_EQ(asked[0].NetworkTargets, (std::vector<security::NetworkTarget>{{"https", "127.0.0.1"}}));

  // The policy that lets the network in asks nobody.
  asked.clear();
  ExecutorOptions allow = Options();
  allow.Policy.NetworkPolicy = "allow";
  Executor open(std::move(allow));
  Json sent = Call(open, "aws_tool", request);
  // Nothing is meant to succeed here: there are no user credentials in this environment. What
  // matters is that the call got past the network decision without a question.
  EXPECT_EQ(sent["ok"], false);
  EXPECT_TRUE(asked.empty());
}

TEST(AwsCredentialSource, Choice) {
  // The checks build on one another: the key id stays set when the profile is added, so the last
  // line shows that the profile wins. A missing configuration and a blank key id both count as
  // ambient, and the id alone is enough for access_keys, as no secret is set.
  model::Config cfg;
  EXPECT_EQ(AWSCredentialSource(nullptr), "ambient");
  EXPECT_EQ(AWSCredentialSource(&cfg), "ambient");
  cfg.AWSAccessKeyID = " ";
  EXPECT_EQ(AWSCredentialSource(&cfg), "ambient");
  cfg.AWSAccessKeyID = "AKID";
  EXPECT_EQ(AWSCredentialSource(&cfg), "access_keys");
  cfg.AWSProfile = "dev";
  EXPECT_EQ(AWSCredentialSource(&cfg), "profile");
}

}  // namespace
}  // namespace skarnolith::tools
