// The system clipboard and the system opener, behind small interfaces so the full-screen
// interface can be tested with fakes that record what reached them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::platform {

// An image read from the clipboard: its bytes and MIME type ("image/png").
struct ClipboardImage {
  std::string data;
  std::string mediaType;
};

// The most of a clipboard image that is read; a larger one counts as no image.
inline constexpr size_t kMaxClipboardImageBytes = size_t{20} << 20;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts text on the system clipboard; an error when no clipboard program worked.
  virtual base::Status CopyText(std::string_view text) = 0;
  // The image the clipboard holds, looked for as the types of ClipboardImageTypes in order;
  // nullopt when it holds none or it cannot be read.
  virtual std::optional<ClipboardImage> ReadImage() { return std::nullopt; }
};

// The first of wl-copy (under Wayland), xclip and xsel found in PATH; an error from CopyText when
// none is there or it fails.
std::shared_ptr<Clipboard> SystemClipboard();

// The clipboard program and its arguments for an environment: wlCopy, xclip and xsel are the
// paths found (empty when absent); nullopt when none applies.
std::optional<std::vector<std::string>> ClipboardCommand(bool wayland, std::string_view wlCopy,
                                                         std::string_view xclip,
                                                         std::string_view xsel);

// The image types a clipboard image is looked for as, in the order they are tried.
const std::vector<std::string>& ClipboardImageTypes();

// The clipboard programs' command lines for reading an image: the one that lists the types the
// clipboard offers (one per line) and the one that writes the content of one type to standard
// output; wl-paste under Wayland, else xclip (the paths found, empty when absent). nullopt when
// none applies.
std::optional<std::vector<std::string>> ClipboardListCommand(bool wayland, std::string_view wlPaste,
                                                             std::string_view xclip);
std::optional<std::vector<std::string>> ClipboardReadCommand(bool wayland, std::string_view wlPaste,
                                                             std::string_view xclip,
                                                             std::string_view type);
// Reads the clipboard's image with those programs: the first type of ClipboardImageTypes that
// the listing offers and that reads as non-empty data of at most kMaxClipboardImageBytes.
std::optional<ClipboardImage> ReadClipboardImageWith(bool wayland, std::string_view wlPaste,
                                                     std::string_view xclip);

class FakeClipboard : public Clipboard {
 public:
  base::Status CopyText(std::string_view text) override {
    if (fail) return base::Fail(base::Error("no clipboard", base::ErrorKind::NotFound));
    copies.emplace_back(text);
    return base::Ok();
  }
  std::optional<ClipboardImage> ReadImage() override {
    ++imageReads;
    return image;
  }
  bool fail = false;
  std::vector<std::string> copies;
  std::optional<ClipboardImage> image;
  int imageReads = 0;
};

// Opens a URL or a file the way the desktop does. The target must be a full URL or an absolute
// path: anything else (and above all an argument starting with "-", which the opener would read
// as an option) is refused without running anything.
class Opener {
 public:
  virtual ~Opener() = default;
  // wait: run to the end with the output on ours; else start it and return.
  virtual base::Status Open(std::string_view target, bool wait) = 0;
};

// A target the opener may be handed: http, https or file URL, or an absolute path.
bool OpenableTarget(std::string_view target);

// $BROWSER for an http or https URL when set, else xdg-open.
std::shared_ptr<Opener> SystemOpener();

// The argv SystemOpener runs for a target; nullopt when the target is refused.
std::optional<std::vector<std::string>> OpenerCommand(std::string_view target,
                                                      std::string_view browser);

class FakeOpener : public Opener {
 public:
  base::Status Open(std::string_view target, bool wait) override {
    if (!OpenableTarget(target))
      return base::Fail(base::Error("refused target", base::ErrorKind::Invalid));
    opened.emplace_back(target);
    waited.push_back(wait);
    return base::Ok();
  }
  std::vector<std::string> opened;
  std::vector<bool> waited;
};

}  // namespace lumect::platform
