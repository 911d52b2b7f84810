"""Runs one call of a workspace tool.

Usage: python3 -I -c <this script> <tool file> <program>

The call's arguments arrive as one JSON object on standard input. The tool file is loaded as the module
skarnolith_workspace_tool (running its top-level code) with the module skarnolith_aws ready to import, and its
run function is called with the arguments. A string result is printed as it is, anything else as JSON. Any
exception ends the interpreter with a traceback and a non-zero status.
"""
import importlib.util
import json
import os
import subprocess
import sys
import types


def _build_aws_module(program):
    aws = types.ModuleType("skarnolith_aws")

    def run_cli(*args):
        # Standard input is the null device: a prompt (an MFA code, a single sign-on login) fails instead of
        # waiting for an answer that cannot come.
        proc = subprocess.run(
            ["aws", *args, "--output", "json"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.strip())
        if not proc.stdout.strip():
            return {}
        return json.loads(proc.stdout)

    def optional(args, option, value):
        return args + [option, value] if value else args

    def namespace(name, **functions):
        ns = types.SimpleNamespace(**functions)
        setattr(aws, name, ns)
        return ns

    namespace(
        "sts",
        get_caller_identity=lambda: run_cli("sts", "get-caller-identity"),
    )

    def list_objects(bucket, prefix=None):
        return run_cli(*optional(["s3api", "list-objects-v2", "--bucket", bucket], "--prefix", prefix))

    namespace(
        "s3",
        list_buckets=lambda: run_cli("s3api", "list-buckets"),
        list_objects=list_objects,
        create_bucket=lambda bucket: run_cli("s3api", "create-bucket", "--bucket", bucket),
        delete_bucket=lambda bucket: run_cli("s3api", "delete-bucket", "--bucket", bucket),
    )

    def get_user(user_name=None):
        return run_cli(*optional(["iam", "get-user"], "--user-name", user_name))

    namespace("iam", list_users=lambda: run_cli("iam", "list-users"), get_user=get_user)
    namespace("ec2", describe_vpcs=lambda: run_cli("ec2", "describe-vpcs"))

    def create_table(table_name, partition_key="id"):
        return run_cli(
            "dynamodb", "create-table",
            "--table-name", table_name,
            "--attribute-definitions", "AttributeName=%s,AttributeType=S" % partition_key,
            "--key-schema", "AttributeName=%s,KeyType=HASH" % partition_key,
            "--billing-mode", "PAY_PER_REQUEST",
        )

    namespace(
        "dynamodb",
        list_tables=lambda: run_cli("dynamodb", "list-tables"),
        describe_table=lambda table_name: run_cli("dynamodb", "describe-table", "--table-name", table_name),
        delete_table=lambda table_name: run_cli("dynamodb", "delete-table", "--table-name", table_name),
        create_table=create_table,
    )

    def describe_stacks(stack_name=None):
        return run_cli(*optional(["cloudformation", "describe-stacks"], "--stack-name", stack_name))

    def create_stack(stack_name, template_body, capabilities=None):
        args = ["cloudformation", "create-stack", "--stack-name", stack_name, "--template-body", template_body]
        if capabilities:
            args += ["--capabilities", *capabilities]
        return run_cli(*args)

    namespace(
        "cloudformation",
        list_stacks=lambda: run_cli("cloudformation", "list-stacks"),
        describe_stacks=describe_stacks,
        delete_stack=lambda stack_name: run_cli("cloudformation", "delete-stack", "--stack-name", stack_name),
        create_stack=create_stack,
    )
    namespace("route53", list_hosted_zones=lambda: run_cli("route53", "list-hosted-zones"))
    namespace("account", list_regions=lambda: run_cli("account", "list-regions"))
    aws.get_caller_identity = aws.sts.get_caller_identity

    def request(service, method, url, body="", headers=None, region=None):
        headers = dict(headers or {})
        if not isinstance(body, str):
            body = json.dumps(body)
            if "content-type" not in headers:
                headers["content-type"] = "application/json"
        # Without a region of its own the request uses the one the program configured for its tools.
        payload = {
            "service": service,
            "method": method,
            "url": url,
            "body": body,
            "headers": headers,
            "region": region or os.environ.get("AWS_REGION", ""),
        }
        proc = subprocess.run(
            [program, "internal-aws-request"],
            input=json.dumps(payload),
            capture_output=True,
            text=True,
        )
        if proc.returncode != 0:
            raise RuntimeError((proc.stderr or proc.stdout).strip())
        return json.loads(proc.stdout)

    aws.request = request
    return aws


def main():
    tool_path, program = sys.argv[1], sys.argv[2]
    arguments = json.loads(sys.stdin.read())
    # The tool itself reads nothing from the caller: its standard input is the null device from here on.
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    sys.stdin = open(os.devnull, "r")

    sys.modules["skarnolith_aws"] = _build_aws_module(program)
    spec = importlib.util.spec_from_file_location("skarnolith_workspace_tool", tool_path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["skarnolith_workspace_tool"] = module
    spec.loader.exec_module(module)
    result = module.run(arguments)
    if isinstance(result, str):
        sys.stdout.write(result)
    else:
        sys.stdout.write(json.dumps(result))
    sys.stdout.flush()


main()
