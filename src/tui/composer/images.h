// Images in the composer: a pasted image path or a clipboard image becomes a numbered attachment
// shown as "[Image #N]", and a sent prompt is cut at those placeholders into text and image parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// The largest image file that is attached.
inline constexpr size_t kMaxImageFileBytes = size_t{20} << 20;

// The MIME type of a lower-cased file extension (".png"); empty when it names no image type.
std::string imageMediaType(std::string_view lowerExt);

// Stores the image under the next number and returns its placeholder "[Image #N]".
std::string addImageAttachment(composerState& c, std::string data, std::string mediaType);

// The trimmed path a pasted text names and whether it is an image file.
std::pair<std::string, bool> isImageFilePath(std::string_view text);
ui::Cmd readImageFileCmd(const std::string& path);
// The clipboard's image, through cb or the system clipboard when it is null.
ui::Cmd checkClipboardForImage(std::shared_ptr<platform::Clipboard> cb);
void handleClipboardImage(model& m, const clipboardImageMsg& msg);
void handleImageFile(model& m, const imageFileMsg& msg);

}  // namespace lumect::tui
