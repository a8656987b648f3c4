// A response's HTML document turned into a one-page PDF by an off-screen web view of its own:
// the document is loaded with no stored website data, measured once its fonts are ready, and
// printed on one page of the requested width and the measured height, with no margins, into a
// temporary file beside the target that is renamed into place at the end. The view lives on the
// GTK main thread, whose loop must be running (the window's); Export may be called from any
// other thread and blocks until the file is written or the export failed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::webview {

// The native side gives up after kPDFDeadline; the caller waits kPDFWait for its answer.
inline constexpr std::chrono::seconds kPDFDeadline{60};
inline constexpr std::chrono::seconds kPDFWait{65};

inline constexpr std::string_view kPDFMeasureScript =
    "await document.fonts.ready; return "
    "Math.ceil(document.body.getBoundingClientRect().height+48);";

// width is in CSS pixels; the page is width × measured height in PDF points, one CSS pixel to
// one point. Failures read "PDF export: <what went wrong>" or "PDF export timed out".
base::Status ExportPDF(const std::string& html, const std::string& path, double width);

}  // namespace lumect::webview
