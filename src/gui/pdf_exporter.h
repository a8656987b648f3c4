// Turning one response's HTML rendering into a PDF file, as the bound object needs it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::gui {

inline constexpr std::string_view kPDFUnavailable = "PDF export is not available yet";

class PDFExporter {
 public:
  virtual ~PDFExporter() = default;
  // Lays the document out at the width (CSS pixels) and writes it to path as one page; blocks
  // until the file is written or the export failed.
  virtual base::Status Export(const std::string& document, const std::string& path,
                              double width) = 0;
};

// Without a window to render in: every export fails with kPDFUnavailable and writes nothing.
std::shared_ptr<PDFExporter> NewUnavailablePDFExporter();

// Renders in an off-screen web view on the window's main loop, which must be running.
std::shared_ptr<PDFExporter> NewWindowPDFExporter();

}  // namespace lumect::gui
