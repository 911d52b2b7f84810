// aws_tool: named AWS operations with fixed argument lists and normalised answers, and a generic signed request.
#include <map>

#include "platform/child_process.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "tools/args.h"
#include "tools/aws_request.h"
#include "tools/aws_tools.h"
#include "tools/executor.h"
#include "tools/python_tools.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

struct Flag {
  const char* arg;   // member of the action's arguments
  const char* flag;  // command-line option
};

// One row per named action. AWSCLIArgs lays it out as service, command, required flags, "--output
// json", optional flags; the descriptor never reaches the command line and only labels the answer.
struct Action {
  const char* name;
  AwsDescriptor descriptor;
  const char* service;  // the command-line interface's words
  const char* command;
  std::vector<Flag> required;  // before "--output json"
  std::vector<Flag> optional;  // after it, when present
};

// Built once, on the first call, and constant from then on, so the pointers findAction hands out
// into it stay valid.
const std::vector<Action>& Actions() {
  static const std::vector<Action> actions = {
      {"sts.get_caller_identity", {"sts:GetCallerIdentity", "sts", "read"}, "sts", "get-caller-identity", {}, {}},
      {"s3.list_buckets", {"s3:ListBuckets", "s3", "read"}, "s3api", "list-buckets", {}, {}},
      {"s3.list_objects", {"s3:ListObjectsV2", "s3", "read"}, "s3api", "list-objects-v2", {{"bucket", "--bucket"}},
       {{"prefix", "--prefix"}}},
      {"s3.create_bucket", {"s3:CreateBucket", "s3", "write"}, "s3api", "create-bucket", {{"bucket", "--bucket"}}, {}},
      {"s3.delete_bucket", {"s3:DeleteBucket", "s3", "destructive"}, "s3api", "delete-bucket", {{"bucket", "--bucket"}},
       {}},
      {"iam.list_users", {"iam:ListUsers", "iam", "read"}, "iam", "list-users", {}, {}},
      {"iam.get_user", {"iam:GetUser", "iam", "read"}, "iam", "get-user", {}, {{"user_name", "--user-name"}}},
      {"ec2.describe_vpcs", {"ec2:DescribeVpcs", "ec2", "read"}, "ec2", "describe-vpcs", {}, {}},
      {"dynamodb.list_tables", {"dynamodb:ListTables", "dynamodb", "read"}, "dynamodb", "list-tables", {}, {}},
      {"dynamodb.describe_table", {"dynamodb:DescribeTable", "dynamodb", "read"}, "dynamodb", "describe-table",
       {{"table_name", "--table-name"}}, {}},
      {"dynamodb.create_table", {"dynamodb:CreateTable", "dynamodb", "write"}, "dynamodb", "create-table",
       {{"table_name", "--table-name"}}, {}},
      {"dynamodb.delete_table", {"dynamodb:DeleteTable", "dynamodb", "destructive"}, "dynamodb", "delete-table",
       {{"table_name", "--table-name"}}, {}},
      {"cloudformation.list_stacks", {"cloudformation:ListStacks", "cloudformation", "read"}, "cloudformation",
       "list-stacks", {}, {}},
      {"cloudformation.describe_stacks", {"cloudformation:DescribeStacks", "cloudformation", "read"}, "cloudformation",
       "describe-stacks", {}, {{"stack_name", "--stack-name"}}},
      {"cloudformation.create_stack", {"cloudformation:CreateStack", "cloudformation", "write"}, "cloudformation",
       "create-stack", {{"stack_name", "--stack-name"}, {"template_body", "--template-body"}}, {}},
      {"cloudformation.delete_stack", {"cloudformation:DeleteStack", "cloudformation", "destructive"},
       "cloudformation", "delete-stack", {{"stack_name", "--stack-name"}}, {}},
      {"route53.list_hosted_zones", {"route53:ListHostedZones", "route53", "read"}, "route53", "list-hosted-zones", {},
       {}},
      {"account.list_regions", {"account:ListRegions", "account", "read"}, "account", "list-regions", {}, {}},
  };
  return actions;
}

// Exact, case-sensitive lookup. "help" and "request" have no row and give null like an unknown
// name, so callers must deal with those two themselves.
const Action* findAction(std::string_view name) {
  for (const auto& a : Actions()) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

// A string argument that is present and not empty.
std::optional<std::string> Present(const Json& args, std::string_view key) {
  // StringArg drops other types, so a number given where a string is expected counts as missing,
  // just like an empty string.
  auto v = StringArg(args, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A value in its plain text form: a string as it is, anything else as JSON.
std::string plainText(const Json& v) { return v.is_string() ? v.get<std::string>() : platform::WriteJSON(v); }

// Yields null both for a missing member and for an obj that is no object, so lookups can be
// chained without checks in between: Member(Member(data, "User"), "Arn") is null when "User" is
// absent.
Json Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// The listed members of obj renamed: {to: obj[from]} for each pair.
Json pick(const Json& obj, std::initializer_list<std::pair<const char*, const char*>> fields) {
  Json out = Json::object();
  // The first name of a pair is the key in the answer, the second the key in AWS's output. A
  // member AWS left out still appears, as null, so the answer's shape does not depend on the data.
  for (const auto& [to, from] : fields) out[to] = Member(obj, from);
  return out;
}

// Pick of every object item of the list obj[key]; other items are left out.
Json pickList(const Json& obj, std::string_view key, std::initializer_list<std::pair<const char*, const char*>> fields) {
  Json out = Json::array();
  Json list = Member(obj, key);
  // A missing or mistyped list gives an empty array, not null.
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_object()) out.push_back(pick(item, fields));
  }
  return out;
}

// Whether the URL's host is an AWS service endpoint.
bool awsEndpoint(std::string_view url) {
  auto u = platform::ParseURL(url);
  if (!u) return false;
  std::string host = platform::AsciiLower(u->Hostname());
  // The leading dot makes the suffix begin at a label boundary: "sts.us-east-1.amazonaws.com"
  // matches, "myamazonaws.com" and the bare "amazonaws.com" do not. The host is lowercased first
  // because host names ignore case.
  for (std::string_view suffix : {".amazonaws.com", ".amazonaws.com.cn", ".api.aws"}) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

constexpr std::initializer_list<std::pair<const char*, const char*>> kUserFields = {
    {"user_name", "UserName"}, {"arn", "Arn"}, {"user_id", "UserId"}, {"created", "CreateDate"}};
constexpr std::initializer_list<std::pair<const char*, const char*>> kStackFields = {
    {"stack_name", "StackName"}, {"stack_id", "StackId"}, {"status", "StackStatus"}, {"creation_time", "CreationTime"}};

}  // namespace

// Total over all names: a signed request gets the scope "unknown" because its effect depends on
// its arguments, and a name without a row gets a generic descriptor instead of an error.
AwsDescriptor AWSDescriptorForAction(std::string_view action) {
  if (const Action* a = findAction(action)) return a->descriptor;
  if (action == "request") return {"aws:SignedRequest", "aws", "unknown"};
  return {"aws:Unknown", "aws", "unknown"};
}

// Turns an action and its arguments into the argument list for the aws program, without running
// anything. For "s3.list_objects" with bucket "b" and prefix "p/" the result is: s3api
// list-objects-v2 --bucket b --output json --prefix p/. An unknown action or a missing required
// argument is an error; a missing optional one is left out.
Result<std::vector<std::string>> AWSCLIArgs(std::string_view action, const Json& args) {
  if (action == "request") return Fail(Error("generic signed AWS request is not available through the AWS CLI bridge"));
  const Action* a = findAction(action);
  if (a == nullptr) return Fail(platform::Errorf("unsupported AWS action: {}", action));
  std::vector<std::string> out = {a->service, a->command};
  for (const auto& f : a->required) {
    auto v = Present(args, f.arg);
    if (!v) return Fail(platform::Errorf("missing required string argument: {}", f.arg));
    // Flag and value are separate elements of the list, so a value with spaces stays one argument
    // and needs no quoting.
    out.insert(out.end(), {f.flag, *v});
  }
  // create-table needs a key schema besides the name. The table gets a single string hash key,
  // named "id" unless partition_key says otherwise: "AttributeName=id,AttributeType=S" together
  // with "AttributeName=id,KeyType=HASH". On-demand billing spares the caller from giving
  // throughput numbers.
  if (action == "dynamodb.create_table") {
    std::string key = Present(args, "partition_key").value_or("id");
    out.insert(out.end(), {"--attribute-definitions", "AttributeName=" + key + ",AttributeType=S", "--key-schema",
                           "AttributeName=" + key + ",KeyType=HASH", "--billing-mode", "PAY_PER_REQUEST"});
  }
  out.insert(out.end(), {"--output", "json"});
  for (const auto& f : a->optional) {
    if (auto v = Present(args, f.arg)) out.insert(out.end(), {f.flag, *v});
  }
  if (action == "cloudformation.create_stack") {
    if (const Json* caps = platform::JsonArray(args, "capabilities")) {
      for (const auto& c : *caps) out.insert(out.end(), {"--capabilities", plainText(c)});
    }
  }
  return out;
}

// Reshapes the CLI's output into snake_case members, one branch per action. Output lacking the
// expected members does not fail: single values become null and picked lists empty. An action
// without a branch, such as sts.get_caller_identity, gets its data back unchanged. A new row in
// Actions() therefore works without a branch here, but returns AWS's own names.
Json NormalizeAWSData(std::string_view action, const Json& args, const Json& data) {
  Json bucket = StringArg(args, "bucket").value_or("");
  if (action == "iam.get_user") return Json{{"user", pick(Member(data, "User"), kUserFields)}};
  if (action == "iam.list_users") return Json{{"users", pickList(data, "Users", kUserFields)}};
  if (action == "s3.list_buckets") {
    return Json{{"buckets", pickList(data, "Buckets", {{"name", "Name"}, {"creation_date", "CreationDate"}})}};
  }
  if (action == "s3.list_objects") {
    return Json{{"bucket", bucket},
                {"objects", pickList(data, "Contents",
                                     {{"key", "Key"}, {"size", "Size"}, {"last_modified", "LastModified"}, {"etag", "ETag"}})}};
  }
  if (action == "s3.create_bucket") return Json{{"bucket", bucket}, {"location", Member(data, "Location")}};
  // A successful delete prints nothing to pick from, so the name is echoed from the arguments;
  // cloudformation.delete_stack does the same.
  if (action == "s3.delete_bucket") return Json{{"bucket", bucket}};
  if (action == "ec2.describe_vpcs") {
    return Json{{"vpcs", pickList(data, "Vpcs",
                                  {{"vpc_id", "VpcId"}, {"cidr_block", "CidrBlock"}, {"state", "State"}, {"is_default", "IsDefault"}})}};
  }
  if (action == "account.list_regions") {
    return Json{{"regions", pickList(data, "Regions", {{"region_name", "RegionName"}, {"opt_status", "RegionOptStatus"}})}};
  }
  // Handed on as it is, since the names are plain strings and pickList would drop them; unlike the
  // picked lists it is null when absent.
  if (action == "dynamodb.list_tables") return Json{{"table_names", Member(data, "TableNames")}};
  if (action == "dynamodb.describe_table") {
    return Json{{"table", pick(Member(data, "Table"), {{"table_name", "TableName"},
                                                      {"table_status", "TableStatus"},
                                                      {"table_arn", "TableArn"},
                                                      {"item_count", "ItemCount"}})}};
  }
  if (action == "dynamodb.create_table" || action == "dynamodb.delete_table") {
    return Json{{"table", pick(Member(data, "TableDescription"),
                               {{"table_name", "TableName"}, {"table_status", "TableStatus"}, {"table_arn", "TableArn"}})}};
  }
  if (action == "route53.list_hosted_zones") {
    Json zones = Json::array();
    Json list = Member(data, "HostedZones");
    for (const auto& z : list.is_array() ? list : Json::array()) {
      if (!z.is_object()) continue;
      Json zone = pick(z, {{"id", "Id"}, {"name", "Name"}, {"resource_record_set_count", "ResourceRecordSetCount"}});
      Json config = Member(z, "Config");
      // Set only when the zone has a "Config" object, so private_zone may be absent, whereas the
      // three picked members are at worst null.
      if (config.is_object()) zone["private_zone"] = Member(config, "PrivateZone");
      zones.push_back(std::move(zone));
    }
    return Json{{"hosted_zones", zones}};
  }
  if (action == "cloudformation.list_stacks") return Json{{"stacks", pickList(data, "StackSummaries", kStackFields)}};
  if (action == "cloudformation.describe_stacks") {
    Json stacks = pickList(data, "Stacks", kStackFields);
    Json list = Member(data, "Stacks");
    size_t i = 0;
    for (const auto& s : list) {
      // i counts only the object items, the same ones pickList kept, so both lists stay in step.
      // From [A, 7, B], pickList keeps A and B; A's description goes to index 0 and B's to index
      // 1. Advancing i for the 7 as well would put B's at index 2.
      if (s.is_object()) stacks[i++]["description"] = Member(s, "Description");
    }
    return Json{{"stacks", stacks}};
  }
  if (action == "cloudformation.create_stack") return Json{{"stack_id", Member(data, "StackId")}};
  if (action == "cloudformation.delete_stack") return Json{{"stack_name", StringArg(args, "stack_name").value_or("")}};
  return data;
}

// Dispatches one call. "help" goes to the Python tool with the whole input and "request" to
// AWSSignedRequest; any other action is translated by AWSCLIArgs, has its local paths checked,
// runs through RunAWS and has its output parsed and normalised. Bad arguments and disallowed paths
// are reported before the aws program is looked up.
Result<std::string> Executor::AWSTool(const Context& ctx, const Json& input) {
  std::string action = StringArg(input, "action").value_or("");
  const Json* given = platform::JsonObject(input, "arguments");
  // Without an "arguments" object an empty one stands in, so actions that need nothing still run
  // and the others report the argument they miss.
  Json args = given != nullptr ? *given : Json::object();
  if (action == "help") return Python(ctx, "aws_tool", input);
  if (action == "request") return AWSSignedRequest(ctx, args);

  auto cli = AWSCLIArgs(action, args);
  if (!cli) return Fail(cli.error());
  if (auto st = ValidateAWSCLIFilesystemArgs(*cli); !st) return Fail(st.error());
  auto aws = platform::LookPath("aws");
  if (!aws) return Fail(aws.error().Wrap("AWS CLI is required to run aws_tool"));

  // Standard error is merged into run->Out here, which is how the CLI's own message ends up in the
  // failure text below.
  auto run = RunAWS(ctx, *aws, *cli, std::chrono::seconds(kAWSDefaultTimeoutSec), true, kToolChildOutputLimit);
  std::string failed = fmt::format("AWS operation {} failed", action);
  if (!run) return Fail(run.error().Wrap(failed));
  std::string output = platform::TrimSpaceCopy(run->Out);
  if (!run->Status.Success()) return Fail(Error(failed + ": " + output));

  auto decoded = platform::ParseJSON(output);
  // Output that is not JSON is kept as text under "output" rather than treated as a failure, since
  // the exit status has already shown success.
  Json data = decoded ? std::move(*decoded) : Json{{"output", output}};
  AwsDescriptor d = AWSDescriptorForAction(action);
  Json answer{{"ok", true}, {"permission_scope", d.Scope}, {"aws_operation", d.Operation}, {"aws_service", d.Service}};
  // The identity's fields go directly into the answer, with no "data" member, unlike the other
  // actions.
  if (action == "sts.get_caller_identity") {
    Json arn = Member(data, "Arn");
    answer["account"] = Member(data, "Account");
    answer["arn"] = arn;
    answer["user_id"] = Member(data, "UserId");
    // "arn:aws:sts::123456789012:assumed-role/Dev/me" gives true,
    // "arn:aws:iam::123456789012:user/me" false. A missing Arn is turned into the text "null" and
    // so gives false.
    answer["assumed_role"] = plainText(arn).find(":assumed-role/") != std::string::npos;
  } else {
    answer["data"] = NormalizeAWSData(action, args, data);
  }
  return platform::WriteJSON(answer);
}

// Converts loosely typed arguments into the strings SignedAWSRequest takes. It does not check url,
// method or service itself: empty ones are passed on, where an empty method becomes GET and an
// empty url or service an error.
Result<std::string> Executor::AWSSignedRequest(const Context& ctx, const Json& args) {
  std::string body;
  // A string body is sent as it stands and an object as its JSON text; null counts as no body.
  if (args.is_object() && args.contains("body") && !args["body"].is_null()) body = plainText(args["body"]);
  std::map<std::string, std::string> headers;
  if (const Json* h = platform::JsonObject(args, "headers")) {
    for (const auto& [k, v] : h->items()) headers[k] = plainText(v);
  }
  std::string url = StringArg(args, "url").value_or("");
  std::string method = StringArg(args, "method").value_or("");
  // A host outside AWS is a network request like any other; AWS endpoints keep their way.
  if (!awsEndpoint(url)) {
    // A URL that does not parse is no AWS endpoint either, so it takes this path too. The decision
    // must come before SignedAWSRequest, which sends at once.
    if (auto st = NetworkDecision(ctx, "aws_tool request " + method + " " + url, policy_.WorkspaceRoot); !st) {
      return Fail(st.error());
    }
  }
  // Stands in for an absent configuration and must outlive the call, which takes it by reference.
  model::Config none;
  auto result = SignedAWSRequest(ctx, config_ != nullptr ? *config_ : none, StringArg(args, "service").value_or(""),
                                 method, url, std::move(body), headers, StringArg(args, "region").value_or(""));
  if (!result) return Fail(result.error());
  // A non-2xx answer also ends here, as JSON with "ok" false, so the caller still sees its status
  // and body.
  return platform::WriteJSON(*result);
}

}  // namespace skarnolith::tools
