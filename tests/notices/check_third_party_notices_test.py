#!/usr/bin/python3
"""Cases of check_third_party_notices.problems on a small notices text."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_third_party_notices import problems, unused  # noqa: E402

NOTICES = """# Notices

| Program | Links |
|---|---|
| `server` | libfoo |

| Component | Library file | Licence | From | Used by |
|---|---|---|---|---|
| Foo | `libfoo.so.1` | MIT | Debian `libfoo1` | `server`, `host` |
| Bar | `libbar.so.2` | LGPL-2.1+ | Debian `libbar2` | `host` |
| Baz | linked statically | BSD-3-Clause | npm `baz` 1.0 | `server` |

| Component | Licence |
|---|---|
| Inner | Apache-2.0 |
"""

RUNTIME = ["libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6", "ld-linux-x86-64.so.2"]


class Problems(unittest.TestCase):
    def test_listed_libraries_and_the_runtime_pass(self):
        self.assertEqual(problems(NOTICES, {
            "server": ["libfoo.so.1"] + RUNTIME,
            "host": ["libbar.so.2", "libfoo.so.1", "libasan.so.8", "libubsan.so.1"],
        }), [])

    def test_each_fault_is_named(self):
        cases = [
            ({"server": ["libfoo.so.1", "libqux.so.3"]}, NOTICES,
             "server links libqux.so.3, which the notices do not list"),
            ({"server": ["libfoo.so.1", "libbar.so.2"]}, NOTICES,
             "server links libbar.so.2, which the notices do not list as used by server"),
            ({"server": ["libfoo.so.1", "libfftw3f.so.3"]},
             NOTICES.replace("| Baz |", "| FFT | `libfftw3f.so.3` | BSD-3-Clause | x | `server` |\n| Baz |"),
             "server links libfftw3f.so.3, a GPL-only library"),
            ({"server": ["libfoo.so.1"]}, NOTICES.replace("| BSD-3-Clause |", "| GPL-2+ |"),
             "the notices give Baz the licence 'GPL-2+': no GPL code may go into a program"),
            ({"server": ["libfoo.so.1"]}, NOTICES.replace("| Apache-2.0 |", "| AGPL-3 |"),
             "the notices give Inner the licence 'AGPL-3': no GPL code may go into a program"),
            ({"server": ["libfoo.so.1"]},
             NOTICES.replace("| Apache-2.0 |", "| GNU General Public License v3 |"),
             "the notices give Inner the licence 'GNU General Public License v3': "
             "no GPL code may go into a program"),
            ({"server": []}, "# Notices\n",
             "the notices have no components table (Component, Library file, Licence, Used by)"),
        ]
        for needed, text, expected in cases:
            with self.subTest(expected=expected):
                self.assertIn(expected, problems(text, needed))

    def test_a_listed_library_left_unlinked_is_only_reported(self):
        needed = {"host": ["libfoo.so.1"]}
        self.assertEqual(problems(NOTICES, needed), [])
        self.assertEqual(unused(NOTICES, needed),
                         ["the notices list libbar.so.2 as used by host, which does not link it"])

    def test_lesser_gpl_wordings_pass(self):
        for licence in ["LGPL-2+", "LGPL-2.1", "GNU Lesser General Public License 2.1",
                        "GNU Library General Public License 2"]:
            with self.subTest(licence=licence):
                text = NOTICES.replace("| LGPL-2.1+ |", f"| {licence} |")
                self.assertEqual(problems(text, {"host": ["libbar.so.2", "libfoo.so.1"]}), [])


if __name__ == "__main__":
    unittest.main()
