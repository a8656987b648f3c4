/*
 * Writes the composer's prompt to a temporary file, has the editor named by the environment run on
 * it, and turns the saved file back into composer text. openExternalEditor creates the file and
 * builds the argument list before it returns, so an error found there comes back as a command that
 * just carries it. The callback given to ui::Exec shares ownership of the file and reads it once
 * the editor has ended. Success and failure both travel as externalEditorFinishedMsg, which
 * handleExternalEditorFinished applies to the model.
 */
#include "tui/composer/external_editor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "tui/composer/external_editor.h"
#include "tui/composer/slash_suggest.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/program.h"

namespace lumect::tui {
namespace {

bool editorBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

std::string editorEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Wraps an error as a command, so that a failure found before the editor starts reaches the model
// by the same message as one found after it.
ui::Cmd editorFailure(base::Error err) {
  return [err = std::move(err)]() -> ui::Msg { return externalEditorFinishedMsg{.err = err}; };
}

// The temporary folder: $TMPDIR when set, else /tmp.
std::string editorTempDir() {
  std::string dir = editorEnv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Removes the file when the last holder lets go: the file never outlives the exchange, whether
// the editor ran, failed to start, or its command was dropped unrun.
struct editorTempFile {
  std::string path;
  explicit editorTempFile(std::string p) : path(std::move(p)) {}
  editorTempFile(const editorTempFile&) = delete;
  editorTempFile& operator=(const editorTempFile&) = delete;
  ~editorTempFile() { remove(); }
  // Clearing the path makes a second call do nothing: the callback removes the file itself, and
  // the destructor later finds an empty path.
  void remove() {
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

}  // namespace

base::Result<std::vector<std::string>> splitCommandLine(std::string_view line) {
  enum class quote { none, dbl, sgl };
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that '' and "" yield an empty argument while a run of
  // blanks yields none.
  bool inWord = false;
  quote q = quote::none;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && q != quote::sgl) {
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      // Outside quotes a backslash is dropped only before a blank, a quote or another backslash;
      // inside double quotes only before " and \. Otherwise it stays and the next character is
      // read as usual, so a\zb keeps all four characters.
      const bool literal =
          i + 1 < line.size() &&
          (q == quote::dbl ? (next == '"' || next == '\\')
                           : (editorBlank(next) || next == '"' || next == '\'' || next == '\\'));
      inWord = true;
      if (literal) {
        word += next;
        ++i;
      } else {
        word += '\\';
      }
      continue;
    }
    if (q != quote::none) {
      // A closing quote does not end the word: a"b c"d gives the single word ab cd.
      if ((q == quote::dbl && c == '"') || (q == quote::sgl && c == '\'')) {
        q = quote::none;
      } else {
        word += c;
      }
      inWord = true;
      continue;
    }
    if (editorBlank(c)) {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
      }
      inWord = false;
    } else if (c == '"' || c == '\'') {
      q = c == '"' ? quote::dbl : quote::sgl;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (q != quote::none)
    return base::Fail(base::Error("unterminated quote", base::ErrorKind::Invalid));
  if (inWord) words.push_back(std::move(word));
  return words;
}

base::Result<std::vector<std::string>> editorCommand(const std::optional<std::string>& visual,
                                                     const std::optional<std::string>& editor) {
  std::string line(base::TrimSpace(visual.value_or("")));
  if (line.empty()) line = base::TrimSpace(editor.value_or(""));
  if (line.empty()) line = "vi";
  auto words = splitCommandLine(line);
  if (!words)
    return base::Fail(base::Wrapf(words.error(), "parse editor command {}", base::Quote(line)));
  if (words->empty())
    return base::Fail(base::Error("editor command is empty", base::ErrorKind::Invalid));
  return words;
}

base::Result<std::vector<std::string>> editorCommand() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return editorCommand(env("VISUAL"), env("EDITOR"));
}

ui::Cmd model::openExternalEditor(const std::string& text, const std::string& dir) {
  std::string tmpl = editorTempDir() + "/lumect-prompt-XXXXXX.md";
  // The 3 is the length of ".md", the suffix that must stay as it is. The call replaces the X's
  // inside tmpl, which from then on names the real file.
  const int fd = ::mkostemps(tmpl.data(), 3, O_CLOEXEC);
  if (fd < 0) {
    return editorFailure(
        base::Wrap(base::Error::FromErrno(errno, "open", tmpl), "create prompt file"));
  }
  auto file = std::make_shared<editorTempFile>(tmpl);
  std::optional<base::Error> werr;
  if (::fchmod(fd, 0600) != 0) {
    werr = base::Error::FromErrno(errno, "chmod", file->path);
  } else if (int e = base::WriteAll(fd, text); e != 0) {
    werr = base::Error::FromErrno(e, "write", file->path);
  }
  if (::close(fd) != 0 && !werr) werr = base::Error::FromErrno(errno, "close", file->path);
  if (werr) return editorFailure(base::Wrap(std::move(*werr), "write prompt file"));

  auto argv = editorCommand();
  // Returning here drops the last reference to the file, which unlinks it before the failure
  // command is even run.
  if (!argv) return editorFailure(argv.error());
  ui::ExecCommand exec;
  exec.argv = std::move(*argv);
  exec.argv.push_back(file->path);
  exec.dir = dir;
  return ui::Exec(std::move(exec), [file](base::Status st) -> ui::Msg {
    if (!st) {
      file->remove();
      return externalEditorFinishedMsg{.err = base::Wrap(st.error(), "editor")};
    }
    // Read by path, since an editor may save by putting a new file in place of the old one. The
    // read has to come before remove(), which also clears the path.
    auto content = base::ReadFile(file->path);
    file->remove();
    if (!content) {
      return externalEditorFinishedMsg{.err = base::Wrap(content.error(), "read edited prompt")};
    }
    return externalEditorFinishedMsg{.text = std::move(*content)};
  });
}

void handleExternalEditorFinished(model& m, const externalEditorFinishedMsg& msg) {
  if (msg.err) {
    m.appendNotice(itemError, "External editor failed: " + msg.err->Text());
    return;
  }
  // The cursor is moved before the suggestion and mention updates because updateMentionState works
  // from the cursor's position as well as the text.
  m.composer.input.SetValue(msg.text);
  m.composer.input.MoveToEnd();
  m.autoResizeInput();
  updateSlashSuggestion(m.composer, m.commands.get(), m.skillReg.get());
  m.updateSkillSelector();
  m.updateMentionState();
}

}  // namespace lumect::tui
