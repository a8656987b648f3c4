// config.yaml as plain text for the settings dialog's editor: read as it stands, and written back
// only when it is one YAML mapping that the configuration reads without unknown keys or values
// of the wrong type, and when nobody changed the file since the editor read it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace lumect::desktop {

inline constexpr std::string_view kConfigChangedExternally =
    "config.yaml changed externally; reload before saving";

struct ConfigDocument {
  std::string Text;  // the file's content
  std::string Path;  // its full path

  bool operator==(const ConfigDocument&) const = default;
};
void to_json(base::Json& j, const ConfigDocument& d);

// The checks an edited configuration text must pass before it replaces the file.
base::Status checkConfigDocument(std::string_view text);

}  // namespace lumect::desktop
