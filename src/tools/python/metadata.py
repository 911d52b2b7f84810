"""Prints the metadata a workspace tool file declares, without running the file.

Usage: python3 -I -c <this script> <tool file>

The file is parsed, not executed. Only its first top-level function named skarnolith_tool is compiled and run,
in an empty namespace, so the module's imports and other top-level code never run here. The function's return
value is printed as JSON. Exit status 3 means the file declares no tool.
"""
import ast
import json
import sys


def main():
    path = sys.argv[1]
    with open(path, "r", encoding="utf-8") as f:
        source = f.read()
    tree = ast.parse(source, filename=path)
    marker = None
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name == "skarnolith_tool":
            marker = node
            break
    if marker is None:
        sys.exit(3)
    module = ast.Module(body=[marker], type_ignores=[])
    namespace = {}
    exec(compile(module, path, "exec"), namespace)
    value = namespace["skarnolith_tool"]()
    sys.stdout.write(json.dumps(value))
    sys.stdout.flush()


main()
