/*
 * Checks the language and server tables, the link between them, and the conversion between file
 * paths and file URIs from lsp/uri.h.
 */
#include "lsp/languages.h"

#include <gtest/gtest.h>

#include "lsp/uri.h"

namespace lumect::lsp {
namespace {

TEST(DetectLanguageIDTest, ByExtensionAndName) {
  // The rows with an empty want mark the limits: "Dockerfile.dev" is not the exact name, and the
  // dot in "dir.go/file" belongs to a folder.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"main.GO", "go"},
      {"a/b/main.go", "go"},
      {"x.pyi", "python"},
      {"C.HPP", "cpp"},
      {"lib.h", "c"},
      {"App.tsx", "typescriptreact"},
      {"s.zsh", "bash"},
      {"Dockerfile", "dockerfile"},
      {"d/dockerfile", "dockerfile"},
      {"Dockerfile.dev", ""},
      {"Makefile", ""},
      {"notes.txt", ""},
      {"dir.go/file", ""},
      {".go", "go"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectLanguageID(c.path), c.want) << c.path;
}

TEST(LookupServerTest, ProgramsAndArguments) {
  auto go = LookupServer("go");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->cmd, "gopls");
  EXPECT_EQ(go->args, std::vector<std::string>{"serve"});
  auto cpp = LookupServer("cpp");
  ASSERT_TRUE(cpp);
  EXPECT_EQ(cpp->cmd, "clangd");
  // An empty argument column must give an empty list, not a list with one empty string.
  EXPECT_TRUE(cpp->args.empty());
  EXPECT_EQ(LookupServer("csharp")->args, std::vector<std::string>{"-lsp"});
  EXPECT_FALSE(LookupServer("cobol"));
  // Every language an extension leads to has a server.
  for (const char* f : {"a.go",  "a.py",   "a.ts",   "a.tsx",   "a.js",  "a.jsx",     "a.rs",
                        "a.c",   "a.cpp",  "a.java", "a.rb",    "a.php", "a.lua",     "a.zig",
                        "a.css", "a.html", "a.json", "a.yaml",  "a.sh",  "a.swift",   "a.kt",
                        "a.ex",  "a.hs",   "a.ml",   "a.scala", "a.cs",  "Dockerfile"}) {
    // An extension that is not detected gives an empty id, which has no server, so this check
    // catches a gap in either table.
    EXPECT_TRUE(LookupServer(DetectLanguageID(f))) << f;
  }
}

TEST(URITest, EscapesAndRoundTrips) {
  EXPECT_EQ(FileToURI("/tmp/my file.go"), "file:///tmp/my%20file.go");
  // The ".." is folded away, and these punctuation marks stay unescaped.
  EXPECT_EQ(FileToURI("/a/b/../c+d@e:f;g=h,i$j&k~l"), "file:///a/c+d@e:f;g=h,i$j&k~l");
  // Escaping works on UTF-8 bytes, so é becomes two escapes.
  EXPECT_EQ(FileToURI("/x/100%?#é"), "file:///x/100%25%3F%23%C3%A9");
  for (const char* p : {"/tmp/my file.go", "/x/100%?#é", "/plain/path.cpp"}) {
    EXPECT_EQ(URIToFile(FileToURI(p)), p);
  }
  // A relative path is made absolute against our working folder.
  EXPECT_TRUE(FileToURI("rel.go").starts_with("file:///"));
  EXPECT_EQ(URIToFile("file:///a%2Bb/c%20d"), "/a+b/c d");
  // An escape that is not two hex digits is kept as written, here and when the text ends too
  // early.
  EXPECT_EQ(URIToFile("file:///broken%zz"), "/broken%zz");
  EXPECT_EQ(URIToFile("file:///cut%2"), "/cut%2");
  // Text that is not a file URI comes back unchanged.
  EXPECT_EQ(URIToFile("untitled:Untitled-1"), "untitled:Untitled-1");
}

}  // namespace
}  // namespace lumect::lsp
