/*
 * Finds, reads, writes and prints the TOML settings file. Loading parses the text into a table,
 * and one SectionReader per section lays the file's values over the defaults in a fresh Config;
 * saving runs a Config through Writer into text. Key names are spelled out in both DecodeConfig
 * and EncodeConfig, so a new setting has to be added to both or it is lost on a round trip. A
 * syntax error or a single value of the wrong type discards the whole file in favour of the
 * defaults.
 */
#include "vexil/core/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include <toml++/toml.h>

#include "base/file.h"
#include "base/path.h"
#include "vexil/core/paths.h"

namespace vexil::core {
namespace {

using lumect::base::Error;
using lumect::base::Fail;
using lumect::base::Ok;
using lumect::base::Result;
using lumect::base::Status;

// A TOML basic string.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative, pass the c
  // < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Collects the text in call order. A key belongs to the last Section started, so Section comes
// before its keys.
class Writer {
 public:
  void Section(std::string_view name) {
    if (!out_.empty()) out_ += '\n';
    out_ += fmt::format("[{}]\n", name);
  }
  // The overload is picked by argument type. A string literal would choose this one, since pointer
  // to bool beats the conversion to std::string, and a plain int is ambiguous; pass bool, int64_t
  // or std::string.
  void Key(std::string_view key, bool v) { Line(key, v ? "true" : "false"); }
  void Key(std::string_view key, int64_t v) { Line(key, std::to_string(v)); }
  void Key(std::string_view key, const std::string& v) { Line(key, Quote(v)); }
  void Key(std::string_view key, const std::vector<std::string>& v) {
    // An empty list comes out as "[]", not as a missing key.
    std::string list = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) list += ", ";
      list += Quote(v[i]);
    }
    Line(key, list + "]");
  }
  // Moves the buffer out, so it is the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  void Line(std::string_view key, std::string_view value) {
    out_ += fmt::format("  {} = {}\n", key, value);
  }
  std::string out_;
};

// Reads the known keys of one section over what the record holds; the first type mismatch is
// the error.
std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    default:
      return "nothing";
  }
}

// Each reader covers one section and shares err with the others. An absent section or key leaves
// the target as it was, which is how defaults survive.
class SectionReader {
 public:
  SectionReader(const toml::table& root, std::string_view name, std::optional<Error>& err)
      : name_(name), err_(err) {
    const toml::node* node = root.get(name);
    // table_ stays null, so each Get finds nothing and changes nothing.
    if (node == nullptr) return;
    table_ = node->as_table();
    if (table_ == nullptr) Mismatch(name, "a table", *node);
  }
  SectionReader& Get(std::string_view key, bool& out) {
    if (const toml::node* n = Find(key)) {
      if (n->is_boolean()) {
        out = n->as_boolean()->get();
      } else {
        Mismatch(key, "a boolean", *n);
      }
    }
    return *this;
  }
  // There is no conversion between number types: 5.0 is reported as a float, not read as 5.
  SectionReader& Get(std::string_view key, int64_t& out) {
    if (const toml::node* n = Find(key)) {
      if (n->is_integer()) {
        out = n->as_integer()->get();
      } else {
        Mismatch(key, "an integer", *n);
      }
    }
    return *this;
  }
  SectionReader& Get(std::string_view key, std::string& out) {
    if (const toml::node* n = Find(key)) {
      if (n->is_string()) {
        out = n->as_string()->get();
      } else {
        Mismatch(key, "a string", *n);
      }
    }
    return *this;
  }
  SectionReader& Get(std::string_view key, std::vector<std::string>& out) {
    if (const toml::node* n = Find(key)) {
      const toml::array* arr = n->as_array();
      if (arr == nullptr) {
        Mismatch(key, "an array", *n);
        return *this;
      }
      // Filled on the side so that out changes only once the whole array has passed. The list then
      // replaces the default rather than extending it: ignore_dirs = ["x"] leaves just "x".
      std::vector<std::string> list;
      for (const toml::node& e : *arr) {
        if (!e.is_string()) {
          Mismatch(key, "an array of strings", *n);
          return *this;
        }
        list.push_back(e.as_string()->get());
      }
      out = std::move(list);
    }
    return *this;
  }

 private:
  const toml::node* Find(std::string_view key) const {
    return table_ != nullptr ? table_->get(key) : nullptr;
  }
  void Mismatch(std::string_view key, std::string_view want, const toml::node& got) {
    // Keeps the first mismatch in the order DecodeConfig asks for keys, which need not be their
    // order in the file.
    if (err_) return;
    const auto& src = got.source();
    // A key inside a section is reported as "limits.status_max_files". When the section itself is
    // not a table, table_ is null and the name stands alone, as "limits".
    std::string where =
        table_ != nullptr && key != name_ ? fmt::format("{}.{}", name_, key) : std::string(key);
    err_ = Error(fmt::format("toml: line {}: {}: expected {}, got {}", src.begin.line, where, want,
                             TypeName(got)),
                 lumect::base::ErrorKind::Invalid);
  }

  std::string_view name_;
  const toml::table* table_ = nullptr;
  // Refers to the caller's optional, which must outlive the reader.
  std::optional<Error>& err_;
};

}  // namespace

Result<std::string> GetConfigPath() {
  auto dir = UserConfigDir();
  // A failure of UserConfigDir, such as no HOME or a relative XDG_CONFIG_HOME, is not passed on
  // but turned into this relative path.
  if (!dir) return std::string("plov/config.toml");
  return lumect::base::Join(*dir, "plov", "config.toml");
}

Status DecodeConfig(std::string_view text, Config& config) {
  // Values go into a separate Config, so an error halfway never leaves the caller with some of the
  // file's keys applied.
  Config decoded;
  toml::table root;
  // toml::parse reports bad syntax by throwing; the exception is turned into a Status here and
  // does not reach callers.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    config = Config();
    return Fail(Error(fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                                  e.source().begin.column, e.description()),
                      lumect::base::ErrorKind::Invalid));
  }
  std::optional<Error> err;
  // Only the keys named in these chains are looked up, which is why unknown ones pass unnoticed.
  SectionReader(root, "tracking", err)
      .Get("enabled", decoded.Tracking.Enabled)
      .Get("history_days", decoded.Tracking.HistoryDays)
      .Get("database_path", decoded.Tracking.DatabasePath);
  SectionReader(root, "display", err)
      .Get("colors", decoded.Display.Colors)
      .Get("emoji", decoded.Display.Emoji)
      .Get("max_width", decoded.Display.MaxWidth);
  SectionReader(root, "filters", err)
      .Get("ignore_dirs", decoded.Filters.IgnoreDirs)
      .Get("ignore_files", decoded.Filters.IgnoreFiles);
  SectionReader(root, "tee", err)
      .Get("enabled", decoded.Tee.Enabled)
      .Get("mode", decoded.Tee.Mode)
      .Get("max_files", decoded.Tee.MaxFiles)
      .Get("max_file_size", decoded.Tee.MaxFileSize)
      .Get("directory", decoded.Tee.Directory);
  SectionReader(root, "telemetry", err).Get("enabled", decoded.Telemetry.Enabled);
  SectionReader(root, "hooks", err).Get("exclude_commands", decoded.Hooks.ExcludeCommands);
  SectionReader(root, "limits", err)
      .Get("grep_max_results", decoded.Limits.GrepMaxResults)
      .Get("grep_max_per_file", decoded.Limits.GrepMaxPerFile)
      .Get("status_max_files", decoded.Limits.StatusMaxFiles)
      .Get("status_max_untracked", decoded.Limits.StatusMaxUntracked)
      .Get("passthrough_max_chars", decoded.Limits.PassthroughMaxChars);
  // One check after all sections is enough, because err keeps the first mismatch and decoded is
  // thrown away on failure.
  if (err) {
    config = Config();
    return Fail(std::move(*err));
  }
  config = std::move(decoded);
  return Ok();
}

Status LoadConfig(Config& config) {
  // Reset first, so the early returns below leave the defaults and not what the caller passed in.
  config = Config();
  LUMECT_TRY_ASSIGN(std::string path, GetConfigPath());
  auto text = lumect::base::ReadFile(path);
  if (!text) {
    if (lumect::base::Is(text.error(), lumect::base::ErrorKind::NotFound)) return Ok();
    return Fail(std::move(text.error()));
  }
  return DecodeConfig(*text, config);
}

std::string EncodeConfig(const Config& c) {
  Writer w;
  w.Section("tracking");
  w.Key("enabled", c.Tracking.Enabled);
  w.Key("history_days", c.Tracking.HistoryDays);
  // Loading a file without this key gives the empty default again, so leaving it out loses
  // nothing.
  if (!c.Tracking.DatabasePath.empty()) w.Key("database_path", c.Tracking.DatabasePath);
  w.Section("display");
  w.Key("colors", c.Display.Colors);
  w.Key("emoji", c.Display.Emoji);
  w.Key("max_width", c.Display.MaxWidth);
  w.Section("filters");
  // Written even when empty: leaving the key out would bring the default list back on the next
  // load.
  w.Key("ignore_dirs", c.Filters.IgnoreDirs);
  w.Key("ignore_files", c.Filters.IgnoreFiles);
  w.Section("tee");
  w.Key("enabled", c.Tee.Enabled);
  w.Key("mode", c.Tee.Mode);
  w.Key("max_files", c.Tee.MaxFiles);
  w.Key("max_file_size", c.Tee.MaxFileSize);
  if (!c.Tee.Directory.empty()) w.Key("directory", c.Tee.Directory);
  w.Section("telemetry");
  w.Key("enabled", c.Telemetry.Enabled);
  w.Section("hooks");
  // No list at all is no key: TOML has no null.
  if (!c.Hooks.ExcludeCommands.empty()) w.Key("exclude_commands", c.Hooks.ExcludeCommands);
  w.Section("limits");
  w.Key("grep_max_results", c.Limits.GrepMaxResults);
  w.Key("grep_max_per_file", c.Limits.GrepMaxPerFile);
  w.Key("status_max_files", c.Limits.StatusMaxFiles);
  w.Key("status_max_untracked", c.Limits.StatusMaxUntracked);
  w.Key("passthrough_max_chars", c.Limits.PassthroughMaxChars);
  return w.Take();
}

Status SaveConfig(const Config& config) {
  LUMECT_TRY_ASSIGN(std::string path, GetConfigPath());
  // On a first save the folder may not exist yet, so it is made before the write.
  LUMECT_TRY(lumect::base::MkdirAll(lumect::base::Dir(path), 0755));
  // The user's own settings file: a link into a folder kept elsewhere stays a link.
  return lumect::base::WriteFileAtomic(path, EncodeConfig(config), {.followSymlinks = true});
}

Result<std::string> CreateDefaultConfig() {
  LUMECT_TRY(SaveConfig(Config()));
  return GetConfigPath();
}

Status ShowConfig(std::ostream& out) {
  LUMECT_TRY_ASSIGN(std::string path, GetConfigPath());
  // Printed before loading, so a file that fails to decode is still named in the output.
  out << "Config: " << path << "\n\n";
  // LoadConfig succeeds for a missing file too, so the two cases have to be told apart here.
  if (!lumect::base::FileExists(path)) {
    out << "(default config, file not created)\n\n" << EncodeConfig(Config());
    return Ok();
  }
  Config config;
  LUMECT_TRY(LoadConfig(config));
  // Encoded from the loaded values, not copied from the file: defaults are filled in, while
  // comments and unknown keys do not appear.
  out << EncodeConfig(config);
  return Ok();
}

LimitsConfig Limits() {
  Config config;
  // The error is dropped, so callers cannot tell a bad file from a missing one. Each call reads
  // the file again, and two calls can differ if it changes in between.
  if (!LoadConfig(config)) return LimitsConfig();
  return config.Limits;
}

}  // namespace vexil::core
