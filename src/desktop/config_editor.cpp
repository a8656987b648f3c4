/*
 * Serves the configuration file to an editor as plain text and takes the edited text back. A save
 * passes through checkConfigDocument, which refuses text that does not parse, is no mapping, has a
 * wrong type or an unknown key, or holds a second document. The text returned by GetConfigDocument
 * has to come back as firstRead, because SaveConfigDocument compares it with the file to notice a
 * change made in between.
 */
#include "desktop/config_editor.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/config_yaml.h"
#include "config/paths.h"
#include "config/unknown_keys.h"
#include "desktop/app.h"

namespace lumect::desktop {
namespace {

// Counts documents without building them.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Whether the text ends after its first document. A later document that does not even parse
// counts as a second one.
bool singleDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentCounter counter;
    // No document at all also counts as single. With "a: 1", a "---" line and "b: 2", both calls
    // find a document, so the answer is false.
    if (!parser.HandleNextDocument(counter)) return true;
    return !parser.HandleNextDocument(counter);
  } catch (const YAML::Exception&) {
    return false;
  }
}

// Reads the configuration the way a strict reader would: a key that no setting reads is an
// error, like a value of the wrong type.
base::Status strictDecode(std::string_view text) {
  // Decodes into a throwaway copy of the defaults, as just the errors matter. Unknown keys are
  // looked for once the values have decoded, and the first one is reported.
  config::Config cfg = config::DefaultConfig();
  if (auto st = config::DecodeConfigText(text, cfg); !st) return st;
  auto unknown = config::UnknownConfigKeys(text);
  if (!unknown) return base::Fail(std::move(unknown.error()));
  if (!unknown->empty()) {
    const auto& first = unknown->front();
    return base::Failf("line {}: unknown key {}", first.Line, first.Path);
  }
  return base::Ok();
}

}  // namespace

void to_json(base::Json& j, const ConfigDocument& d) {
  j = base::Json{{"text", d.Text}, {"path", d.Path}};
}

base::Status checkConfigDocument(std::string_view text) {
  auto root = base::yaml::Load(text);
  if (!root) return base::Fail(base::Wrap(root.error(), "invalid YAML"));
  // Comes before the strict decoding, so a list at the top gets a message of its own.
  if (!root->IsMap()) return base::Failf("configuration must be a YAML mapping");
  if (auto st = strictDecode(text); !st) {
    return base::Fail(base::Wrap(st.error(), "invalid configuration"));
  }
  if (!singleDocument(text))
    return base::Failf("configuration must contain exactly one YAML document");
  return base::Ok();
}

base::Result<ConfigDocument> App::GetConfigDocument() const {
  ConfigDocument doc{.Text = {}, .Path = config::ConfigFilePath()};
  auto text = base::ReadFile(doc.Path);
  if (!text) {
    // No file yet is no error: Text stays empty, and an empty firstRead then matches in
    // SaveConfigDocument, so a first save works.
    if (base::Is(text.error(), base::ErrorKind::NotFound)) return doc;
    return base::Fail(std::move(text.error()));
  }
  doc.Text = std::move(*text);
  return doc;
}

base::Status App::SaveConfigDocument(std::string_view firstRead, std::string_view edited) {
  std::lock_guard lock(mu_);
  if (remoteConn_) return base::Failf("configuration editing is local only");
  if (auto st = checkConfigDocument(edited); !st) return st;
  const std::string path = config::ConfigFilePath();
  std::string current;
  if (auto text = base::ReadFile(path)) {
    current = std::move(*text);
  } else if (!base::Is(text.error(), base::ErrorKind::NotFound)) {
    return base::Fail(std::move(text.error()));
  }
  if (current != firstRead) return base::Failf("{}", kConfigChangedExternally);
  // The backup is written first, and its failure stops the save before the configuration file is
  // written. An empty or missing file is not backed up, so an earlier .bak is kept.
  if (!current.empty()) {
    if (auto st = writeSettingsFile(path + ".bak", current); !st) return st;
  }
  return writeSettingsFile(path, edited);
}

}  // namespace lumect::desktop
