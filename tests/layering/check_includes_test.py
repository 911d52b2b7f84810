#!/usr/bin/env python3
"""The include check on small trees: what it must report and what it must accept."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import problems_in  # noqa: E402


def tree(test, files):
    scratch = tempfile.TemporaryDirectory()
    test.addCleanup(scratch.cleanup)
    root = scratch.name
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return root


CMAKE = """# packages
sk_package(base ZLIB::ZLIB)
sk_package(base/sub sk_base)
sk_package(top sk_base_sub sk_base  # a comment
  PkgConfig::RE2)
add_executable(skarnolith main.cpp)
target_link_libraries(skarnolith PRIVATE sk_top)
"""


class CheckIncludesTest(unittest.TestCase):
    def test_accepts_includes_its_link_lists_name(self):
        root = tree(self, {
            "src/CMakeLists.txt": CMAKE,
            "src/main.cpp": '#include "top/t.h"\n#include <vector>\n',
            "src/base/b.cpp": '#include "base/b.h"\n#include <zlib.h>\n',
            "src/base/sub/s.cpp": '#include "base/b.h"\n',
            "src/top/t.h": '#include "base/sub/s.h"\n#include "base/b.h"\n#include <re2/re2.h>\n',
        })
        self.assertEqual(problems_in(root), ([], 4))

    def test_reports_what_the_link_lists_leave_out(self):
        root = tree(self, {
            "src/CMakeLists.txt": CMAKE,
            "src/main.cpp": '#include "top/t.h"\n#include "base/b.h"\n',
            "src/base/b.cpp": '#include "top/t.h"\n',
            "src/base/sub/s.cpp": '#include "base/b.h"\n#include <zlib.h>\n#include "nowhere/x.h"\n',
            "src/top/t.cpp": '#include "base/sub/s.h"\n#include <re2/re2.h>\n#include <utf8proc.h>\n',
        })
        problems, _ = problems_in(root)
        joined = "\n".join(problems)
        for expected in [
            'src/main.cpp: #include "base/b.h": sk_base is not in the link list of skarnolith',
            'src/base/b.cpp: #include "top/t.h": sk_top is not in the link list of base',
            "src/base/sub/s.cpp: #include <zlib.h>: ZLIB::ZLIB is not in the link list of base/sub",
            'src/base/sub/s.cpp: #include "nowhere/x.h": no package holds this header',
            "src/top/t.cpp: #include <utf8proc.h>: PkgConfig::UTF8PROC is not in the link list of top",
            "top links sk_base but includes none of its headers",
        ]:
            self.assertIn(expected, joined)
        self.assertEqual(len(problems), 6, joined)


if __name__ == "__main__":
    unittest.main()
