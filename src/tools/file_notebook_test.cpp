/*
 * Drives the notebook tool through edit, insert and delete on real files in temporary folders and
 * compares the answer, the bytes written and the file mode. The fixture resolves relative paths in
 * its own folder and reads cells back by parsing the file, so the checks see what was stored. Cell
 * numbers in the arguments count from 1, while the parsed arrays in the checks count from 0.
 * Separate tests cover a sandboxed environment, the approval text and the splitting of source into
 * lines.
 */
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "sandbox/sandbox.h"
#include "tools/environment.h"
#include "tools/file_test_support.h"
#include "tools/notebook_edit.h"

namespace lumect::tools {
namespace {

using testing::ErrorText;
using testing::MakeArgs;
using testing::ReadText;
using testing::TempDir;
using testing::TextOfResult;
using testing::WriteText;

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. After a
// failed stat the zeroed struct gives 0.
mode_t PermissionBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Members out of order, a number written as 1.0, an escaped "é", markup in an untouched cell:
// what a re-encoding through parsed values would change.
constexpr std::string_view kNotebook = R"nb({
  "nbformat": 4,
  "metadata": {"zeta": 1.0, "alpha": "caf\u00e9"},
  "cells": [
    {"source": ["<b>&</b>"], "cell_type": "markdown", "metadata": {}},
    {"outputs": [{"output_type": "stream", "text": ["1\n"]}], "source": ["print(1)"],
     "execution_count": 3, "cell_type": "code", "metadata": {"tags": []}, "id": "c2"}
  ],
  "nbformat_minor": 5
})nb";

class NotebookEditTest : public ::testing::Test {
 protected:
  NotebookEditTest() { env_.Dir = dir_.Path(); }

  base::Result<ResultPtr> Call(std::string_view json) {
    return tool_.Run(base::Context::Background(), env_, MakeArgs(json));
  }
  // The cells of the notebook file, parsed.
  base::Json Cells(const std::string& path) {
    // A file that does not parse records a failure and gives a null value, so the caller can still
    // go on to its own checks.
    auto j = base::Parse(ReadText(path));
    EXPECT_TRUE(j) << ReadText(path);
    return j ? (*j)["cells"] : base::Json();
  }

  TempDir dir_;
  LocalEnvironment env_;
  NotebookEditTool tool_;
};

TEST_F(NotebookEditTest, EditWritesSortedOneSpaceIndentAndKeepsUntouchedText) {
  const std::string path = dir_ / "nb.ipynb";
  WriteText(path, kNotebook);
  ::chmod(path.c_str(), 0640);
  // Index 2 is the code cell, cells[1] in the file. The answer names the path as it was given, not
  // the resolved one.
  EXPECT_EQ(
      TextOfResult(Call(
          R"({"path": "nb.ipynb", "command": "edit", "cell_index": 2, "new_source": "x = 1\ny"})")),
      "Notebook edit: edit cell 2 in nb.ipynb (2 cells total)");
  EXPECT_EQ(ReadText(path), R"({
 "cells": [
  {
   "source": [
    "\u003cb\u003e\u0026\u003c/b\u003e"
   ],
   "cell_type": "markdown",
   "metadata": {}
  },
  {
   "cell_type": "code",
   "execution_count": 3,
   "id": "c2",
   "metadata": {
    "tags": []
   },
   "outputs": [
    {
     "output_type": "stream",
     "text": [
      "1\n"
     ]
    }
   ],
   "source": [
    "x = 1\n",
    "y"
   ]
  }
 ],
 "metadata": {
  "zeta": 1.0,
  "alpha": "caf\u00e9"
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)");
  // The mode set before the edit must survive, although the write replaces the file with a new
  // one.
  EXPECT_EQ(PermissionBits(path), 0640u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"nb.ipynb"});  // no temporary file left
}

TEST_F(NotebookEditTest, InsertAndDelete) {
  const std::string path = dir_ / "nb.ipynb";
  // There is no "cells" member at all: the notebook counts as empty, and the insert creates the
  // array.
  WriteText(path, R"({"metadata": {}})");
  EXPECT_EQ(TextOfResult(Call(R"({"path": "nb.ipynb", "command": "insert", "cell_index": 1})")),
            "Notebook insert: insert cell 1 in nb.ipynb (1 cells total)");
  base::Json cells = Cells(path);
  // An ASSERT, because the lines below index the first cell.
  ASSERT_EQ(cells.size(), 1u);
  const std::string id = cells[0]["id"].get<std::string>();
  // A new cell gets an id of eight lower-case hex digits. Without a cell_type it is a code cell,
  // and without new_source its source is an empty array.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(base::Marshal(cells[0]["source"]), "[]");
  EXPECT_TRUE(cells[0]["execution_count"].is_null());
  EXPECT_EQ(base::Marshal(cells[0]["outputs"]), "[]");
  EXPECT_EQ(cells[0]["cell_type"], "code");

  // At n+1 the cell is appended; a markdown cell has no outputs and no execution count.
  ASSERT_TRUE(Call(R"({"path": "nb.ipynb", "command": "insert", "cell_index": 2,
                       "cell_type": "markdown", "new_source": "# T\n"})"));
  // Inserting at 1 pushes the others back, so the order is now raw, code, markdown.
  ASSERT_TRUE(Call(R"({"path": "nb.ipynb", "command": "insert", "cell_index": 1,
                       "cell_type": "raw", "new_source": "first"})"));
  // The parsed cells are a snapshot and must be read again after each change to the file.
  cells = Cells(path);
  ASSERT_EQ(cells.size(), 3u);
  // The id differs from run to run, so it is taken from the cell itself; the rest is compared in
  // full, which also shows that a raw cell has no outputs and no execution count.
  EXPECT_EQ(base::Marshal(cells[0]), R"({"cell_type":"raw","id":)" + base::Marshal(cells[0]["id"]) +
                                         R"(,"metadata":{},"source":["first"]})");
  EXPECT_EQ(base::Marshal(cells[2]), R"({"cell_type":"markdown","id":)" +
                                         base::Marshal(cells[2]["id"]) +
                                         R"(,"metadata":{},"source":["# T\n",""]})");
  EXPECT_NE(cells[0]["id"], cells[2]["id"]);

  // Removes the code cell in the middle; the total in the answer is the count after the change.
  EXPECT_EQ(TextOfResult(Call(R"({"path": "nb.ipynb", "command": "delete", "cell_index": 2})")),
            "Notebook delete: delete cell 2 in nb.ipynb (2 cells total)");
  // The markdown cell has moved up to 2. Deleting it and then cell 1 empties the notebook.
  ASSERT_TRUE(Call(R"({"path": "nb.ipynb", "command": "delete", "cell_index": 2})"));
  ASSERT_TRUE(Call(R"({"path": "nb.ipynb", "command": "delete", "cell_index": 1})"));
  // An empty array or object stays on one line, and the file ends with a line feed.
  EXPECT_EQ(ReadText(path), "{\n \"cells\": [],\n \"metadata\": {}\n}\n");
}

TEST_F(NotebookEditTest, FailuresLeaveTheFileAlone) {
  WriteText(dir_ / "nb.ipynb", kNotebook);
  // The one case below that succeeds: the extension is matched in any letter case, and null cells
  // count as none.
  WriteText(dir_ / "CAPS.IPYNB", R"({"cells": null})");
  // Holds a valid notebook, so the refusal can come only from its name.
  WriteText(dir_ / "nb.json", kNotebook);
  WriteText(dir_ / "bad.ipynb", R"({"cells": [)");
  WriteText(dir_ / "list.ipynb", R"([1])");
  WriteText(dir_ / "cells.ipynb", R"({"cells": {"a": 1}})");
  WriteText(dir_ / "cell.ipynb", R"({"cells": ["text"]})");
  const std::string nb = dir_ / "nb.ipynb";
  // A missing cell_index counts as 0, which is out of range because cells start at 1. With two
  // cells, edit and delete accept 1 to 2, while insert also accepts 3, the place after the last. A
  // fraction or a negative number is refused as such, before any range is considered.
  struct Case {
    std::string args;
    std::string want;  // an error, or the result text
  } cases[] = {
      {R"({"command": "edit", "cell_index": 1})", "path is required"},
      {R"({"path": "nb.ipynb", "cell_index": 1})", "command is required"},
      {R"({"path": "nb.json", "command": "delete", "cell_index": 1})",
       "not a Jupyter notebook file: " + (dir_ / "nb.json")},
      {R"({"path": "gone.ipynb", "command": "delete", "cell_index": 1})",
       "reading " + (dir_ / "gone.ipynb") + ": open " + (dir_ / "gone.ipynb") +
           ": no such file or directory"},
      {R"({"path": "nb.ipynb", "command": "edit", "cell_index": 2.5, "new_source": ""})",
       "cell_index must be a non-negative integer"},
      {R"({"path": "nb.ipynb", "command": "edit", "cell_index": -1, "new_source": ""})",
       "cell_index must be a non-negative integer"},
      {R"({"path": "nb.ipynb", "command": "edit", "cell_index": 1})",
       "new_source is required for edit command"},
      {R"({"path": "nb.ipynb", "command": "edit", "cell_index": 0, "new_source": ""})",
       "cell_index 0 out of range (notebook has 2 cells)"},
      {R"({"path": "nb.ipynb", "command": "edit", "cell_index": 3, "new_source": ""})",
       "cell_index 3 out of range (notebook has 2 cells)"},
      {R"({"path": "nb.ipynb", "command": "delete", "cell_index": 3})",
       "cell_index 3 out of range (notebook has 2 cells)"},
      {R"({"path": "nb.ipynb", "command": "delete"})",
       "cell_index 0 out of range (notebook has 2 cells)"},
      {R"({"path": "nb.ipynb", "command": "insert", "cell_index": 4})",
       "cell_index 4 out of range for insert (valid: 1-3)"},
      {R"({"path": "nb.ipynb", "command": "insert", "cell_index": 1, "cell_type": "sql"})",
       R"(invalid cell_type "sql": must be code, markdown, or raw)"},
      {R"({"path": "nb.ipynb", "command": "move", "cell_index": 1})",
       R"(unknown command "move": must be edit, insert, or delete)"},
      {R"({"path": "list.ipynb", "command": "delete", "cell_index": 1})",
       "parsing notebook " + (dir_ / "list.ipynb") + ": expected an object, got array"},
      {R"({"path": "cells.ipynb", "command": "delete", "cell_index": 1})",
       "parsing cells: expected an array, got object"},
      {R"({"path": "cell.ipynb", "command": "edit", "cell_index": 1, "new_source": ""})",
       "parsing cell: expected an object, got string"},
      {R"({"path": "CAPS.IPYNB", "command": "insert", "cell_index": 1, "cell_type": "raw"})",
       "Notebook insert: insert cell 1 in CAPS.IPYNB (1 cells total)"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    EXPECT_EQ(r ? TextOfResult(r) : ErrorText(r), c.want) << c.args;
    // Checked after every case, so a command that fails late, such as an index past the end, is
    // also shown to write nothing.
    EXPECT_EQ(ReadText(nb), kNotebook) << c.args;
  }
  // The rest of the message is the JSON parser's own, so only the beginning is compared.
  auto bad = Call(R"({"path": "bad.ipynb", "command": "delete", "cell_index": 1})");
  EXPECT_TRUE(ErrorText(bad).starts_with("parsing notebook " + (dir_ / "bad.ipynb") + ": "))
      << ErrorText(bad);

  // A path the environment may not write is refused before it is read.
  env_.AllowedPaths = {dir_ / "elsewhere"};
  // This file does not exist, so reading first would give the not-found error from the table
  // instead.
  EXPECT_EQ(ErrorText(Call(R"({"path": "gone.ipynb", "command": "delete", "cell_index": 1})")),
            "path not writable: " + (dir_ / "gone.ipynb"));
}

TEST(NotebookEdit, SandboxWritesOnlyThroughItsOwnFolders) {
  TempDir root;
  TempDir outside;
  LocalEnvironment env;
  // The sandbox root and the working folder are the same, so a plain relative name lies inside the
  // writable root.
  auto sb = std::make_shared<sandbox::Sandbox>();
  sb->Root = root.Path();
  env.Sandbox = sb;
  env.Dir = root.Path();
  NotebookEditTool tool;
  auto call = [&](std::string_view json) {
    return tool.Run(base::Context::Background(), env, MakeArgs(json));
  };
  WriteText(root / "nb.ipynb", R"({"cells": []})");
  ::chmod((root / "nb.ipynb").c_str(), 0600);
  ASSERT_TRUE(call(R"({"path": "nb.ipynb", "command": "insert", "cell_index": 1})"));
  // The sandboxed write keeps an existing file's mode too.
  EXPECT_EQ(PermissionBits(root / "nb.ipynb"), 0600u);
  EXPECT_NE(ReadText(root / "nb.ipynb").find("\"cell_type\": \"code\""), std::string::npos);

  // A link inside the sandbox that leads out of it is no way to the notebook behind it.
  WriteText(outside / "nb.ipynb", R"({"cells": []})");
  std::filesystem::create_directory_symlink(outside.Path(), root / "out");
  // The error names the path inside the sandbox, not the folder the link leads to.
  EXPECT_EQ(ErrorText(call(R"({"path": "out/nb.ipynb", "command": "insert", "cell_index": 1})")),
            "path not writable: " + (root / "out/nb.ipynb"));
  // The message alone would not prove it: the notebook behind the link must still have its old
  // bytes.
  EXPECT_EQ(ReadText(outside / "nb.ipynb"), R"({"cells": []})");
}

TEST(NotebookEdit, ApprovalTextAndSourceLines) {
  NotebookEditTool tool;
  // Approval is asked for even with empty arguments, so the decision does not wait for a valid
  // command.
  EXPECT_TRUE(tool.NeedsApproval({}));
  // The approval text is built even from arguments that a run would refuse. A missing index or one
  // given as a string shows as 0, while a fraction or a negative number is called invalid.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path": "a/nb.ipynb", "command": "edit", "cell_index": 3})",
       "Notebook edit cell 3 in a/nb.ipynb"},
      {R"({"path": "nb.ipynb", "command": "insert"})", "Notebook insert cell 0 in nb.ipynb"},
      {R"({"path": "nb.ipynb", "command": "insert", "cell_index": "2"})",
       "Notebook insert cell 0 in nb.ipynb"},
      {R"({"path": "nb.ipynb", "command": "edit", "cell_index": 2.5})",
       "Notebook edit (invalid cell_index) in nb.ipynb"},
      {R"({"path": "nb.ipynb", "command": "delete", "cell_index": -1})",
       "Notebook delete (invalid cell_index) in nb.ipynb"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.ApprovalMessage(MakeArgs(c.args)), c.want) << c.args;

  using Lines = std::vector<std::string>;
  // Each line keeps its line feed, and text after the last feed is a line of its own even when
  // empty: "x\ny\n" gives three entries. Empty text is the exception and gives no lines.
  EXPECT_EQ(notebookSourceLines(""), Lines{});
  EXPECT_EQ(notebookSourceLines("x"), Lines{"x"});
  EXPECT_EQ(notebookSourceLines("x\ny\n"), (Lines{"x\n", "y\n", ""}));
  EXPECT_EQ(notebookSourceLines("\n\n"), (Lines{"\n", "\n", ""}));
}

}  // namespace
}  // namespace lumect::tools
