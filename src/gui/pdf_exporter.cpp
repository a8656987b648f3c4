/*
 * Passes each export straight through to the web view's PDF function and returns its status
 * unchanged, keeping no state between calls.
 */
#include "gui/pdf_exporter.h"

#include "webview/pdf_export.h"

namespace lumect::gui {
namespace {

class WindowPDFExporter final : public PDFExporter {
 public:
  base::Status Export(const std::string& document, const std::string& path, double width) override {
    return webview::ExportPDF(document, path, width);
  }
};

}  // namespace

std::shared_ptr<PDFExporter> NewWindowPDFExporter() {
  return std::make_shared<WindowPDFExporter>();
}

}  // namespace lumect::gui
