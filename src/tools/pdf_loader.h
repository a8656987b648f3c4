// Loads the PDF module on first use (see src/pdf): beside the running program, else where the
// build put it.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace lumect::tools {

struct PdfModule {
  int (*open)(const char* path, void** doc);
  int (*pages)(void* doc);
  int (*pageText)(void* doc, int index, char** text, size_t* size);
  void (*freeText)(char* text);
  void (*close)(void* doc);
};

// The loaded module, or why it cannot be loaded (the same answer on every call).
base::Result<const PdfModule*> LoadPdfModule();

}  // namespace lumect::tools
