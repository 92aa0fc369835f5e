#!/usr/bin/env python3
"""scripts/check-unity-names on small folders of two sources: which pairs of file-scope names it
refuses (naming both files) and which it lets through."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-unity-names")

# (case, first source, second source, whether the check refuses the pair)
CASES = [
    ("helpers of one name in one namespace",
     "namespace p::a {\nnamespace {\nint clipped(int v) { return v; }\n}  // namespace\n}\n",
     "namespace p::a {\nnamespace {\nint clipped(int v, int w) { return v + w; }\n}\n}\n", True),
    ("a helper of an enclosing namespace",
     "namespace p {\nnamespace {\nconst auto& logger() { static int l = 0; return l; }\n}\n}\n",
     "namespace p::a::b {\nnamespace {\nint logger() { return 1; }\n}\n}\n", True),
    ("a static function in the global namespace",
     "static bool is_digit(char c) { return c >= '0' && c <= '9'; }\n",
     "namespace p::a {\nnamespace {\nbool is_digit(char c) { return c == '0'; }\n}\n}\n", True),
    ("a type and a constant",
     "namespace p::a {\nnamespace {\nenum class Source { Skip, Value };\n}\n}\n",
     "namespace p::a {\nconstexpr int Source = 3, kOther = 4;\n}\n", True),
    ("the second declarator of a constant",
     "namespace p::a {\nconstexpr int kFirst = 1, kLimit = 2;\n}\n",
     "namespace p::a {\nnamespace {\nconstexpr int kLimit = 9;\n}\n}\n", True),
    ("two aliases of different types",
     "namespace p::a {\nnamespace {\nusing Json = nlohmann::json;\n}\n}\n",
     "namespace p::a::b {\nusing Json = nlohmann::ordered_json;\n}\n", True),
    ("a using-declaration and an alias of one name",
     "namespace p::a {\nusing vaxo_core::Json;\n}\n",
     "namespace p::a {\nnamespace {\nusing Json = vaxo_core::Json;\n}\n}\n", True),
    ("a relative using-declaration in nested namespaces",
     "namespace p::a {\nusing detail::given;\n}\n",
     "namespace p::a::detail {}\nnamespace p::a::b {\nusing detail::given;\n}\n", True),
    ("a using-directive at file scope",
     "namespace p::a {\nnamespace {\nusing namespace sqlite_api;\n}\n}\n",
     "namespace p::a {\nint run();\n}\n", True),
    ("helpers of sibling namespaces",
     "namespace p::a {\nnamespace {\nint clipped(int v) { return v; }\n}\n}\n",
     "namespace p::b {\nnamespace {\nint clipped(int v) { return v; }\n}\n}\n", False),
    ("one using-declaration written again",
     "namespace p::a {\nnamespace {\nusing vaxo_core::Json;\n}\n}\n",
     "namespace p::a::b {\nusing vaxo_core::Json;\nusing detail::given;\n}\n", False),
    ("names of functions, classes and other sources' headers",
     "namespace p::a {\nint shared(int v);\nstruct Plugin {\n  static int clipped(int v);\n};\n"
     "int run() {\n  using namespace std::chrono_literals;\n  static int clipped = 0;\n  return clipped;\n}\n}\n",
     "// namespace { int clipped; }\n#define CLIPPED(x) static int clipped = x;\n"
     "namespace p::a {\nconst char* kText = \"namespace { int clipped; }\";\n"
     "int Plugin::clipped(int v) { return v; }\nint shared(int v) { return v; }\n}\n", False),
]


class CheckUnityNames(unittest.TestCase):
    def test_cases(self):
        for case, first, second, refused in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                for name, text in (("first.cpp", first), ("deep/second.cpp", second)):
                    os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True, text=True,
                                     cwd=folder)
                self.assertEqual(run.returncode, 1 if refused else 0, run.stderr)
                if refused and "using-directive" not in case:
                    self.assertIn("first.cpp", run.stderr)
                    self.assertIn(os.path.join("deep", "second.cpp"), run.stderr)


if __name__ == "__main__":
    unittest.main()
